package com.velmora.tandel.quenna.io.async;

import java.lang.reflect.Field;
import sun.misc.Unsafe;

/** Raw native memory for the host classes of this package; the only holder of the Unsafe instance. */
final class NativeMemory {
    static final Unsafe UNSAFE = obtain();

    private NativeMemory() {
    }

    private static Unsafe obtain() {
        try {
            Field field = Unsafe.class.getDeclaredField("theUnsafe");
            field.setAccessible(true);
            return (Unsafe) field.get(null);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** Allocates {@code size} bytes set to zero, so nothing of earlier use reaches the library. */
    static long allocateZeroed(long size) {
        long address = UNSAFE.allocateMemory(size);
        UNSAFE.setMemory(address, size, (byte) 0);
        return address;
    }

    static void free(long address) {
        UNSAFE.freeMemory(address);
    }
}
