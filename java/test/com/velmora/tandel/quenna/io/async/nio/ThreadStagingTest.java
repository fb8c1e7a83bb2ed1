package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The staging memory each thread keeps for heap buffers' bytes during one call. */
class ThreadStagingTest {
    /** A thread's buffer holds what it was asked for, in the next power of two, and never more than the cap. */
    @ParameterizedTest(name = "{0} bytes -> {1}")
    @CsvSource({"1, 4096", "4096, 4096", "4097, 8192", "65537, 131072", "1048576, 1048576", "5000000, 1048576"})
    void aFreshThreadGetsTheNextPowerOfTwoUpToTheCap(long bytes, int capacity) throws Exception {
        ThreadStaging.Memory memory = onNewThread(() -> ThreadStaging.reserve(bytes));
        assertTrue(memory.buffer.isDirect());
        assertEquals(capacity, memory.capacity());
    }

    /** One buffer per thread: reused while big enough, replaced by a larger one when not, never shared. */
    @Test
    void eachThreadKeepsOneBufferAndGrowsIt() throws Exception {
        onNewThread(() -> {
            assertNull(ThreadStaging.reserve(0), "a thread that staged nothing holds no memory");
            ThreadStaging.Memory small = ThreadStaging.reserve(100);
            assertSame(small, ThreadStaging.reserve(4096));
            assertSame(small, ThreadStaging.reserve(0));
            ThreadStaging.Memory large = ThreadStaging.reserve(10_000);
            assertNotSame(small, large);
            assertSame(large, ThreadStaging.reserve(50));
            ThreadStaging.Memory other = onNewThread(() -> ThreadStaging.reserve(50));
            assertNotSame(large, other, "two threads share staging memory");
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
