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
import java.util.Queue;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReferenceArray;

/**
 * A group of completion ports, one per harvesting thread; channels are spread over them round robin.
 *
 * <p>Without an executor (a fixed pool) the harvesting threads are the pool and run the handlers.
 * With an executor the harvesting threads are the group's own and hand every completion they
 * harvest to the executor, whose threads are then the group's pool.
 *
 * <p>Handler invocation, as the JDK's: a thread of the group's pool that initiates an operation
 * which completes at once runs its handler directly, at most {@value #MAX_DIRECT_HANDLERS} times
 * since it last took work from the group (a harvested completion, a task, a handler handed over);
 * beyond that, and on every other thread, the handler is handed to the group.
 *
 * <p>Harvests hand their completions to the executor through relays (see {@link Handoff#run}), no
 * more than one harvest's worth waiting there at once: handed over as they come, harvest after
 * harvest would fill the executor's queue within microseconds, and a task that another thread
 * submits meanwhile (the handler of the next accept, say) would wait behind all of them while the
 * executor wakes its threads one by one.
 *
 * <p>A task the executor refuses, by throwing or by running it on the submitting thread (as
 * {@code CallerRunsPolicy} does), is its one completion and no other: the submitting thread runs that
 * handler itself (see {@link #refused}), never one the executor has taken, so a handler that blocks
 * holds up only the thread it was refused to.
 */
final class AsyncioChannelGroup extends AsynchronousChannelGroup {
    /** Handlers a pool thread invokes directly between two pieces of work it takes from the group. */
    static final int MAX_DIRECT_HANDLERS = 16;
    /** The group whose pool the current thread belongs to; never cleared, as the JDK's binding. */
    private static final ThreadLocal<PoolThread> POOL_THREAD = new ThreadLocal<>();
    /** Refused handlers running nested on the current thread (see {@link #refused}). */
    private static final ThreadLocal<int[]> REFUSED_NESTED = ThreadLocal.withInitial(() -> new int[1]);

    /** A thread of a group's pool and the handlers it invoked directly since it last took work. */
    static final class PoolThread {
        final AsyncioChannelGroup group;
        int direct;

        PoolThread(AsyncioChannelGroup group) {
            this.group = group;
        }
    }

    private final ExecutorService executor;
    /** Harvested completions waiting for a relay; relays submitted to the executor and not yet started. */
    private final Queue<Handoff> handoffs = new ConcurrentLinkedQueue<>();
    private final AtomicInteger relays = new AtomicInteger();
    /** Most relays waiting in the executor at once: one harvest's worth, so that a harvest never waits for a relay. */
    static final int RELAY_LIMIT = CompletionPort.RECORDS;
    /** Null until a channel is first given to the port; then made, with its harvesting thread started. */
    private final AtomicReferenceArray<CompletionPort> ports;
    private final ThreadFactory harvesters;
    private final AtomicInteger nextPort = new AtomicInteger();
    private final Object lock = new Object();
    private final Set<Closeable> channels = new HashSet<>();
    private final CountDownLatch harvestersDone;
    private boolean shutdown;
    private volatile boolean stopping;
    private final Deadlines deadlines = new Deadlines();
    private ReadinessSelector selector;

    private AsyncioChannelGroup(AsynchronousChannelProvider provider, ExecutorService executor, int ports,
            ThreadFactory harvesters) {
        super(provider);
        this.executor = executor;
        this.ports = new AtomicReferenceArray<>(ports);
        this.harvesters = harvesters;
        harvestersDone = new CountDownLatch(ports);
    }

    /** A fixed pool: {@code threads} threads of {@code factory}, each harvesting its port and running handlers. */
    static AsyncioChannelGroup fixed(AsynchronousChannelProvider provider, int threads, ThreadFactory factory)
            throws IOException {
        AsyncioChannelGroup group = new AsyncioChannelGroup(provider, null, threads, factory);
        synchronized (group.lock) {
            for (int i = 0; i < threads; i++) {
                group.startPort(i);
            }
        }
        return group;
    }

    /**
     * Handlers run on {@code executor}; up to {@code harvesters} internal daemon threads wait on the
     * ports, each started with its port when a channel is first given to it: a JVM's first connection
     * then waits for one port and thread, not one per processor.
     */
    static AsyncioChannelGroup dispatching(AsynchronousChannelProvider provider, ExecutorService executor,
            int harvesters) {
        return new AsyncioChannelGroup(provider, executor, harvesters, new HarvesterFactory());
    }

