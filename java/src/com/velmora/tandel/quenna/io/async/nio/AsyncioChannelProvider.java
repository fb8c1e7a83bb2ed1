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

import java.io.IOException;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.IllegalChannelGroupException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Objects;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Asynchronous socket channels on the native completion-port library, for unmodified NIO.2
 * programs. It is opt-in, by one property on the command line:
 *
 * <pre>-Djava.nio.channels.spi.AsynchronousChannelProvider=com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider</pre>
 *
 * <p>On the class path it is not registered for {@link java.util.ServiceLoader}, so having the jar there
 * changes nothing. On the module path the jar is the module {@code com.velmora.tandel.quenna.io.async},
 * whose descriptor provides it as a service: the JDK then picks it without the property. The natives are
 * found as {@code AsyncLibrary.load()} finds them (the directory in {@code asyncio.library.path}, else
 * {@code java.library.path}, else the jar's copy); on JDK 22 and later the JVM needs
 * {@code --enable-native-access=ALL-UNNAMED --add-exports java.base/sun.nio.ch=ALL-UNNAMED}, each naming
 * the module instead of {@code ALL-UNNAMED} on the module path.
 * The library is loaded, on a thread of its own, as the JDK makes the provider, and initialised on
 * first use of a group or channel, unless the host initialised it already; it is never shut down.
 *
 * <p>Threading model:
 * <ul>
 * <li>A group holds one completion port per harvesting thread; channels are given to the ports round
 *     robin and stay on theirs. A harvesting thread waits on its own port only.
 * <li>{@code withFixedThreadPool(n, factory)}: n threads of the factory harvest and run the handlers;
 *     they are the group's pool.
 * <li>{@code withThreadPool(executor)} and {@code withCachedThreadPool(executor, initialSize)}: internal
 *     daemon threads harvest (initialSize of them, at most the number of processors; one when
 *     initialSize is 0 or less, as the JDK's one internal thread; each starts with its port when a
 *     channel is first given to that port) and hand every completion to the executor, whose threads
 *     are the group's pool; the executor is shut down when the group terminates. Harvested
 *     completions reach the executor through relays, no more than one harvest's worth (32) waiting in
 *     it at once, so that a task another thread submits (the handler of the next accept, say) is not
 *     queued behind harvest after harvest.
 * <li>Handlers are invoked as the JDK invokes them: a thread of the group's pool that starts a read or
 *     write (or a connect) which completes at once runs the handler directly, up to 16 handlers
 *     between two pieces of work it takes from the group; beyond that, on every other thread, and
 *     always for accepts that complete at once, time-outs and the failures a close causes, the handler
 *     is handed to the group (the harvesting thread of the channel's port, for an accept that of the
 *     new connection's port, or the executor). An accept that waited completes on the harvesting
 *     thread of its listener's port, as a read does.
 * <li>The default group, for channels opened without a group, as the JDK defines it: a thread pool
 *     that creates new threads as needed (threads of the class named by
 *     {@code java.nio.channels.DefaultThreadPool.threadFactory}, else daemon threads), harvested by
 *     up to {@code java.nio.channels.DefaultThreadPool.initialSize} internal threads (one per
 *     processor when it is not set; at least one, at most one per processor), started as channels
 *     come; a value that cannot be used is an {@link Error} when the group is made, on first use.
 *     The application cannot shut it down.
 * <li>Accepts wait on their listener's port, as reads do; connects are waited for by the JDK's
 *     selector on one daemon thread per group, started with the group's first socket channel that
 *     may connect; time-outs by one daemon scheduler thread per group. A
 *     thread's request memory (its IOCB and the staging buffer for heap buffers' bytes) is its own
 *     while it lives.
 * </ul>
 *
 * <p>Where it differs from the JDK's provider, every difference a program can see; each is a
 * deliberate choice where the JDK's contract leaves one open (the suites run every other case on
 * both providers):
 * <table class="striped">
 * <caption>Differences from the JDK's provider</caption>
 * <thead><tr><th scope="col">Case</th><th scope="col">The JDK's provider</th><th scope="col">This provider</th></tr></thead>
 * <tbody>
 * <tr><th scope="row">A read or write times out</th>
 *     <td>the channel is left in an unspecified state: further reads (writes) throw
 *     IllegalStateException</td>
 *     <td>the request is withdrawn before anything moved; the channel stays usable</td></tr>
 * <tr><th scope="row">A read or write Future is cancelled without interrupting</th>
 *     <td>as for a time-out, also when the transfer had already run</td>
 *     <td>cancel returns true only for a request withdrawn before it moved a byte, and the channel stays
 *     usable; once the transfer has run, cancel returns false and the Future completes with its
 *     bytes</td></tr>
 * <tr><th scope="row">An accept Future is cancelled</th>
 *     <td>further accepts on the channel throw RuntimeException; a connection already taken is closed</td>
 *     <td>the next accept is allowed and takes the pending connection; one already taken is closed</td></tr>
 * <tr><th scope="row">Heap buffers</th><td>copied through a temporary direct buffer of the thread
 *     during the system call</td>
 *     <td>the same, at most 1 MiB per call (more is a short read or write, as the contract allows), through
 *     the JDK's own temporary buffers, a virtual thread's its carrier's, where sun.nio.ch is exported (JDK
 *     22 and later; before, with the export), else through a buffer each thread keeps; a read that waits
 *     reads into the harvesting thread's completion record, a write that waits queues its first byte from
 *     a byte of its own, so a pending request holds no direct memory</td></tr>
 * <tr><th scope="row">Text of a failed transfer's IOException</th><td>the JDK's ("Connection reset")</td>
 *     <td>the system's text for the errno ("Connection reset by peer")</td></tr>
 * <tr><th scope="row">A handler throws</th><td>the pool thread ends (its uncaught-exception handler
 *     sees the exception) and a new one replaces it</td>
 *     <td>the thread's uncaught-exception handler sees it and the thread carries on; so does a
 *     harvesting thread after any Throwable, since channels remain attached to its port</td></tr>
 * <tr><th scope="row">A buffer's position or limit changed while its request is queued</th>
 *     <td>the transfer uses the buffer as it is when the socket is ready</td>
 *     <td>the request fails with IllegalStateException (the bytes it moved are lost); the channel
 *     stays usable</td></tr>
 * <tr><th scope="row">After a connect's or accept's handler has run</th>
 *     <td>the connect's attachment stays reachable from the channel; an accept's handler and
 *     attachment until the next accept</td>
 *     <td>both are let go</td></tr>
 * <tr><th scope="row">Threads of a group on an executor</th>
 *     <td>one internal thread waits for events, and initialSize tasks that wait and run handlers are
 *     given to the executor (none for a cached pool)</td>
 *     <td>internal harvesting threads (initialSize, within one and the processors; one for 0, as the
 *     JDK's one internal thread; each starts when a channel is first given to its port) hand every
 *     harvested completion to the executor, no more than 32 waiting in it at once; it runs no
 *     waiting task</td></tr>
 * <tr><th scope="row">The default group's threads</th>
 *     <td>initialSize pool threads wait for events and run handlers; one internal thread hands
 *     completions to the pool when they are busy</td>
 *     <td>up to initialSize internal harvesting threads, started as channels come, hand every
 *     completion to the pool</td></tr>
 * <tr><th scope="row">Handlers run directly per thread</th>
 *     <td>16, or the value of {@code sun.nio.ch.maxCompletionHandlersOnStack}</td><td>16</td></tr>
 * <tr><th scope="row">The executor refuses a handler (shut down early, or saturated)</th>
 *     <td>run directly on a pool thread, else ShutdownChannelGroupException; under CallerRunsPolicy
 *     run on the submitting thread, nesting without bound</td>
 *     <td>that handler alone runs on the submitting thread (a task the executor runs there counts as
 *     refused), nested no deeper than 16 handlers; beyond, on the port's harvesting thread</td></tr>
 * <tr><th scope="row">A shared arena's buffer is queued (JDK 22+)</th>
 *     <td>the arena cannot be closed until the request ends; a request that a close of the channel
 *     ended keeps it acquired</td>
 *     <td>the same with {@code --add-exports java.base/jdk.internal.access=ALL-UNNAMED}, and a close of
 *     the channel lets it go; without it, the buffer is staged as a heap buffer is, so the arena can be
 *     closed and the request then fails when its bytes come, never touching freed memory (a confined
 *     arena's buffer is refused either way, as by the JDK)</td></tr>
 * </tbody>
 * </table>
 */
public final class AsyncioChannelProvider extends AsynchronousChannelProvider {
    private static final String DEFAULT_THREAD_FACTORY = "java.nio.channels.DefaultThreadPool.threadFactory";
    private static final String DEFAULT_INITIAL_SIZE = "java.nio.channels.DefaultThreadPool.initialSize";
    private static AsyncioChannelGroup defaultGroup;

    /**
     * Made by the JDK when the property names this class, as a program first uses an asynchronous
     * channel or group; starts loading the library, which the first port needs.
     */
    public AsyncioChannelProvider() {
        Natives.prepareAhead();
    }

    /**
     * {@inheritDoc}
     *
     * <p>Here: {@code nThreads} threads of the factory, each harvesting a completion port of its own and
     * running the handlers of the channels on it. Loads and initialises the library on first use.
     *
     * @throws IOException also when the library cannot be loaded or initialised
     */
    @Override
    public AsynchronousChannelGroup openAsynchronousChannelGroup(int nThreads, ThreadFactory threadFactory)
            throws IOException {
        if (nThreads <= 0) {
            throw new IllegalArgumentException("'nThreads' must be > 0");
        }
        Objects.requireNonNull(threadFactory, "'threadFactory' is null");
        Natives.ensureReady();
        return AsyncioChannelGroup.fixed(this, nThreads, threadFactory);
    }

    /**
     * {@inheritDoc}
     *
     * <p>Here: internal daemon threads harvest, {@code initialSize} of them (at most the number of
     * processors; one when {@code initialSize} is 0 or less), and every handler runs on
     * {@code executor}. Loads and initialises the library on first use.
     *
     * @throws IOException also when the library cannot be loaded or initialised
     */
    @Override
    public AsynchronousChannelGroup openAsynchronousChannelGroup(ExecutorService executor, int initialSize)
            throws IOException {
        Objects.requireNonNull(executor, "'executor' is null");
        Natives.ensureReady();
        return AsyncioChannelGroup.dispatching(this, executor, harvesters(initialSize));
    }

    /**
     * Harvesting threads for an executor group: {@code initialSize}, at most the processors; one when
     * it is 0 or less. More are not faster: each one more hands completions to the same executor queue,
     * and under Tomcat's a second harvester stalled behind its lock for tens of milliseconds at a time.
     */
    private static int harvesters(int initialSize) {
        return initialSize > 0 ? Math.min(initialSize, Runtime.getRuntime().availableProcessors()) : 1;
    }

    /**
     * {@inheritDoc}
     *
     * <p>An accept that has to wait waits on the listener's completion port; a null group is the
     * default group (see the class comment).
     *
     * @throws IllegalChannelGroupException when the group is not one of this provider's
     */
    @Override
    public AsynchronousServerSocketChannel openAsynchronousServerSocketChannel(AsynchronousChannelGroup group)
            throws IOException {
        return new AsyncioServerSocketChannel(this, groupOf(group));
    }

    /**
     * {@inheritDoc}
     *
     * <p>Reads and writes are the library's requests on the completion port the channel is given to; a
     * null group is the default group (see the class comment).
     *
     * @throws IllegalChannelGroupException when the group is not one of this provider's
     */
    @Override
    public AsynchronousSocketChannel openAsynchronousSocketChannel(AsynchronousChannelGroup group)
            throws IOException {
        return new AsyncioSocketChannel(this, groupOf(group));
    }

    private AsyncioChannelGroup groupOf(AsynchronousChannelGroup group) throws IOException {
        if (group == null) {
            return defaultGroup(this);
        }
        if (!(group instanceof AsyncioChannelGroup)) {
            throw new IllegalChannelGroupException();
        }
        return (AsyncioChannelGroup) group;
    }

    /**
     * The default group, made on first use: an executor group on a cached thread pool, which creates
     * threads as needed, so handlers that block never starve the others. Its two properties are read
     * as the JDK reads them, and a bad value is an Error, as there.
     */
    private static synchronized AsyncioChannelGroup defaultGroup(AsynchronousChannelProvider provider)
            throws IOException {
        if (defaultGroup == null) {
            int initialSize = defaultInitialSize();
            ThreadFactory factory = defaultThreadFactory();
            ExecutorService pool = Executors.newCachedThreadPool(factory);
            int processors = Runtime.getRuntime().availableProcessors();
            defaultGroup = AsyncioChannelGroup.dispatching(provider, pool,
                    harvesters(initialSize < 0 ? processors : initialSize));
        }
        return defaultGroup;
    }

    /** The property's integer; -1 when it is not set. */
    private static int defaultInitialSize() {
        String value = System.getProperty(DEFAULT_INITIAL_SIZE);
        if (value == null) {
            return -1;
        }
        try {
            return Integer.parseInt(value);
        } catch (NumberFormatException e) {
            throw new Error("Value of property '" + DEFAULT_INITIAL_SIZE + "' is invalid: " + e, e);
        }
    }

    /** An instance of the class the property names, made by the system class loader; else daemon threads. */
    private static ThreadFactory defaultThreadFactory() {
        String name = System.getProperty(DEFAULT_THREAD_FACTORY);
        if (name == null) {
            AtomicInteger number = new AtomicInteger();
            return task -> {
                Thread thread = new Thread(task, "asyncio-default-" + number.getAndIncrement());
                thread.setDaemon(true);
                return thread;
            };
        }
        try {
            Object factory = Class.forName(name, true, ClassLoader.getSystemClassLoader())
                    .getDeclaredConstructor().newInstance();
            return (ThreadFactory) factory;
        } catch (ReflectiveOperationException | ClassCastException e) {
            throw new Error("Value of property '" + DEFAULT_THREAD_FACTORY + "' is invalid: " + e, e);
        }
    }
}
