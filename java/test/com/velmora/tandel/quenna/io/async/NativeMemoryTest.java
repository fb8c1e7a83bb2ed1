package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.ByteBuffer;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Addresses of direct buffers, each held to the address of a slice that starts at that element: the
 * JDK's own arithmetic.
 */
class NativeMemoryTest {
    private static final int CAPACITY = 16;

    /** A direct buffer with position and limit away from 0 and the capacity. */
    private static ByteBuffer numbered() {
        return ByteBuffer.allocateDirect(CAPACITY).position(5).limit(9);
    }

    @ParameterizedTest(name = "element {0}")
    @ValueSource(ints = {0, 1, 4, 5, 9, CAPACITY - 1})
    void addressOfAnElementIsThatOfTheSliceStartingThere(int index) {
        ByteBuffer buffer = numbered();
        ByteBuffer slice = buffer.duplicate().clear().slice(index, 1);
        assertEquals(NativeMemory.addressOf(slice), NativeMemory.addressOf(buffer, index));
    }

    @ParameterizedTest(name = "position {0}")
    @ValueSource(ints = {0, 7, CAPACITY})
    void addressOfTheBufferIsThatOfElementZeroWhateverItsPosition(int position) {
        ByteBuffer buffer = numbered().limit(CAPACITY).position(position);
        assertEquals(NativeMemory.addressOf(buffer, 0), NativeMemory.addressOf(buffer));
    }

    @ParameterizedTest(name = "index {0}")
    @CsvSource(delimiter = '|', value = {
        "-1          | index -1 is outside a buffer of capacity 16",
        "16          | index 16 is outside a buffer of capacity 16",
        "2147483647  | index 2147483647 is outside a buffer of capacity 16",
    })
    void anIndexOutsideTheCapacityIsRefused(int index, String message) {
        IndexOutOfBoundsException refused = assertThrows(IndexOutOfBoundsException.class,
                () -> NativeMemory.addressOf(numbered(), index));
        assertEquals(message, refused.getMessage());
    }

    @ParameterizedTest(name = "index {0}")
    @ValueSource(ints = {0, 16})
    void aHeapBufferIsRefused(int index) {
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> NativeMemory.addressOf(ByteBuffer.allocate(CAPACITY), index));
        assertEquals("not a direct buffer", refused.getMessage());
    }
}
