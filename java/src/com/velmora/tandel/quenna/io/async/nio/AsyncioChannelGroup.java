/*
 * Copyright 2026 The asyncio Authors
 *
 * Licensed under the Apache License, Version 2.0 (the "License");
 * you may not use this file except in compliance with the License.
 * You may obtain a copy of the License at
 *
 *     http://www.apache.org/licenses/LICENSE-2.0
 *
 * Unless required by applicable law or agreed to in writing, software
 * distributed under the License is distributed on an "AS IS" BASIS,
 * WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 * See the License for the specific language governing permissions and
 * limitations under the License.
 */
package com.velmora.tandel.quenna.io.async.nio;

import java.io.Closeable;
import java.io.IOException;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A group of completion ports, one per harvesting thread; channels are spread over them round robin.
 *
 * <p>Without an executor (a fixed pool) the harvesting threads run the handlers. With an executor
 * the harvesting threads are the group's own and every handler goes to the executor.
 */
final class AsyncioChannelGroup extends AsynchronousChannelGroup {
    /** Nested handler invocations allowed on one thread before a completion is handed on instead. */
    private static final int MAX_HANDLER_DEPTH = 16;
    /** Marks a harvesting thread of a fixed-pool group, with its current depth of handler calls. */
    private static final ThreadLocal<HandlerDepth> HANDLER_THREAD = new ThreadLocal<>();

    private static final class HandlerDepth {
        final AsyncioChannelGroup group;
        int depth;

        HandlerDepth(AsyncioChannelGroup group) {
            this.group = group;
        }
    }

    private final ExecutorService executor;
    private final CompletionPort[] ports;
    private final AtomicInteger nextPort = new AtomicInteger();
    private final Object lock = new Object();
    private final Set<Closeable> channels = new HashSet<>();
    private final CountDownLatch harvestersDone;
    private boolean shutdown;
    private volatile boolean stopping;
    private ScheduledThreadPoolExecutor timer;
    private ReadinessSelector selector;

    private AsyncioChannelGroup(AsynchronousChannelProvider provider, ExecutorService executor, int ports)
            throws IOException {
        super(provider);
        this.executor = executor;
        this.ports = new CompletionPort[ports];
        for (int i = 0; i < ports; i++) {
            this.ports[i] = new CompletionPort(this);
        }
        harvestersDone = new CountDownLatch(ports);
    }

    /** A fixed pool: {@code threads} threads of {@code factory}, each harvesting its port and running handlers. */
    static AsyncioChannelGroup fixed(AsynchronousChannelProvider provider, int threads, ThreadFactory factory)
            throws IOException {
        AsyncioChannelGroup group = new AsyncioChannelGroup(provider, null, threads);
        for (CompletionPort port : group.ports) {
            factory.newThread(port).start();
        }
        return group;
    }

    /** Handlers run on {@code executor}; {@code harvesters} internal daemon threads wait on the ports. */
    static AsyncioChannelGroup dispatching(AsynchronousChannelProvider provider, ExecutorService executor,
            int harvesters) throws IOException {
        AsyncioChannelGroup group = new AsyncioChannelGroup(provider, executor, harvesters);
        for (int i = 0; i < harvesters; i++) {
            Thread thread = new Thread(group.ports[i], "asyncio-harvest-" + i);
            thread.setDaemon(true);
            thread.start();
        }
        return group;
    }

    CompletionPort nextPort() {
        return ports[Math.floorMod(nextPort.getAndIncrement(), ports.length)];
    }

    /** Counts a new channel; a shut-down group takes none. */
    void register(Closeable channel) {
        synchronized (lock) {
            if (shutdown) {
                throw new ShutdownChannelGroupException();
            }
            channels.add(channel);
        }
    }

    void unregister(Closeable channel) {
        synchronized (lock) {
            channels.remove(channel);
            stopIfDone();
        }
    }

    /** True once the group is shut down and holds no channel: the harvesters may end. */
    boolean isStopping() {
        return stopping;
    }

    private void stopIfDone() {
        if (shutdown && channels.isEmpty() && !stopping) {
            stopping = true;
            for (CompletionPort port : ports) {
                port.wakeUp();
            }
        }
    }

