package com.velmora.tandel.quenna.io.async.nio;

import static com.velmora.tandel.quenna.io.async.nio.Nio2.LOOPBACK;
import static com.velmora.tandel.quenna.io.async.nio.Nio2.WAIT_SECONDS;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.tandel.quenna.io.async.nio.Nio2.Link;
import com.velmora.tandel.quenna.io.async.nio.Nio2.NamingFactory;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Peer;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Recorder;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannel;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.AbstractExecutorService;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionHandler;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Channel groups of both providers: whose threads run the handlers, shutdown and termination. */
@Timeout(60)
class ChannelGroupTest {

    /** The two kinds of group a provider opens, each on threads of a factory the test names. */
    enum Kind {
        FIXED_POOL {
            @Override
            AsynchronousChannelGroup open(AsynchronousChannelProvider provider, NamingFactory threads)
                    throws IOException {
                return provider.openAsynchronousChannelGroup(3, threads);
            }
        },
        EXECUTOR {
            @Override
            AsynchronousChannelGroup open(AsynchronousChannelProvider provider, NamingFactory threads)
                    throws IOException {
                return provider.openAsynchronousChannelGroup(Executors.newCachedThreadPool(threads), 1);
            }
        };

        abstract AsynchronousChannelGroup open(AsynchronousChannelProvider provider, NamingFactory threads)
                throws IOException;
    }

    /** Ways of binding a new channel to a group. */
    enum Opener {
        SOCKET {
            @Override
            AsynchronousChannel open(AsynchronousChannelProvider provider, AsynchronousChannelGroup group)
                    throws IOException {
                return provider.openAsynchronousSocketChannel(group);
            }
        },
        SERVER {
            @Override
            AsynchronousChannel open(AsynchronousChannelProvider provider, AsynchronousChannelGroup group)
                    throws IOException {
                return provider.openAsynchronousServerSocketChannel(group);
            }
        };

        abstract AsynchronousChannel open(AsynchronousChannelProvider provider, AsynchronousChannelGroup group)
                throws IOException;
    }

    static Stream<Named<AsynchronousChannelProvider>> providers() {
        return Nio2.providers();
    }

    static Stream<Arguments> providersAndKinds() {
        return Nio2.providers().flatMap(p -> Stream.of(Kind.values()).map(k -> Arguments.of(p, k)));
    }

    static Stream<Arguments> providersAndOpeners() {
        return Nio2.providers().flatMap(p -> Stream.of(Opener.values()).map(o -> Arguments.of(p, o)));
    }

    /**
     * Accept, connect, read and write, each started on the test's thread, complete on the group's
     * threads: a handler always runs on a pooled thread of its group, even when the operation
     * finished at once (the read finds its byte already there).
     */
    @ParameterizedTest
    @MethodSource("providersAndKinds")
    void handlersRunOnTheGroupsThreads(AsynchronousChannelProvider provider, Kind kind) throws Exception {
        NamingFactory threads = new NamingFactory("group-" + kind);
        AsynchronousChannelGroup group = kind.open(provider, threads);
        assertSame(provider, group.provider());
        try (AsynchronousServerSocketChannel server = provider.openAsynchronousServerSocketChannel(group);
                AsynchronousSocketChannel client = provider.openAsynchronousSocketChannel(group)) {
            assertSame(provider, server.provider());
            assertSame(provider, client.provider());
            server.bind(new InetSocketAddress(LOOPBACK, 0));
            Recorder<AsynchronousSocketChannel> accepted = new Recorder<>();
            server.accept(null, accepted);
            Recorder<Void> connected = new Recorder<>();
            client.connect(server.getLocalAddress(), null, connected);
            try (AsynchronousSocketChannel serverSide = accepted.get()) {
                connected.get();
                Recorder<Integer> written = new Recorder<>();
                client.write(ByteBuffer.wrap(new byte[] {42}), null, written);
                assertEquals(1, written.get());
                ByteBuffer one = ByteBuffer.allocate(1);
                assertEquals(1, Nio2.result(serverSide.read(one)), "first byte");
                client.write(ByteBuffer.wrap(new byte[] {43})).get(WAIT_SECONDS, TimeUnit.SECONDS);
                Thread.sleep(50);
                Recorder<Integer> read = new Recorder<>();
                serverSide.read(ByteBuffer.allocate(1), null, read);
                assertEquals(1, read.get());
                for (Recorder<?> handler : List.of(accepted, connected, written, read)) {
                    assertTrue(threads.madeThread(handler.thread), () -> "handler ran on " + handler.thread);
                }
            }
        } finally {
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        }
    }

