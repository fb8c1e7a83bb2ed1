package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The shared staging memory of heap-buffer requests: sizes, and what is kept for the next channel. */
class StagingBuffersTest {
    /** A request stages up to the capacity it asked for; a smaller buffer would be overrun. */
    @ParameterizedTest(name = "{0} bytes -> {1}")
    @CsvSource({"1, 4096", "4095, 4096", "4096, 4096", "4097, 8192", "8192, 8192", "8193, 16384",
        "40000, 65536", "65536, 65536"})
    void aBufferHoldsWhatWasAskedForInTheNextPowerOfTwo(int bytes, int capacity) {
        ByteBuffer buffer = StagingBuffers.take(bytes);
        try {
            assertTrue(buffer.isDirect());
            assertEquals(capacity, buffer.capacity());
        } finally {
            StagingBuffers.give(buffer);
        }
    }

    /**
     * What is given back is taken again, never by two at once, and only a bounded number is kept.
     * Other tests' channels may give buffers meanwhile; they only add buffers that are not ours.
     */
    @Test
    void givenBackBuffersAreReusedOnceEachAndOnlyAFewAreKept() {
        int many = 3 * StagingBuffers.KEPT_PER_SIZE;
        Set<ByteBuffer> ours = Collections.newSetFromMap(new IdentityHashMap<>());
        for (int i = 0; i < many; i++) {
            ours.add(StagingBuffers.take(8192));
        }
        ours.forEach(StagingBuffers::give);
        List<ByteBuffer> again = new ArrayList<>();
        Set<ByteBuffer> distinct = Collections.newSetFromMap(new IdentityHashMap<>());
        for (int i = 0; i < many; i++) {
            ByteBuffer buffer = StagingBuffers.take(8192);
            again.add(buffer);
            distinct.add(buffer);
        }
        try {
            assertEquals(many, distinct.size(), "a kept buffer was handed out twice");
            long reused = again.stream().filter(ours::contains).count();
            assertTrue(reused > 0, "nothing given back was reused");
            assertTrue(reused <= StagingBuffers.KEPT_PER_SIZE, reused + " buffers kept");
        } finally {
            again.forEach(StagingBuffers::give);
        }
    }
}
