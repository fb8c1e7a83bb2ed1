package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.NotYetConnectedException;
import java.nio.channels.ReadPendingException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The memory each thread uses for its calls into the library: staging buffer, IOCB and spare byte. */
class ThreadStagingTest {
    /** A fresh thread's buffer holds what it was asked for, in the next power of two, and never more than the cap. */
    @ParameterizedTest(name = "{0} bytes -> {1}")
    @CsvSource({"1, 4096", "4096, 4096", "4097, 8192", "65537, 131072", "1048576, 1048576", "5000000, 1048576"})
    void aFreshThreadGetsTheNextPowerOfTwoUpToTheCap(long bytes, int capacity) throws Exception {
        int[] seen = onNewThread(() -> {
            ThreadStaging.Memory memory = ThreadStaging.reserve(bytes, 1);
            try {
                return new int[] {memory.buffer.isDirect() ? 1 : 0, memory.capacity()};
            } finally {
                ThreadStaging.giveBack(memory);
            }
        });
        assertArrayEquals(new int[] {1, capacity}, seen);
    }

    /**
     * A buffer given back is the next call's while big enough, replaced by a larger one when not, and
     * never another thread's; the IOCB is kept and grown; a spare byte handed out is replaced at the
     * next reservation.
     */
    @Test
    void eachThreadReusesItsMemoryAndGrowsIt() throws Exception {
        onNewThread(() -> {
            ThreadStaging.Memory memory = ThreadStaging.reserve(0, 1);
            assertNull(memory.buffer, "a thread that staged nothing holds no staging memory");
            ByteBuffer small = staged(100);
            assertSame(small, staged(4096));
            ByteBuffer large = staged(10_000);
            assertNotSame(small, large);
            assertSame(large, staged(50));

            IOCB one = memory.iocb(1);
            assertSame(one, memory.iocb(1));
            IOCB many = ThreadStaging.reserve(0, 3).iocb(3);
            assertNotSame(one, many);
            assertTrue(many.capacity() >= 3, "capacity " + many.capacity());

            NativeBuffer spare = memory.takeSpareByte();
            assertEquals(1, spare.length());
            assertNull(memory.takeSpareByte(), "a spare byte handed out twice");
            NativeBuffer next = ThreadStaging.reserve(0, 1).takeSpareByte();
            assertNotSame(spare, next);
            spare.close();
            next.close();

            ThreadStaging.Memory other = onNewThread(() -> ThreadStaging.reserve(0, 1));
            assertNotSame(memory, other, "two threads share their memory");
            assertNotSame(many, other.iocb(1));
            assertNotSame(large, onNewThread(() -> staged(50)), "two threads share a staging buffer");
            return null;
        });
    }

    /** With the JDK's temporary buffers, a thread holds none between its calls. */
    @Test
    void aGivenBackBufferIsNoLongerTheThreads() throws Exception {
        assumeTrue(ThreadStaging.CARRIER_BUFFERS, "the JVM does not export sun.nio.ch");
        onNewThread(() -> {
            ThreadStaging.Memory memory = ThreadStaging.reserve(5000, 1);
            assertEquals(8192, memory.capacity());
            ThreadStaging.giveBack(memory);
            assertNull(memory.buffer);
            assertEquals(0, memory.capacity());
            ThreadStaging.giveBack(memory); // a second time is nothing
            ThreadStaging.giveBack(null);
            return null;
        });
    }

    /**
     * A buffer surrendered to a request goes back to the JDK's cache when the request gives it back:
     * the thread's next call takes it again, where a buffer dropped would be lost to the cache.
     */
    @Test
    void aSurrenderedBufferGivenBackReturnsToTheCache() throws Exception {
        assumeTrue(ThreadStaging.CARRIER_BUFFERS, "the JVM does not export sun.nio.ch");
        onNewThread(() -> {
            ThreadStaging.Memory memory = ThreadStaging.reserve(5000, 1);
            ByteBuffer surrendered = memory.surrender();
            assertNull(memory.buffer);
            ThreadStaging.giveBack(memory);
            ThreadStaging.giveBackSurrendered(surrendered);
            assertSame(surrendered, staged(5000));
            return null;
        });
    }