    void enterHarvester() {
        if (executor == null) {
            HANDLER_THREAD.set(new HandlerDepth(this));
        }
    }

    void harvesterExited() {
        harvestersDone.countDown();
        if (harvestersDone.getCount() == 0) {
            releaseThreads();
        }
    }

    private void releaseThreads() {
        synchronized (lock) {
            if (timer != null) {
                timer.shutdownNow();
            }
            if (selector != null) {
                selector.close();
            }
        }
        if (executor != null) {
            executor.shutdown();
        }
    }

    /** Schedules {@code task} after {@code delay}; for the time-outs of reads and writes. */
    ScheduledFuture<?> schedule(Runnable task, long delay, TimeUnit unit) {
        synchronized (lock) {
            if (timer == null) {
                timer = new ScheduledThreadPoolExecutor(1, daemon("asyncio-timeout"));
                timer.setRemoveOnCancelPolicy(true);
            }
            return timer.schedule(task, delay, unit);
        }
    }

    /** The thread that waits for accepts and connects, started on first use. */
    ReadinessSelector selector() throws IOException {
        synchronized (lock) {
            if (selector == null) {
                selector = new ReadinessSelector(daemon("asyncio-accept-connect"));
            }
            return selector;
        }
    }

    static ThreadFactory daemon(String name) {
        return task -> {
            Thread thread = new Thread(task, name);
            thread.setDaemon(true);
            return thread;
        };
    }

    /**
     * Invokes a handler: at once on a harvesting thread of this group while the nesting stays within
     * bounds, else on a thread of the group ({@code port}'s harvester, or the executor).
     */
    <V, A> void complete(CompletionPort port, CompletionHandler<V, ? super A> handler, A attachment, V value,
            Throwable failure) {
        HandlerDepth here = executor == null ? HANDLER_THREAD.get() : null;
        if (here != null && here.group == this && here.depth < MAX_HANDLER_DEPTH) {
            here.depth++;
            try {
                invoke(handler, attachment, value, failure);
            } finally {
                here.depth--;
            }
        } else {
            dispatch(port, () -> invoke(handler, attachment, value, failure));
        }
    }

    /** Runs {@code task} on a thread of the group, never on the caller's stack. */
    void dispatch(CompletionPort port, Runnable task) {
        if (executor == null) {
            port.post(task);
            return;
        }
        try {
            executor.execute(task);
        } catch (RejectedExecutionException e) {
            task.run(); // the application shut the executor down early; the handler still runs once
        }
    }

    /** A handler's own exception goes to its thread's uncaught-exception handler; the thread carries on. */
    private static <V, A> void invoke(CompletionHandler<V, ? super A> handler, A attachment, V value,
            Throwable failure) {
        try {
            if (failure == null) {
                handler.completed(value, attachment);
            } else {
                handler.failed(failure, attachment);
            }
        } catch (Throwable e) {
            reportUncaught(e);
        }
    }

    /** What a thread of the provider does with a failure it must survive: its uncaught-exception handler sees it. */
    static void reportUncaught(Throwable e) {
        Thread thread = Thread.currentThread();
        thread.getUncaughtExceptionHandler().uncaughtException(thread, e);
    }

    @Override
    public boolean isShutdown() {
        synchronized (lock) {
            return shutdown;
        }
    }

    @Override
    public boolean isTerminated() {
        return harvestersDone.getCount() == 0 && (executor == null || executor.isTerminated());
    }

    @Override
    public void shutdown() {
        synchronized (lock) {
            shutdown = true;
            stopIfDone();
        }
    }

    @Override
    public void shutdownNow() throws IOException {
        List<Closeable> open;
        synchronized (lock) {
            shutdown = true;
            open = new ArrayList<>(channels);
            stopIfDone();
        }
        for (Closeable channel : open) {
            channel.close();
        }
    }

    @Override
    public boolean awaitTermination(long timeout, TimeUnit unit) throws InterruptedException {
        long deadline = System.nanoTime() + unit.toNanos(timeout);
        if (!harvestersDone.await(timeout, unit)) {
            return false;
        }
        return executor == null || executor.awaitTermination(deadline - System.nanoTime(), TimeUnit.NANOSECONDS);
    }
}