    /** A group's termination shuts down the executor it was given. */
    @ParameterizedTest
    @MethodSource("providers")
    void terminationShutsDownTheExecutor(AsynchronousChannelProvider provider) throws Exception {
        ExecutorService executor = Executors.newCachedThreadPool(new NamingFactory("owned"));
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(executor, 0);
        provider.openAsynchronousSocketChannel(group).close();
        group.shutdown();
        assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        assertTrue(group.isTerminated());
        assertTrue(executor.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "executor still running");
    }

    static Stream<Arguments> providersAndChannelCounts() {
        return Nio2.providers().flatMap(p -> IntStream.of(0, 1, 4).mapToObj(n -> Arguments.of(p, n)));
    }

    /**
     * An executor group of three harvesting threads, of which a channel may have needed none, one or
     * all, terminates at shutdown once its channels have closed, and shuts its executor down.
     */
    @ParameterizedTest
    @MethodSource("providersAndChannelCounts")
    void anExecutorGroupTerminatesHoweverFewPortsItsChannelsUsed(AsynchronousChannelProvider provider,
            int channels) throws Exception {
        ExecutorService executor = Executors.newCachedThreadPool(new NamingFactory("spread"));
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(executor, 3);
        for (int i = 0; i < channels; i++) {
            provider.openAsynchronousSocketChannel(group).close();
        }
        group.shutdown();
        assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "did not terminate");
        assertTrue(group.isTerminated());
        assertTrue(executor.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "executor still running");
    }

    @ParameterizedTest
    @MethodSource("providersAndOpeners")
    void shutdownGroupRefusesNewChannels(AsynchronousChannelProvider provider, Opener opener) throws Exception {
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(1, new NamingFactory("refusing"));
        assertFalse(group.isShutdown());
        group.shutdown();
        assertTrue(group.isShutdown());
        assertThrows(ShutdownChannelGroupException.class, () -> opener.open(provider, group));
        group.shutdown(); // a second shutdown has no effect
        assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "empty group did not terminate");
        assertTrue(group.isTerminated());
    }

    /** Shutdown leaves open channels alone; the group terminates when the last of them closes. */
    @ParameterizedTest
    @MethodSource("providers")
    void shutdownTerminatesOnceChannelsClose(AsynchronousChannelProvider provider) throws Exception {
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(2, new NamingFactory("orderly"));
        assertFalse(group.awaitTermination(100, TimeUnit.MILLISECONDS), "live group terminated");
        try (Peer peer = new Peer()) {
            AsynchronousSocketChannel client = provider.openAsynchronousSocketChannel(group);
            AsynchronousServerSocketChannel server = provider.openAsynchronousServerSocketChannel(group);
            server.bind(new InetSocketAddress(LOOPBACK, 0));
            Nio2.result(client.connect(peer.address()));
            try (SocketChannel other = peer.accept()) {
                group.shutdown();
                assertTrue(group.isShutdown());
                assertFalse(group.awaitTermination(200, TimeUnit.MILLISECONDS), "terminated with open channels");
                assertFalse(group.isTerminated());
                assertTrue(client.isOpen() && server.isOpen(), "shutdown closed a channel");
                // Channels of a shut-down group still work until they are closed.
                assertEquals(3, Nio2.result(client.write(ByteBuffer.wrap(new byte[] {1, 2, 3}))));
                ByteBuffer received = ByteBuffer.allocate(3);
                while (received.hasRemaining()) {
                    other.read(received);
                }
                assertArrayEquals(new byte[] {1, 2, 3}, received.array());
                client.close();
                assertFalse(group.awaitTermination(200, TimeUnit.MILLISECONDS), "terminated with a server open");
                server.close();
                assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "did not terminate");
                assertTrue(group.isTerminated());
            }
        }
    }

    @ParameterizedTest
    @MethodSource("providers")
    void shutdownNowClosesChannels(AsynchronousChannelProvider provider) throws Exception {
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(2, new NamingFactory("abrupt"));
        try (Peer peer = new Peer()) {
            AsynchronousSocketChannel client = provider.openAsynchronousSocketChannel(group);
            AsynchronousServerSocketChannel server = provider.openAsynchronousServerSocketChannel(group);
            server.bind(new InetSocketAddress(LOOPBACK, 0));
            server.accept(null, new Recorder<>());
            Nio2.result(client.connect(peer.address()));
            try (SocketChannel other = peer.accept()) {
                client.read(ByteBuffer.allocate(16), null, new Recorder<>());
                group.shutdownNow();
                assertTrue(group.isShutdown());
                assertFalse(client.isOpen(), "socket channel still open");
                assertFalse(server.isOpen(), "server channel still open");
                assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "did not terminate");
                assertTrue(group.isTerminated());
                assertEquals(-1, other.read(ByteBuffer.allocate(1)), "peer still connected");
            }
        }
    }

    /** Settings of the default group by its two properties, and what the handler or the making shows. */
    enum DefaultSetting {
        FACTORY_NAMED("threadFactory", DefaultGroupProbe.Factory.class.getName(), "thread probe-factory-"),
        SIZE_ZERO("initialSize", "0", "thread "),
        SIZE_THREE("initialSize", "3", "thread "),
        SIZE_NOT_A_NUMBER("initialSize", "many", "error "),
        NO_SUCH_FACTORY("threadFactory", "no.such.Factory", "error "),
        NOT_A_FACTORY("threadFactory", Object.class.getName(), "error "),
        FACTORY_NOT_INSTANTIABLE("threadFactory", DefaultGroupProbe.Hidden.class.getName(), "error ");

        final String property;
        final String value;
        final String outcome;

        DefaultSetting(String property, String value, String outcome) {
            this.property = "java.nio.channels.DefaultThreadPool." + property;
            this.value = value;
            this.outcome = outcome;
        }
    }

    static Stream<Arguments> providersAndDefaultSettings() {
        return Stream.of("jdk", "asyncio").flatMap(p -> Stream.of(DefaultSetting.values()).map(d -> Arguments.of(p, d)));
    }

    /**
     * The default group honours its two properties: the thread factory makes the threads that run
     * the handlers, and a value that cannot be used is an Error when the group is made. Each case in
     * a JVM of its own, since the default group is made once.
     */
    @ParameterizedTest
    @MethodSource("providersAndDefaultSettings")
    void theDefaultGroupHonoursItsProperties(String provider, DefaultSetting setting) throws Exception {
        String output = Nio2.runJava(List.of("-D" + setting.property + "=" + setting.value),
                DefaultGroupProbe.class, provider);
        assertTrue(output.startsWith(setting.outcome), () -> "expected " + setting.outcome + "..., printed: " + output);
    }

    /**
     * The default group's pool creates threads as needed: with as many handlers blocked as there are
     * processors, and one more, another channel's handler still runs.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void theDefaultGroupRunsHandlersWhileAsManyAsProcessorsBlock(AsynchronousChannelProvider provider)
            throws Exception {
        int blockers = Runtime.getRuntime().availableProcessors() + 1;
        CountDownLatch release = new CountDownLatch(1);
        CountDownLatch blocked = new CountDownLatch(blockers);
        List<AutoCloseable> opened = new ArrayList<>();
        try (Peer peer = new Peer()) {
            List<AsynchronousSocketChannel> channels = new ArrayList<>();
            for (int i = 0; i <= blockers; i++) {
                AsynchronousSocketChannel channel = provider.openAsynchronousSocketChannel(null);
                opened.add(channel);
                Nio2.result(channel.connect(peer.address()));
                SocketChannel other = peer.accept();
                opened.add(other);
                other.write(ByteBuffer.wrap(new byte[] {1}));
                channels.add(channel);
            }
            for (AsynchronousSocketChannel channel : channels.subList(0, blockers)) {
                channel.read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Object>() {
                    @Override
                    public void completed(Integer read, Object unused) {
                        blocked.countDown();
                        try {
                            release.await();
                        } catch (InterruptedException e) {
                            Thread.currentThread().interrupt();
                        }
                    }

                    @Override
                    public void failed(Throwable exc, Object unused) {
                        blocked.countDown();
                    }
                });
            }
            assertTrue(blocked.await(WAIT_SECONDS, TimeUnit.SECONDS), "not every blocking handler ran");
            Recorder<Integer> last = new Recorder<>();
            channels.get(blockers).read(ByteBuffer.allocate(1), null, last);
            assertEquals(1, last.get(), "the read after the blocked handlers");
        } finally {
            release.countDown();
            for (AutoCloseable c : opened) {
                c.close();
            }
        }
    }

    /**
     * Connections of one group, each with a one-byte read queued; {@link #arrive} writes all the bytes
     * at once, so that one harvest finds them together.
     */
    private static final class Waiting implements AutoCloseable {
        final List<AsynchronousSocketChannel> channels = new ArrayList<>();
        private final List<SocketChannel> others = new ArrayList<>();
        private final Peer peer = new Peer();

        Waiting(AsynchronousChannelProvider provider, AsynchronousChannelGroup group, int count) throws Exception {
            for (int i = 0; i < count; i++) {
                AsynchronousSocketChannel channel = provider.openAsynchronousSocketChannel(group);
                channels.add(channel);
                Nio2.result(channel.connect(peer.address()));
                others.add(peer.accept());
            }
        }

        void readAll(CompletionHandler<Integer, Object> handler) {
            for (AsynchronousSocketChannel channel : channels) {
                channel.read(ByteBuffer.allocate(1), null, handler);
            }
        }

        void arrive() throws IOException {
            for (SocketChannel other : others) {
                other.write(ByteBuffer.wrap(new byte[] {1}));
            }
        }

        @Override
        public void close() throws IOException {
            for (AsynchronousSocketChannel channel : channels) {
                channel.close();
            }
            for (SocketChannel other : others) {
                other.close();
            }
            peer.close();
        }
    }

    /** Time enough for the harvester to hand over every completion of bytes just written. */
    private static final long HARVEST_MILLIS = 300;

    /** Counts the tasks submitted and not yet started; none starts until {@link #open} is called. */
    private static final class GatedExecutor extends AbstractExecutorService {
        private final ExecutorService threads = Executors.newCachedThreadPool(new NamingFactory("gated"));
        private final CountDownLatch gate = new CountDownLatch(1);
        final AtomicInteger waiting = new AtomicInteger();
        final AtomicInteger mostWaiting = new AtomicInteger();

        @Override
        public void execute(Runnable task) {
            mostWaiting.accumulateAndGet(waiting.incrementAndGet(), Math::max);
            threads.execute(() -> {
                try {
                    gate.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                waiting.decrementAndGet();
                task.run();
            });
        }

        void open() {
            gate.countDown();
        }

        @Override
        public void shutdown() {
            threads.shutdown();
        }

        @Override
        public List<Runnable> shutdownNow() {
            open();
            return threads.shutdownNow();
        }

        @Override
        public boolean isShutdown() {
            return threads.isShutdown();
        }

        @Override
        public boolean isTerminated() {
            return threads.isTerminated();
        }

        @Override
        public boolean awaitTermination(long timeout, TimeUnit unit) throws InterruptedException {
            return threads.awaitTermination(timeout, unit);
        }
    }

    /**
     * Handlers of completions that arrive together, on an executor group that starts no task until
     * all have been harvested, each handler blocking until all of them have started: every one
     * starts, as each runs on a thread of its own. A handler that held up the hand-over of the
     * others would leave them waiting for ever.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void handlersOfOneHarvestThatBlockDoNotHoldUpTheOthers(AsynchronousChannelProvider provider) throws Exception {
        int count = 2 * AsyncioChannelGroup.RELAY_LIMIT + 1;
        GatedExecutor executor = new GatedExecutor();
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(executor, 0);
        CountDownLatch started = new CountDownLatch(count);
        AtomicBoolean allStarted = new AtomicBoolean(true);
        try (Waiting waiting = new Waiting(provider, group, count)) {
            waiting.readAll(new CompletionHandler<Integer, Object>() {
                @Override
                public void completed(Integer read, Object unused) {
                    started.countDown();
                    try {
                        if (!started.await(WAIT_SECONDS, TimeUnit.SECONDS)) {
                            allStarted.set(false);
                        }
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }

                @Override
                public void failed(Throwable exc, Object unused) {
                    allStarted.set(false);
                    started.countDown();
                }
            });
            waiting.arrive();
            Thread.sleep(HARVEST_MILLIS);
            executor.open();
            assertTrue(started.await(WAIT_SECONDS, TimeUnit.SECONDS), started.getCount() + " handlers never started");
            assertTrue(allStarted.get(), "a handler failed or waited in vain");
        } finally {
            executor.open();
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
        }
    }

    /**
     * Ours only (the JDK's provider hands every completion to the executor at once): harvests of
     * many completions put at most one harvest's worth of tasks into the executor's queue, so that
     * another thread's task is not queued behind all of them; once the executor runs its tasks,
     * every handler still runs, once.
     */
    @Test
    void harvestsKeepOnlyAFewTasksWaitingInTheExecutor() throws Exception {
        int limit = AsyncioChannelGroup.RELAY_LIMIT;
        int count = 4 * limit;
        GatedExecutor executor = new GatedExecutor();
        AsynchronousChannelProvider provider = Nio2.ours();
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(executor, 0);
        CountDownLatch ran = new CountDownLatch(count);
        AtomicInteger runs = new AtomicInteger();
        try (Waiting waiting = new Waiting(provider, group, count)) {
            waiting.readAll(new CompletionHandler<Integer, Object>() {
                @Override
                public void completed(Integer read, Object unused) {
                    runs.incrementAndGet();
                    ran.countDown();
                }

                @Override
                public void failed(Throwable exc, Object unused) {
                    ran.countDown();
                }
            });
            waiting.arrive();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
            while (executor.waiting.get() < limit && System.nanoTime() < deadline) {
                Thread.sleep(10);
            }
            Thread.sleep(HARVEST_MILLIS);
            assertTrue(executor.mostWaiting.get() <= limit,
                    executor.mostWaiting.get() + " tasks waited in the executor, for a bound of " + limit);
            executor.open();
            assertTrue(ran.await(WAIT_SECONDS, TimeUnit.SECONDS), ran.getCount() + " handlers never ran");
            Thread.sleep(100);
            assertEquals(count, runs.get(), "handlers that completed");
        } finally {
            executor.open();
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
        }
    }

    /** What an executor does with a task it has no thread for. */
    enum Refusal {
        CALLER_RUNS, ABORT;

        RejectedExecutionHandler policy() {
            return this == CALLER_RUNS ? new ThreadPoolExecutor.CallerRunsPolicy() : new ThreadPoolExecutor.AbortPolicy();
        }
    }

    /**
     * One thread and no queue: a task submitted while the thread is busy is refused by {@code refusal}.
     * The first task waits at its start until {@link #release}, so that it is accepted and not yet begun.
     */
    private static final class OneThreadExecutor extends ThreadPoolExecutor {
        final NamingFactory threads;
        final CountDownLatch holding = new CountDownLatch(1);
        final CountDownLatch released = new CountDownLatch(1);

        OneThreadExecutor(Refusal refusal, NamingFactory threads) {
            super(1, 1, 1, TimeUnit.MINUTES, new SynchronousQueue<>(), threads, refusal.policy());
            this.threads = threads;
        }

        @Override
        protected void beforeExecute(Thread thread, Runnable task) {
            if (holding.getCount() > 0) {
                holding.countDown();
                awaitQuietly(released);
            }
        }

        void release() {
            released.countDown();
        }
    }

    private static void awaitQuietly(CountDownLatch latch) {
        try {
            latch.await(WAIT_SECONDS, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /**
     * Without the JDK's provider for ABORT: it throws ShutdownChannelGroupException on its internal
     * thread and the refused handler never runs.
     */
    static Stream<Arguments> providersAndRefusals() {
        return Stream.of(Arguments.of(Named.of("jdk", AsynchronousChannelProvider.provider()), Refusal.CALLER_RUNS),
                Arguments.of(Named.of("asyncio", Nio2.ours()), Refusal.CALLER_RUNS),
                Arguments.of(Named.of("asyncio", Nio2.ours()), Refusal.ABORT));
    }

    /**
     * The executor has taken channel A's handler and not yet started it when it refuses channel B's:
     * B's handler runs on the thread it refused, and only B's, read after read, while A's waits for
     * the executor (and blocks once it runs, until B is done). A thread that took A's handler in place
     * of B's would block in it and leave B's reads unharvested.
     */
    @ParameterizedTest
    @MethodSource("providersAndRefusals")
    void aRefusedHandlerRunsAloneOnTheRefusingThread(AsynchronousChannelProvider provider, Refusal refusal)
            throws Exception {
        int reads = 20;
        OneThreadExecutor executor = new OneThreadExecutor(refusal, new NamingFactory("one"));
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(executor, 0);
        CountDownLatch bDone = new CountDownLatch(1);
        AtomicInteger bHandlers = new AtomicInteger();
        try (Peer peer = new Peer(); Link a = link(provider, group, peer); Link b = link(provider, group, peer)) {
            Recorder<Integer> aRead = new Recorder<>() {
                @Override
                public void completed(Integer read, Object unused) {
                    awaitQuietly(bDone);
                    super.completed(read, unused);
                }
            };
            a.channel.read(ByteBuffer.allocate(1), null, aRead);
            a.peerSends(new byte[] {1});
            assertTrue(executor.holding.await(WAIT_SECONDS, TimeUnit.SECONDS), "A's handler never reached the executor");
            for (int i = 0; i < reads; i++) {
                Recorder<Integer> bRead = new Recorder<>() {
                    @Override
                    public void completed(Integer read, Object unused) {
                        bHandlers.incrementAndGet();
                        super.completed(read, unused);
                    }
                };
                b.channel.read(ByteBuffer.allocate(1), null, bRead);
                b.peerSends(new byte[] {2});
                assertEquals(1, bRead.get(), "B's read " + i);
            }
            bDone.countDown();
            executor.release();
            assertEquals(1, aRead.get());
            assertTrue(executor.threads.madeThread(aRead.thread), () -> "A's handler ran on " + aRead.thread);
            Thread.sleep(200);
            assertEquals(1, aRead.calls.get(), "A's handler calls");
            assertEquals(reads, bHandlers.get(), "B's handler calls");
        } finally {
            bDone.countDown();
            executor.release();
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
        }
    }

    private static Link link(AsynchronousChannelProvider provider, AsynchronousChannelGroup group, Peer peer)
            throws Exception {
        AsynchronousSocketChannel channel = provider.openAsynchronousSocketChannel(group);
        Nio2.Form.FUTURE.connect(channel, peer.address());
        return new Link(channel, peer.accept());
    }

    @ParameterizedTest
    @MethodSource("providers")
    void fixedPoolNeedsAThread(AsynchronousChannelProvider provider) {
        for (int threads : new int[] {0, -1}) {
            assertThrows(IllegalArgumentException.class,
                    () -> provider.openAsynchronousChannelGroup(threads, new NamingFactory("none")),
                    () -> threads + " threads");
        }
    }

    static Stream<Kind> kinds() {
        return Stream.of(Kind.values());
    }

    /**
     * A handler that starts an operation which completes at once, on a thread of the group's pool,
     * may have the next handler invoked directly, nested in its call, on both kinds of group, and the
     * nesting is bounded (the JDK invokes at most 16 handlers directly on a thread before it hands
     * the next one to the group). A chain of one-byte reads of data already there, started from the
     * handlers, measures how deep they nest.
     */
    @ParameterizedTest
    @MethodSource("providersAndKinds")
    void immediateCompletionsOnPoolThreadsNestBoundedly(AsynchronousChannelProvider provider, Kind kind)
            throws Exception {
        NamingFactory threads = new NamingFactory("nesting");
        AsynchronousChannelGroup group = kind.open(provider, threads);
        try (Peer peer = new Peer(); AsynchronousSocketChannel channel = provider.openAsynchronousSocketChannel(group)) {
            Nio2.result(channel.connect(peer.address()));
            try (SocketChannel other = peer.accept()) {
                int count = 200;
                other.write(ByteBuffer.wrap(new byte[count]));
                Thread.sleep(100); // let the bytes reach the channel
                NestingChain chain = new NestingChain(channel, count);
                channel.read(chain.one, null, chain);
                assertEquals(count, chain.done.get());
                assertTrue(chain.deepest > 1, "no handler ran nested in its read");
                assertTrue(chain.deepest <= 17, "handlers nested " + chain.deepest + " deep");
            }
        } finally {
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        }
    }

    /** The executor's one thread is busy with a task of its own, or free to start the first handler. */
    enum ExecutorThread {
        BUSY, FREE
    }

    static Stream<Arguments> refusalsAndThreads() {
        return Stream.of(Refusal.values()).flatMap(r -> Stream.of(ExecutorThread.values()).map(t -> Arguments.of(r, t)));
    }

    /**
     * Ours only (the JDK's provider overflows its stack under CALLER_RUNS, and under ABORT fails the
     * read with ShutdownChannelGroupException): a chain of reads of data already there, on an
     * executor that refuses whatever its one thread cannot take at once, completes every read, and
     * its handlers, refused ones and directly invoked ones together, nest no deeper than directly
     * invoked ones alone may.
     */
    @ParameterizedTest
    @MethodSource("refusalsAndThreads")
    void refusedHandlersOfImmediateCompletionsNestBoundedly(Refusal refusal, ExecutorThread thread)
            throws Exception {
        AsynchronousChannelProvider provider = Nio2.ours();
        OneThreadExecutor executor = new OneThreadExecutor(refusal, new NamingFactory("refusing"));
        executor.release();
        CountDownLatch busy = new CountDownLatch(1);
        if (thread == ExecutorThread.BUSY) {
            executor.execute(() -> awaitQuietly(busy));
        }
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(executor, 0);
        try (Peer peer = new Peer(); Link link = link(provider, group, peer)) {
            int count = 5000;
            link.peerSends(new byte[count]);
            Thread.sleep(100); // let the bytes reach the channel
            NestingChain chain = new NestingChain(link.channel, count);
            link.channel.read(chain.one, null, chain);
            assertEquals(count, chain.done.get(), "bytes read");
            assertTrue(chain.deepest <= AsyncioChannelGroup.MAX_DIRECT_HANDLERS,
                    "handlers nested " + chain.deepest + " deep");
        } finally {
            busy.countDown();
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
        }
    }

    /**
     * What a handler on a thread of the group's pool may do whose own handler is never invoked nested
     * in it, but handed to the group: closing a channel fails that channel's pending read; an accept
     * that finds its connection already waiting completes at once.
     */
    enum HandedOver {
        CLOSE_FAILS_A_PENDING_READ {
            @Override
            Runnable prepare(AsynchronousChannelProvider provider, AsynchronousChannelGroup group, Peer peer,
                    List<AutoCloseable> opened, Recorder<?> ended) throws Exception {
                AsynchronousSocketChannel idle = provider.openAsynchronousSocketChannel(group);
                opened.add(idle);
                Nio2.result(idle.connect(peer.address()));
                opened.add(peer.accept());
                @SuppressWarnings("unchecked")
                Recorder<Integer> read = (Recorder<Integer>) ended;
                idle.read(ByteBuffer.allocate(1), null, read);
                return () -> {
                    try {
                        idle.close();
                    } catch (IOException e) {
                        throw new UncheckedIOException(e);
                    }
                };
            }
        },
        ACCEPT_FINDS_A_WAITING_CONNECTION {
            @Override
            Runnable prepare(AsynchronousChannelProvider provider, AsynchronousChannelGroup group, Peer peer,
                    List<AutoCloseable> opened, Recorder<?> ended) throws Exception {
                AsynchronousServerSocketChannel server = provider.openAsynchronousServerSocketChannel(group);
                opened.add(server);
                server.bind(new InetSocketAddress(LOOPBACK, 0));
                opened.add(SocketChannel.open(server.getLocalAddress()));
                Thread.sleep(50); // the connection waits in the backlog
                @SuppressWarnings("unchecked")
                Recorder<AsynchronousSocketChannel> accepted = (Recorder<AsynchronousSocketChannel>) ended;
                return () -> server.accept(null, accepted);
            }
        };

        /** Sets the case up; returns what the handler on the pool thread does. */
        abstract Runnable prepare(AsynchronousChannelProvider provider, AsynchronousChannelGroup group, Peer peer,
                List<AutoCloseable> opened, Recorder<?> ended) throws Exception;
    }

    static Stream<Arguments> providersKindsAndHandOvers() {
        return providersAndKinds().flatMap(a -> Stream.of(HandedOver.values())
                .map(h -> Arguments.of(a.get()[0], a.get()[1], h)));
    }

    @ParameterizedTest
    @MethodSource("providersKindsAndHandOvers")
    void someHandlersAreNeverInvokedNestedInTheCallThatEndsTheirOperation(AsynchronousChannelProvider provider,
            Kind kind, HandedOver handOver) throws Exception {
        AsynchronousChannelGroup group = kind.open(provider, new NamingFactory("handing"));
        List<AutoCloseable> opened = new ArrayList<>();
        try (Peer peer = new Peer()) {
            AtomicReference<Thread> inside = new AtomicReference<>();
            AtomicBoolean nested = new AtomicBoolean();
            Recorder<Object> ended = new Recorder<>() {
                @Override
                public void completed(Object result, Object unused) {
                    nested.set(inside.get() == Thread.currentThread());
                    opened.add((AutoCloseable) result);
                    super.completed(result, unused);
                }

                @Override
                public void failed(Throwable exc, Object unused) {
                    nested.set(inside.get() == Thread.currentThread());
                    super.failed(exc, unused);
                }
            };
            Runnable action = handOver.prepare(provider, group, peer, opened, ended);
            AsynchronousSocketChannel trigger = provider.openAsynchronousSocketChannel(group);
            opened.add(trigger);
            Nio2.result(trigger.connect(peer.address()));
            SocketChannel triggerPeer = peer.accept();
            opened.add(triggerPeer);
            Recorder<Void> acted = new Recorder<>();
            trigger.read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Object>() {
                @Override
                public void completed(Integer read, Object unused) {
                    inside.set(Thread.currentThread());
                    try {
                        action.run();
                    } finally {
                        inside.set(null);
                    }
                    acted.completed(null, null);
                }

                @Override
                public void failed(Throwable exc, Object unused) {
                    acted.failed(exc, null);
                }
            });
            triggerPeer.write(ByteBuffer.wrap(new byte[] {1}));
            acted.get();
            ended.await();
            assertFalse(nested.get(), "the handler ran nested in the call that ended its operation");
        } finally {
            for (AutoCloseable c : opened) {
                if (c != null) {
                    c.close();
                }
            }
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        }
    }

    /** Reads one byte at a time from its handlers and records how deeply the handlers nest. */
    private static final class NestingChain implements CompletionHandler<Integer, Object> {
        private static final ThreadLocal<int[]> DEPTH = ThreadLocal.withInitial(() -> new int[1]);
        private final AsynchronousSocketChannel channel;
        private final int length;
        final ByteBuffer one = ByteBuffer.allocate(1);
        final Recorder<Integer> done = new Recorder<>();
        volatile int deepest;
        private int count;

        NestingChain(AsynchronousSocketChannel channel, int length) {
            this.channel = channel;
            this.length = length;
        }

        @Override
        public void completed(Integer read, Object unused) {
            int[] depth = DEPTH.get();
            depth[0]++;
            deepest = Math.max(deepest, depth[0]);
            try {
                count += read;
                if (read != 1 || count == length) {
                    done.completed(count, null);
                } else {
                    channel.read(one.clear(), null, this);
                }
            } finally {
                depth[0]--;
            }
        }

        @Override
        public void failed(Throwable exc, Object unused) {
            done.failed(exc, null);
        }
    }

    /**
     * What becomes of an exception a handler throws is left open. The library's provider passes it
     * to the thread's uncaught-exception handler and the group goes on delivering completions, even
     * with a single thread. Tested on the library's provider only.
     */
    @ParameterizedTest
    @MethodSource("kinds")
    void ourGroupOutlivesAThrowingHandler(Kind kind) throws Exception {
        AsynchronousChannelProvider provider = Nio2.ours();
        NamingFactory threads = new NamingFactory("throwing");
        AsynchronousChannelGroup group = kind == Kind.FIXED_POOL
                ? provider.openAsynchronousChannelGroup(1, threads)
                : kind.open(provider, threads);
        RuntimeException thrown = new IllegalStateException("thrown by a handler");
        try (Peer peer = new Peer(); AsynchronousSocketChannel channel = provider.openAsynchronousSocketChannel(group)) {
            Nio2.result(channel.connect(peer.address()));
            try (SocketChannel other = peer.accept()) {
                channel.write(ByteBuffer.wrap(new byte[] {1}), null, new CompletionHandler<Integer, Object>() {
                    @Override
                    public void completed(Integer written, Object unused) {
                        throw thrown;
                    }

                    @Override
                    public void failed(Throwable exc, Object unused) {
                    }
                });
                Recorder<Integer> next = new Recorder<>();
                other.write(ByteBuffer.wrap(new byte[] {2}));
                channel.read(ByteBuffer.allocate(1), null, next);
                assertEquals(1, next.get(), "no completion after a handler threw");
                for (int i = 0; i < 100 && threads.uncaught.isEmpty(); i++) {
                    Thread.sleep(10);
                }
                assertTrue(threads.uncaught.contains(thrown), () -> "escaped: " + threads.uncaught);
            }
        } finally {
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        }
    }
}
