package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.ByteBuffer;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Addresses of direct buffers: each names the byte the buffer holds at that index. */
class NativeMemoryTest {
    private static final int CAPACITY = 16;

    /** A direct buffer whose byte i is i + 1, with position and limit away from 0 and the capacity. */
    private static ByteBuffer numbered() {
        ByteBuffer buffer = ByteBuffer.allocateDirect(CAPACITY);
        for (int i = 0; i < CAPACITY; i++) {
            buffer.put(i, (byte) (i + 1));
        }
        return buffer.position(5).limit(9);
    }

    private static byte byteAt(long address) {
        byte[] one = new byte[1];
        NativeMemory.copyOut(address, one, 0, 1);
        return one[0];
    }

    @ParameterizedTest(name = "element {0}")
    @ValueSource(ints = {0, 1, 4, 5, 9, CAPACITY - 1})
    void addressOfAnElementNamesItsByte(int index) {
        assertEquals((byte) (index + 1), byteAt(NativeMemory.addressOf(numbered(), index)));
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