    /** Names the internal harvesting threads in the order they start, which is under the group's lock. */
    private static final class HarvesterFactory implements ThreadFactory {
        private int started;

        @Override
        public Thread newThread(Runnable port) {
            return daemon(port, "asyncio-harvest-" + started++);
        }
    }

    /** The next port round robin, made and its thread started on first use. */
    CompletionPort nextPort() throws IOException {
        int i = Math.floorMod(nextPort.getAndIncrement(), ports.length());
        CompletionPort port = ports.get(i);
        if (port != null) {
            return port;
        }
        synchronized (lock) {
            port = ports.get(i);
            return port != null ? port : startPort(i);
        }
    }

    /** Under the lock: a shut-down group starts no harvester, as it takes no channel. */
    private CompletionPort startPort(int i) throws IOException {
        if (shutdown) {
            throw new ShutdownChannelGroupException();
        }
        CompletionPort port = new CompletionPort(this);
        harvesters.newThread(port).start();
        ports.set(i, port);
        return port;
    }

    /**
     * Counts a new channel; a shut-down group takes none. The first that may connect ({@code connects})
     * starts the thread that waits for connects, which then opens its selector while the channel is
     * being set up.
     */
    void register(Closeable channel, boolean connects) {
        synchronized (lock) {
            if (shutdown) {
                throw new ShutdownChannelGroupException();
            }
            channels.add(channel);
            if (connects && selector == null) {
                selector = new ReadinessSelector("asyncio-connect");
            }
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
            for (int i = 0; i < ports.length(); i++) {
                CompletionPort port = ports.get(i);
                if (port != null) {
                    port.wakeUp();
                } else {
                    harvesterExited(); // one that never started
                }
            }
        }
    }

    /** Binds a harvesting thread of a fixed pool to the group; null for an executor group's own threads. */
    PoolThread enterHarvester() {
        if (executor != null) {
            return null;
        }
        PoolThread thread = new PoolThread(this);
        POOL_THREAD.set(thread);
        return thread;
    }

    void harvesterExited() {
        harvestersDone.countDown();
        if (harvestersDone.getCount() == 0) {
            releaseThreads();
        }
    }

    private void releaseThreads() {
        deadlines.close();
        synchronized (lock) {
            if (selector != null) {
                selector.close();
            }
        }
        if (executor != null) {
            executor.shutdown();
        }
    }

    /** The time-outs of the group's reads and writes. */
    Deadlines deadlines() {
        return deadlines;
    }

    /** The thread that waits for connects; there once a channel that may connect has registered. */
    ReadinessSelector selector() {
        synchronized (lock) {
            return selector;
        }
    }

    /** An internal thread of the provider, which never keeps the JVM alive. */
    static Thread daemon(Runnable task, String name) {
        Thread thread = new Thread(task, name);
        thread.setDaemon(true);
        return thread;
    }

    /**
     * Invokes a handler of an operation that has ended on this thread: directly on a thread of this
     * group's pool while it may (see the class comment), else on a thread of the group.
     */
    <V, A> void invoke(CompletionPort port, CompletionHandler<V, ? super A> handler, A attachment, V value,
            Throwable failure) {
        PoolThread here = POOL_THREAD.get();
        if (here != null && here.group == this && here.direct < MAX_DIRECT_HANDLERS) {
            here.direct++;
            runHere(handler, attachment, value, failure);
        } else {
            dispatch(port, handler, attachment, value, failure);
        }
    }

    /**
     * Invokes a handler on a thread of the group, never on the caller's stack unless the executor
     * refuses it (see {@link #refused}): for what the JDK never runs directly (a close, an accept),
     * and where {@link #invoke} may not.
     */
    <V, A> void dispatch(CompletionPort port, CompletionHandler<V, ? super A> handler, A attachment,
            V value, Throwable failure) {
        if (executor == null) {
            port.post(() -> {
                joinForWork().direct = 1; // this handler counts, as the JDK counts it
                runHere(handler, attachment, value, failure);
            });
            return;
        }
        boolean harvested = port.onHarvester();
        Handoff handoff = new Handoff(port, harvested, handler, attachment, value, failure);
        if (harvested) {
            handoffs.add(handoff);
            startRelays();
        } else if (!submit(handoff)) {
            refused(handoff);
        }
    }

