package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.InterruptedByTimeoutException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The provider's own paths that a program cannot tell apart from the JDK's, run on the library:
 * heap buffers staged through native memory, call ids reused across channels of one port, close
 * racing completions, and errno texts.
 */
class ProviderSmokeTest {
    private static final InetAddress LOOPBACK = InetAddress.getLoopbackAddress();
    private static final long WAIT_SECONDS = 10;

    private final AsyncioChannelProvider provider = new AsyncioChannelProvider();
    private final List<AutoCloseable> opened = new ArrayList<>();
    private AsynchronousChannelGroup group;

    @AfterEach
    void closeAll() throws Exception {
        for (AutoCloseable c : opened) {
            c.close();
        }
        if (group != null) {
            group.shutdownNow();
            assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS), "group did not terminate");
        }
    }

    /** A connected pair: our channel and a blocking JDK socket as the peer. */
    private final class Pair {
        final AsynchronousSocketChannel ours;
        final SocketChannel peer;

        Pair(AsynchronousChannelGroup group) throws Exception {
            ServerSocketChannel listener = ServerSocketChannel.open().bind(new InetSocketAddress(LOOPBACK, 0));
            opened.add(listener);
            ours = provider.openAsynchronousSocketChannel(group);
            opened.add(ours);
            ours.connect(listener.getLocalAddress()).get(WAIT_SECONDS, TimeUnit.SECONDS);
            peer = listener.accept();
            opened.add(peer);
        }
    }

    private static byte[] pattern(int size, long seed) {
        byte[] bytes = new byte[size];
        new Random(seed).nextBytes(bytes);
        return bytes;
    }

    /** Buffers of the given sizes; odd indices direct, even ones heap, or all of one kind. */
    private static ByteBuffer[] buffers(int[] sizes, String kinds) {
        ByteBuffer[] result = new ByteBuffer[sizes.length];
        for (int i = 0; i < sizes.length; i++) {
            boolean direct = kinds.equals("direct") || (kinds.equals("mixed") && i % 2 == 1);
            result[i] = direct ? ByteBuffer.allocateDirect(sizes[i]) : ByteBuffer.allocate(sizes[i]);
        }
        return result;
    }

    private static long remaining(ByteBuffer[] buffers) {
        long sum = 0;
        for (ByteBuffer b : buffers) {
            sum += b.remaining();
        }
        return sum;
    }

    /** Several times the heap staging limit per direction, an empty buffer in the middle. */
    private static final int[] SIZES = {100_000, 0, 70_000, 30_000};

    @ParameterizedTest
    @ValueSource(strings = {"heap", "direct", "mixed"})
    void vectorsLargerThanTheStagingArriveIntactAndInOrder(String kinds) throws Exception {
        group = provider.openAsynchronousChannelGroup(2, Executors.defaultThreadFactory());
        Pair pair = new Pair(group);
        int total = 200_000;
        byte[] sent = pattern(total, 1);

        ByteBuffer[] out = buffers(SIZES, kinds);
        int at = 0;
        for (ByteBuffer b : out) {
            b.put(sent, at, b.capacity()).flip();
            at += b.capacity();
        }
        CompletableFuture<byte[]> peerGot = CompletableFuture.supplyAsync(() -> readFully(pair.peer, total));
        while (remaining(out) > 0) {
            gather(pair.ours, out);
        }
        assertArrayEquals(sent, peerGot.get(WAIT_SECONDS, TimeUnit.SECONDS));

        byte[] back = pattern(total, 2);
        CompletableFuture<Void> peerSent = CompletableFuture.runAsync(() -> writeFully(pair.peer, back));
        ByteBuffer[] in = buffers(SIZES, kinds);
        while (remaining(in) > 0) {
            assertTrue(scatter(pair.ours, in) > 0, "end of stream before all bytes arrived");
        }
        peerSent.get(WAIT_SECONDS, TimeUnit.SECONDS);
        byte[] got = new byte[total];
        at = 0;
        for (ByteBuffer b : in) {
            b.flip().get(got, at, b.remaining());
            at += b.capacity();
        }
        assertArrayEquals(back, got);
    }

    private static long gather(AsynchronousSocketChannel channel, ByteBuffer[] buffers) throws Exception {
        CompletableFuture<Long> done = new CompletableFuture<>();
        channel.write(buffers, 0, buffers.length, 0, TimeUnit.SECONDS, null, completing(done));
        return done.get(WAIT_SECONDS, TimeUnit.SECONDS);
    }

    private static long scatter(AsynchronousSocketChannel channel, ByteBuffer[] buffers) throws Exception {
        CompletableFuture<Long> done = new CompletableFuture<>();
        channel.read(buffers, 0, buffers.length, 0, TimeUnit.SECONDS, null, completing(done));
        return done.get(WAIT_SECONDS, TimeUnit.SECONDS);
    }

    private static <V> CompletionHandler<V, Object> completing(CompletableFuture<V> future) {
        return new CompletionHandler<>() {
            @Override
            public void completed(V result, Object unused) {
                future.complete(result);
            }

            @Override
            public void failed(Throwable e, Object unused) {
                future.completeExceptionally(e);
            }
        };
    }

    private static byte[] readFully(SocketChannel peer, int size) {
        ByteBuffer into = ByteBuffer.allocate(size);
        try {
            while (into.hasRemaining() && peer.read(into) >= 0) {
                // keep reading
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
        return into.array();
    }

    private static void writeFully(SocketChannel peer, byte[] bytes) {
        try {
            ByteBuffer from = ByteBuffer.wrap(bytes);
            while (from.hasRemaining()) {
                peer.write(from);
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    /**
     * On a one-thread group every channel shares one port, so slots and their call ids are reused
     * from one channel to the next. Each read ends exactly once, by its data or by the close that
     * races it, and a read of a later channel never receives an earlier channel's completion.
     */
    @Test
    void closeRacingDataEndsEveryReadOnceAcrossReusedSlots() throws Exception {
        group = provider.openAsynchronousChannelGroup(1, Executors.defaultThreadFactory());
        int rounds = 200;
        AtomicInteger ends = new AtomicInteger();
        ConcurrentLinkedQueue<String> wrong = new ConcurrentLinkedQueue<>();
        for (int round = 0; round < rounds; round++) {
            Pair pair = new Pair(group);
            byte mark = (byte) round;
            ByteBuffer into = ByteBuffer.allocateDirect(1);
            pair.ours.read(into, null, new CompletionHandler<Integer, Object>() {
                @Override
                public void completed(Integer read, Object unused) {
                    ends.incrementAndGet();
                    if (read != 1 || into.get(0) != mark) {
                        wrong.add("round " + mark + ": read " + read + " byte " + into.get(0));
                    }
                }

                @Override
                public void failed(Throwable e, Object unused) {
                    ends.incrementAndGet();
                    if (!(e instanceof AsynchronousCloseException)) {
                        wrong.add("round " + mark + ": " + e);
                    }
                }
            });
            pair.peer.write(ByteBuffer.wrap(new byte[] {mark}));
            LockSupport.parkNanos(round % 3 * 100_000L); // vary which of the two comes first
            pair.ours.close();
        }
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (ends.get() < rounds && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        Thread.sleep(200); // a second ending of any read would arrive by now
        assertEquals(rounds, ends.get(), "reads ended");
        assertEquals(List.of(), List.copyOf(wrong));
    }

    /**
     * Reads with a time-out of about the bytes' arrival time: each read ends once, by its byte or by
     * the time-out, a timed-out read leaves the channel usable, and no byte is lost or doubled.
     */
    @Test
    void readsRacingTheirTimeOutsLoseNoByteAndEndOnce() throws Exception {
        group = provider.openAsynchronousChannelGroup(2, Executors.defaultThreadFactory());
        Pair pair = new Pair(group);
        int bytes = 300;
        CompletableFuture<Void> peerSent = CompletableFuture.runAsync(() -> {
            Random random = new Random(4);
            for (int i = 0; i < bytes; i++) {
                writeFully(pair.peer, new byte[] {(byte) i});
                LockSupport.parkNanos(random.nextInt(2_000_000));
            }
        });
        AtomicInteger doubled = new AtomicInteger();
        int timeOuts = 0;
        ByteBuffer into = ByteBuffer.allocateDirect(1);
        for (int expected = 0; expected < bytes; ) {
            into.clear();
            CompletableFuture<Integer> read = new CompletableFuture<>();
            pair.ours.read(into, 1, TimeUnit.MILLISECONDS, null, new CompletionHandler<Integer, Object>() {
                @Override
                public void completed(Integer n, Object unused) {
                    if (!read.complete(n)) {
                        doubled.incrementAndGet();
                    }
                }

                @Override
                public void failed(Throwable e, Object unused) {
                    if (!read.completeExceptionally(e)) {
                        doubled.incrementAndGet();
                    }
                }
            });
            try {
                assertEquals(1, read.get(WAIT_SECONDS, TimeUnit.SECONDS));
            } catch (ExecutionException e) {
                assertInstanceOf(InterruptedByTimeoutException.class, e.getCause());
                timeOuts++;
                continue;
            }
            assertEquals((byte) expected, into.get(0), "byte " + expected);
            expected++;
        }
        peerSent.get(WAIT_SECONDS, TimeUnit.SECONDS);
        Thread.sleep(100); // a second ending of the last read would arrive by now
        assertEquals(0, doubled.get(), "reads that ended twice");
        assertTrue(timeOuts > 0, "no read timed out, so the race was not run");
    }

    /**
     * A queued read whose buffer the application shrinks meanwhile (limit 0) cannot take the bytes
     * that arrive: the read still ends, its handler failing with what the buffer threw, and the next
     * read on the channel works.
     */
    @ParameterizedTest
    @ValueSource(strings = {"heap", "direct"})
    void aBufferShrunkWhileQueuedFailsTheReadAndLeavesTheChannelUsable(String kind) throws Exception {
        group = provider.openAsynchronousChannelGroup(1, Executors.defaultThreadFactory());
        Pair pair = new Pair(group);
        ByteBuffer shrunk = kind.equals("direct") ? ByteBuffer.allocateDirect(16) : ByteBuffer.allocate(16);
        CompletableFuture<Integer> first = new CompletableFuture<>();
        pair.ours.read(shrunk, null, completing(first));
        Thread.sleep(50); // the read is queued
        shrunk.limit(0);
        pair.peer.write(ByteBuffer.wrap(new byte[] {1, 2, 3}));
        Throwable failure = assertThrows(ExecutionException.class,
                () -> first.get(WAIT_SECONDS, TimeUnit.SECONDS)).getCause();
        assertInstanceOf(RuntimeException.class, failure);
        pair.peer.write(ByteBuffer.wrap(new byte[] {4}));
        ByteBuffer next = ByteBuffer.allocate(16);
        assertTrue(pair.ours.read(next).get(WAIT_SECONDS, TimeUnit.SECONDS) > 0, "the next read moved nothing");
    }

    /**
     * Without the export that lets it hold memory sessions (this suite's JVM has none), the provider
     * still refuses a confined arena's buffer, as the JDK does, by the public foreign memory API.
     */
    @Test
    void aConfinedArenasBufferIsRefusedWithoutTheExport() throws Exception {
        AutoCloseable probe = Nio2.openArena("ofShared"); // skips before JDK 22
        probe.close();
        assertFalse(Object.class.getModule().isExported("jdk.internal.access", getClass().getModule()));
        group = provider.openAsynchronousChannelGroup(1, Executors.defaultThreadFactory());
        Pair pair = new Pair(group);
        try (AutoCloseable arena = Nio2.openArena("ofConfined")) {
            ByteBuffer buffer = Nio2.arenaBuffer(arena, 16);
            Throwable failure = assertThrows(ExecutionException.class,
                    () -> pair.ours.read(buffer).get(WAIT_SECONDS, TimeUnit.SECONDS)).getCause();
            assertEquals(IOException.class, failure.getClass());
            assertEquals("Confined session not supported", failure.getCause().getMessage());
        }
    }

    @Test
    void aResetConnectionFailsTheReadWithTheSystemsText() throws Exception {
        group = provider.openAsynchronousChannelGroup(1, Executors.defaultThreadFactory());
        Pair pair = new Pair(group);
        CompletableFuture<Integer> read = new CompletableFuture<>();
        pair.ours.read(ByteBuffer.allocate(16), null, completing(read));
        pair.peer.setOption(StandardSocketOptions.SO_LINGER, 0);
        pair.peer.close(); // linger 0: the close sends a reset
        Throwable failure = assertThrows(ExecutionException.class,
                () -> read.get(WAIT_SECONDS, TimeUnit.SECONDS)).getCause();
        assertEquals(IOException.class, failure.getClass());
        assertEquals("Connection reset by peer", failure.getMessage());
    }

    @Test
    void theDefaultGroupServesChannelsOpenedWithoutOne() throws Exception {
        Pair pair = new Pair(null);
        pair.peer.write(ByteBuffer.wrap(new byte[] {7, 8, 9}));
        CompletableFuture<Thread> ranOn = new CompletableFuture<>();
        ByteBuffer into = ByteBuffer.allocateDirect(3);
        pair.ours.read(into, null, new CompletionHandler<Integer, Object>() {
            @Override
            public void completed(Integer read, Object unused) {
                ranOn.complete(Thread.currentThread());
            }

            @Override
            public void failed(Throwable e, Object unused) {
                ranOn.completeExceptionally(e);
            }
        });
        Thread thread = ranOn.get(WAIT_SECONDS, TimeUnit.SECONDS);
        assertTrue(thread.isDaemon(), "default group thread " + thread + " is not a daemon");
        assertEquals(9, into.get(2));
    }

    @Test
    void anExecutorGroupEchoesAndShutsItsExecutorDown() throws Exception {
        ExecutorService executor = Executors.newCachedThreadPool();
        group = provider.openAsynchronousChannelGroup(executor, 2);
        Pair pair = new Pair(group);
        byte[] sent = pattern(50_000, 3);
        CompletableFuture<byte[]> peerGot = CompletableFuture.supplyAsync(() -> readFully(pair.peer, sent.length));
        ByteBuffer out = ByteBuffer.wrap(sent);
        while (out.hasRemaining()) {
            pair.ours.write(out).get(WAIT_SECONDS, TimeUnit.SECONDS);
        }
        assertArrayEquals(sent, peerGot.get(WAIT_SECONDS, TimeUnit.SECONDS));
        group.shutdownNow();
        assertTrue(group.awaitTermination(WAIT_SECONDS, TimeUnit.SECONDS));
        assertTrue(executor.isShutdown(), "executor still running after termination");
    }
}