    /** The ways a heap read or write through the provider ends, at once or later, well or not. */
    enum Call {
        READ_AT_ONCE {
            @Override
            void run(Nio2.Rig rig, Nio2.Link link) throws Exception {
                link.peerSends(new byte[] {1, 2, 3});
                assertEquals(3, link.channel.read(ByteBuffer.allocate(64 * 1024)).get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
            }
        },
        READ_THAT_WAITS {
            @Override
            void run(Nio2.Rig rig, Nio2.Link link) throws Exception {
                Future<Integer> read = link.channel.read(ByteBuffer.allocate(64 * 1024));
                link.peerSends(new byte[] {1, 2, 3});
                assertEquals(3, read.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
            }
        },
        WRITE_AT_ONCE {
            @Override
            void run(Nio2.Rig rig, Nio2.Link link) throws Exception {
                assertEquals(3, link.channel.write(ByteBuffer.wrap(new byte[] {1, 2, 3})).get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
            }
        },
        READ_WHILE_ONE_IS_PENDING {
            @Override
            void run(Nio2.Rig rig, Nio2.Link link) throws Exception {
                Future<Integer> first = link.channel.read(ByteBuffer.allocate(16));
                assertThrows(ReadPendingException.class, () -> link.channel.read(ByteBuffer.allocate(64 * 1024)));
                link.peerSends(new byte[] {1});
                assertEquals(1, first.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
            }
        },
        READ_BEFORE_CONNECT {
            @Override
            void run(Nio2.Rig rig, Nio2.Link link) throws Exception {
                try (AsynchronousSocketChannel unconnected = rig.socket()) {
                    assertThrows(NotYetConnectedException.class, () -> unconnected.read(ByteBuffer.allocate(64 * 1024)));
                }
            }
        },
        READ_AFTER_CLOSE {
            @Override
            void run(Nio2.Rig rig, Nio2.Link link) throws Exception {
                link.channel.close();
                ExecutionException failed = assertThrows(ExecutionException.class,
                        () -> link.channel.read(ByteBuffer.allocate(64 * 1024)).get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS));
                assertTrue(failed.getCause() instanceof ClosedChannelException, failed.getCause().toString());
            }
        };

        abstract void run(Nio2.Rig rig, Nio2.Link link) throws Exception;
    }

    /** A call gives its staging buffer back, however it ends: a buffer kept would be lost to the JDK's cache. */
    @ParameterizedTest
    @EnumSource(Call.class)
    void everyCallGivesItsBufferBack(Call call) throws Exception {
        assumeTrue(ThreadStaging.CARRIER_BUFFERS, "the JVM does not export sun.nio.ch");
        try (Nio2.Rig rig = new Nio2.Rig(Nio2.ours()); Nio2.Peer peer = new Nio2.Peer();
                Nio2.Link link = rig.link(peer)) {
            onNewThread(() -> {
                call.run(rig, link);
                assertNull(ThreadStaging.reserve(0, 1).buffer, "the calling thread still holds its staging buffer");
                return null;
            });
        }
    }

    /** The harvesting thread gives back what it took to read on after a read filled its record. */
    @Test
    void aCompletionThatReadsOnGivesItsBufferBack() throws Exception {
        assumeTrue(ThreadStaging.CARRIER_BUFFERS, "the JVM does not export sun.nio.ch");
        try (Nio2.Rig rig = new Nio2.Rig(Nio2.ours()); Nio2.Peer peer = new Nio2.Peer();
                Nio2.Link link = rig.link(peer)) {
            CompletableFuture<ByteBuffer> heldInHandler = new CompletableFuture<>();
            ByteBuffer buffer = ByteBuffer.allocate(256 * 1024);
            link.channel.read(buffer, null, new CompletionHandler<Integer, Void>() {
                @Override
                public void completed(Integer bytes, Void unused) {
                    heldInHandler.complete(ThreadStaging.reserve(0, 1).buffer);
                }

                @Override
                public void failed(Throwable e, Void unused) {
                    heldInHandler.completeExceptionally(e);
                }
            });
            link.peerSends(Nio2.pattern(0, 128 * 1024));
            assertNull(heldInHandler.get(Nio2.WAIT_SECONDS, TimeUnit.SECONDS),
                    "the harvesting thread still holds a staging buffer in the handler");
            assertTrue(buffer.position() > 0);
        }
    }

    /**
     * Virtual threads blocked in heap reads, one per connection, hold no staging memory while they
     * wait: 2,000 of them, under a direct memory limit that 2,000 buffers of 64 KiB exceed twice over,
     * all read their peer's bytes, on either provider (JDK 21 and later).
     */
    @ParameterizedTest
    @MethodSource("com.velmora.tandel.quenna.io.async.nio.Nio2#providers")
    void virtualThreadsInHeapReadsAllCompleteUnderASmallDirectMemoryLimit(AsynchronousChannelProvider provider)
            throws Exception {
        assumeTrue(Runtime.version().feature() >= 21, "virtual threads are final from JDK 21");
        String name = provider instanceof AsyncioChannelProvider ? "asyncio" : "jdk";
        String output = Nio2.runJava(List.of("-XX:MaxDirectMemorySize=64m"), VirtualReadsProbe.class,
                name, "2000", "65536");
        assertTrue(output.endsWith("completed 2000"), output);
    }

    private static ByteBuffer staged(long bytes) {
        ThreadStaging.Memory memory = ThreadStaging.reserve(bytes, 1);
        ByteBuffer buffer = memory.buffer;
        ThreadStaging.giveBack(memory);
        return buffer;
    }

    private interface Step<T> {
        T run() throws Exception;
    }

    private static <T> T onNewThread(Step<T> step) throws Exception {
        AtomicReference<T> result = new AtomicReference<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread thread = new Thread(() -> {
            try {
                result.set(step.run());
            } catch (Throwable e) {
                failure.set(e);
            }
        });
        thread.start();
        thread.join();
        if (failure.get() instanceof Error) {
            throw (Error) failure.get();
        }
        if (failure.get() != null) {
            throw new AssertionError(failure.get());
        }
        return result.get();
    }
}
