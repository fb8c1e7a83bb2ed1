package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The memory each thread keeps for its calls into the library: staging buffer, IOCB and spare byte. */
class ThreadStagingTest {
    /** A thread's buffer holds what it was asked for, in the next power of two, and never more than the cap. */
    @ParameterizedTest(name = "{0} bytes -> {1}")
    @CsvSource({"1, 4096", "4096, 4096", "4097, 8192", "65537, 131072", "1048576, 1048576", "5000000, 1048576"})
    void aFreshThreadGetsTheNextPowerOfTwoUpToTheCap(long bytes, int capacity) throws Exception {
        ByteBuffer buffer = onNewThread(() -> ThreadStaging.reserve(bytes, 1).buffer);
        assertTrue(buffer.isDirect());
        assertEquals(capacity, buffer.capacity());
    }

    /**
     * One buffer and one IOCB per thread: reused while big enough, replaced by larger ones when not,
     * never shared with another thread; a spare byte handed out is replaced at the next reservation.
     */
    @Test
    void eachThreadKeepsItsOwnMemoryAndGrowsIt() throws Exception {
        onNewThread(() -> {
            ThreadStaging.Memory memory = ThreadStaging.reserve(0, 1);
            assertNull(memory.buffer, "a thread that staged nothing holds no staging memory");
            ByteBuffer small = ThreadStaging.reserve(100, 1).buffer;
            assertSame(small, ThreadStaging.reserve(4096, 1).buffer);
            assertSame(small, ThreadStaging.reserve(0, 1).buffer);
            ByteBuffer large = ThreadStaging.reserve(10_000, 1).buffer;
            assertNotSame(small, large);
            assertSame(large, ThreadStaging.reserve(50, 1).buffer);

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

            ThreadStaging.Memory other = onNewThread(() -> ThreadStaging.reserve(50, 1));
            assertNotSame(memory, other, "two threads share their memory");
            assertNotSame(many, other.iocb(1));
            return null;
        });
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