    /** A completion on its way to the executor, and the executor's task that runs its handler. */
    private final class Handoff implements Runnable {
        final CompletionPort port;
        /** Harvested, and counted in {@link #relays} from its submission until it starts. */
        final boolean relayed;
        final CompletionHandler<Object, Object> handler;
        final Object attachment;
        final Object value;
        final Throwable failure;
        /**
         * The thread in {@code execute(this)} while that call lasts, and whether the task ran on it
         * then. Only that thread reads them as its own; any other sees another thread or null.
         */
        Thread submitter;
        boolean ranInline;

        @SuppressWarnings("unchecked")
        <V, A> Handoff(CompletionPort port, boolean relayed, CompletionHandler<V, ? super A> handler, A attachment,
                V value, Throwable failure) {
            this.port = port;
            this.relayed = relayed;
            this.handler = (CompletionHandler<Object, Object>) handler;
            this.attachment = attachment;
            this.value = value;
            this.failure = failure;
        }

        /**
         * On a thread of the executor: a relay first sees the next waiting completion on its way, so
         * that a handler that blocks holds up no other. Run by the submitting thread within
         * {@code execute}, it only notes that it was refused.
         */
        @Override
        public void run() {
            if (submitter == Thread.currentThread()) {
                ranInline = true;
                return;
            }
            if (relayed) {
                relays.decrementAndGet();
                startRelays();
            }
            joinForWork().direct = 1; // this handler counts, as the JDK counts it
            runHere();
        }

        void runHere() {
            AsyncioChannelGroup.runHere(handler, attachment, value, failure);
        }

        /** Runs the handler of a refused task, counted as nested on this thread while it runs. */
        void runRefused() {
            int[] nested = REFUSED_NESTED.get();
            nested[0]++;
            try {
                runHere();
            } finally {
                nested[0]--;
            }
        }
    }

    /**
     * Submits relays for waiting completions, the oldest first, while fewer than {@link #RELAY_LIMIT}
     * wait in the executor; one accepted is enough, as its start submits the next. The count goes up
     * before the poll and down before a started relay calls this: a completion added after a relay's
     * decrement finds a relay free, one added before it is taken by that relay's call.
     */
    private void startRelays() {
        while (!handoffs.isEmpty() && claimRelay()) {
            Handoff next = handoffs.poll();
            if (next == null) { // taken by another thread meanwhile
                relays.decrementAndGet();
            } else if (submit(next)) {
                return;
            } else {
                relays.decrementAndGet();
                refused(next);
            }
        }
    }

    private boolean claimRelay() {
        int submitted;
        while ((submitted = relays.get()) < RELAY_LIMIT) {
            if (relays.compareAndSet(submitted, submitted + 1)) {
                return true;
            }
        }
        return false;
    }

    /** Gives {@code handoff} to the executor; false when the executor refused it, by throwing or by running it here. */
    private boolean submit(Handoff handoff) {
        handoff.submitter = Thread.currentThread();
        try {
            executor.execute(handoff);
            return !handoff.ranInline;
        } catch (RejectedExecutionException e) { // shut down early, or saturated under AbortPolicy
            return false;
        } finally {
            handoff.submitter = null;
        }
    }

    /**
     * The executor refused {@code handoff}: its handler runs once on this thread, which joins no
     * pool, nested no deeper than directly invoked handlers may be (counting those this thread has
     * invoked directly): a handler that starts a read which completes at once, refused in turn, would
     * otherwise nest one level deeper per read. Beyond that the port's thread runs it, once that is
     * done with its current work.
     */
    private void refused(Handoff handoff) {
        PoolThread pooled = POOL_THREAD.get();
        int nested = REFUSED_NESTED.get()[0] + (pooled == null ? 0 : pooled.direct);
        if (nested < MAX_DIRECT_HANDLERS) {
            handoff.runRefused();
        } else {
            handoff.port.post(handoff::runRefused);
        }
    }

    /**
     * The current thread takes a piece of work from the group: on the executor it joins the pool; on
     * a harvester (or a thread that runs tasks of a port that has gone) it keeps what it is.
     */
    private PoolThread joinForWork() {
        PoolThread here = POOL_THREAD.get();
        if (here == null || here.group != this) {
            here = new PoolThread(this);
            if (executor != null) {
                POOL_THREAD.set(here);
            }
        }
        return here;
    }

    /** A handler's own exception goes to its thread's uncaught-exception handler; the thread carries on. */
    private static <V, A> void runHere(CompletionHandler<V, ? super A> handler, A attachment, V value,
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
        Thread.interrupted(); // a handler's interrupt is not left for the next one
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
