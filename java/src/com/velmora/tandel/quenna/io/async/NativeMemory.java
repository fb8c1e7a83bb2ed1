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
package com.velmora.tandel.quenna.io.async;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Field;
import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Native memory for the host classes of this package: blocks that are direct buffers in native byte
 * order, zeroed when allocated, and the native addresses of direct buffers.
 *
 * <p>Before JDK 22 a block is released by {@link #free} at once, through the cleaner of
 * {@code sun.misc.Unsafe}, which those JDKs neither warn about nor restrict. From JDK 22, where that
 * cleaner warns or is refused, the garbage collector releases a freed block once nothing refers to
 * it. Like every direct buffer, a block counts towards {@code -XX:MaxDirectMemorySize}. Addresses come
 * from the JDK's own buffer interface where {@code sun.nio.ch} is exported (as on JDK 22 and later the
 * library needs anyway), else from {@code sun.misc.Unsafe} before JDK 22 and from the foreign memory
 * API after.
 *
 * <p>{@code sun.misc.Unsafe} is called directly: by reflection or method handles its first calls cost
 * tens of milliseconds on JDK 17, on the way to a program's first connection. The build compiles with
 * {@code -XDignore.symbol.file}, so javac does not warn about it. The foreign API, which javac on
 * JDK 17 does not know, is reached by a method handle, and its linker is not used at all: making its
 * first downcall handle takes longer than the rest of a first connection, so blocks are not allocated
 * by the C library.
 */
public final class NativeMemory {
    /** The first JDK whose foreign memory API is final. */
    static final int FOREIGN_SINCE = 22;
    static final boolean FOREIGN = Runtime.version().feature() >= FOREIGN_SINCE;

    private NativeMemory() {
    }

    /** A zeroed block of {@code size} bytes in native byte order, so nothing of earlier use reaches the library. */
    static ByteBuffer allocate(int size) {
        return ByteBuffer.allocateDirect(size).order(ByteOrder.nativeOrder());
    }

    /** Releases a block, which must not be used afterwards: at once before JDK 22, else by the collector. */
    static void free(ByteBuffer block) {
        if (!FOREIGN) {
            Unsafe.clean(block);
        }
    }

    /**
     * Native address of the first byte of a direct buffer (not of its position), for a buffer
     * descriptor of an {@link IOCB}. The buffer must stay reachable while a request uses it.
     *
     * @param direct a direct buffer
     * @return the address of its element 0
     * @throws IllegalArgumentException when the buffer is not direct
     */
    public static long addressOf(ByteBuffer direct) {
        if (!direct.isDirect()) {
            throw new IllegalArgumentException("not a direct buffer");
        }
        if (JdkInternals.EXPORTED) {
            try {
                return JdkInternals.address(direct);
            } catch (UnsupportedOperationException sharedArena) {
                // the JDK's interface refuses a buffer of a shared arena; its segment knows the address
            }
        }
        return FOREIGN ? Foreign.addressOf(direct) : Unsafe.addressOf(direct);
    }

    /**
     * Native address of element {@code index} of a direct buffer, whatever its position and limit, for
     * a buffer descriptor of an {@link IOCB} that starts inside the buffer. The buffer must stay
     * reachable while a request uses it.
     *
     * @param direct a direct buffer
     * @param index an element of the buffer: at least 0 and less than its capacity
     * @return the address of that element
     * @throws IllegalArgumentException when the buffer is not direct
     * @throws IndexOutOfBoundsException when the buffer has no element {@code index}
     */
    public static long addressOf(ByteBuffer direct, int index) {
        long first = addressOf(direct);
        if (index < 0 || index >= direct.capacity()) {
            throw new IndexOutOfBoundsException("index " + index + " is outside a buffer of capacity "
                    + direct.capacity());
        }
        return first + index;
    }

    /** Before JDK 22. Loaded only there. */
    static final class Unsafe {
        private static final sun.misc.Unsafe UNSAFE = obtain();
        private static final long BUFFER_ADDRESS = fieldOffset(declaredField(Buffer.class, "address"));

        private Unsafe() {
        }

        private static sun.misc.Unsafe obtain() {
            try {
                Field field = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
                field.setAccessible(true);
                return (sun.misc.Unsafe) field.get(null);
            } catch (ReflectiveOperationException e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        private static Field declaredField(Class<?> type, String name) {
            try {
                return type.getDeclaredField(name);
            } catch (NoSuchFieldException e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        static void clean(ByteBuffer block) {
            UNSAFE.invokeCleaner(block);
        }

        static long addressOf(Buffer direct) {
            return UNSAFE.getLong(direct, BUFFER_ADDRESS);
        }

        /** The int at {@code offset} of {@code holder}, a field whose offset {@link #fieldOffset} gave. */
        static int getInt(Object holder, long offset) {
            return UNSAFE.getInt(holder, offset);
        }

        static Object getObject(Object holder, long offset) {
            return UNSAFE.getObject(holder, offset);
        }

        static long fieldOffset(Field field) {
            return UNSAFE.objectFieldOffset(field);
        }
    }

    /** From JDK 22: a buffer's segment and its address. Loaded only there. */
    static final class Foreign {
        /** (Buffer) long: the address of the buffer's segment, which starts at the buffer's position. */
        private static final MethodHandle SEGMENT_ADDRESS;

        static {
            try {
                Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
                MethodHandles.Lookup lookup = MethodHandles.lookup();
                SEGMENT_ADDRESS = MethodHandles.filterReturnValue(
                        lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class)),
                        lookup.findVirtual(segment, "address", MethodType.methodType(long.class)));
            } catch (ReflectiveOperationException e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        private Foreign() {
        }

        static long addressOf(Buffer direct) {
            try {
                return (long) SEGMENT_ADDRESS.invokeExact(direct) - direct.position();
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        /** A handle's Throwable as what it is: this one throws only unchecked ones. */
        @SuppressWarnings("unchecked")
        private static <T extends Throwable> RuntimeException unchecked(Throwable e) throws T {
            throw (T) e;
        }
    }
}
