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
import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.util.Optional;

/**
 * Raw native memory for the host classes of this package. From JDK 22 it goes through the foreign
 * memory API (reached by method handles, so that the classes still build and run on JDK 17), which
 * needs {@code --enable-native-access}; before, through {@code sun.misc.Unsafe}, which those JDKs
 * neither warn about nor restrict.
 */
public final class NativeMemory {
    /** The first JDK whose foreign memory API is final. */
    static final int FOREIGN_SINCE = 22;
    static final boolean FOREIGN = Runtime.version().feature() >= FOREIGN_SINCE;

    private NativeMemory() {
    }

    /** Allocates {@code size} bytes set to zero, so nothing of earlier use reaches the library. */
    static long allocateZeroed(long size) {
        return FOREIGN ? Foreign.allocateZeroed(size) : Unsafe.allocateZeroed(size);
    }

    static void free(long address) {
        if (FOREIGN) {
            Foreign.free(address);
        } else {
            Unsafe.UNSAFE.freeMemory(address);
        }
    }

    static long getLong(long address) {
        return FOREIGN ? Foreign.getLong(address) : Unsafe.UNSAFE.getLong(address);
    }

    static void putLong(long address, long value) {
        if (FOREIGN) {
            Foreign.putLong(address, value);
        } else {
            Unsafe.UNSAFE.putLong(address, value);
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
        return FOREIGN ? Foreign.addressOf(direct) : Unsafe.UNSAFE.getLong(direct, Unsafe.BUFFER_ADDRESS);
    }

    /** Copies {@code count} bytes of {@code source} from index {@code from} to {@code address}. */
    static void copyIn(byte[] source, int from, long address, int count) {
        if (FOREIGN) {
            Foreign.copyIn(source, from, address, count);
        } else {
            Unsafe.UNSAFE.copyMemory(source, Unsafe.BYTES + from, null, address, count);
        }
    }

    /** Copies {@code count} bytes at {@code address} into {@code target} from index {@code to}. */
    static void copyOut(long address, byte[] target, int to, int count) {
        if (FOREIGN) {
            Foreign.copyOut(address, target, to, count);
        } else {
            Unsafe.UNSAFE.copyMemory(null, address, target, Unsafe.BYTES + to, count);
        }
    }

    /** Before JDK 22. Loaded only there. */
    static final class Unsafe {
        static final sun.misc.Unsafe UNSAFE = obtain();
        static final long BYTES = UNSAFE.arrayBaseOffset(byte[].class);
        static final long BUFFER_ADDRESS = bufferAddressOffset();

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

        private static long bufferAddressOffset() {
            try {
                return UNSAFE.objectFieldOffset(Buffer.class.getDeclaredField("address"));
            } catch (NoSuchFieldException e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        static long allocateZeroed(long size) {
            long address = UNSAFE.allocateMemory(size);
            UNSAFE.setMemory(address, size, (byte) 0);
            return address;
        }
    }

    /**
     * From JDK 22: calloc and free of the C library by downcall, and loads, stores and copies on a
     * segment that spans the whole address space. Every handle has exact primitive types.
     */
    static final class Foreign {
        private static final MethodHandle CALLOC;
        private static final MethodHandle FREE;
        private static final MethodHandle GET_LONG;
        private static final MethodHandle PUT_LONG;
        private static final MethodHandle COPY_IN;
        private static final MethodHandle COPY_OUT;
        private static final MethodHandle BUFFER_ADDRESS;

        static {
            try {
                Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
                Class<?> layout = Class.forName("java.lang.foreign.MemoryLayout");
                Class<?> valueLayout = Class.forName("java.lang.foreign.ValueLayout");
                Class<?> ofLong = Class.forName("java.lang.foreign.ValueLayout$OfLong");
                Class<?> descriptor = Class.forName("java.lang.foreign.FunctionDescriptor");
                Class<?> linkerClass = Class.forName("java.lang.foreign.Linker");
                Class<?> option = Class.forName("java.lang.foreign.Linker$Option");
                Class<?> symbols = Class.forName("java.lang.foreign.SymbolLookup");
                Object javaLong = valueLayout.getField("JAVA_LONG").get(null);
                Object javaByte = valueLayout.getField("JAVA_BYTE").get(null);
                Object linker = linkerClass.getMethod("nativeLinker").invoke(null);
                Object libc = linkerClass.getMethod("defaultLookup").invoke(linker);
                MethodHandles.Lookup lookup = MethodHandles.lookup();  // ours: restricted methods check their caller
                MethodHandle downcall = lookup.findVirtual(linkerClass, "downcallHandle",
                        MethodType.methodType(MethodHandle.class, segment, descriptor, option.arrayType()))
                        .asFixedArity();
                Object longs = Array.newInstance(layout, 2);
                Array.set(longs, 0, javaLong);
                Array.set(longs, 1, javaLong);
                Object callocType = descriptor.getMethod("of", layout, layout.arrayType())
                        .invoke(null, javaLong, longs);
                Object oneLong = Array.newInstance(layout, 1);
                Array.set(oneLong, 0, javaLong);
                Object freeType = descriptor.getMethod("ofVoid", layout.arrayType()).invoke(null, oneLong);
                Object noOptions = Array.newInstance(option, 0);
                CALLOC = (MethodHandle) downcall.invoke(linker, symbol(symbols, libc, "calloc"), callocType, noOptions);
                FREE = (MethodHandle) downcall.invoke(linker, symbol(symbols, libc, "free"), freeType, noOptions);
                Object everything = lookup.findVirtual(segment, "reinterpret", MethodType.methodType(segment, long.class))
                        .invoke(segment.getField("NULL").get(null), Long.MAX_VALUE);
                GET_LONG = MethodHandles.insertArguments(lookup.findVirtual(segment, "get",
                        MethodType.methodType(long.class, ofLong, long.class)), 0, everything, javaLong);
                PUT_LONG = MethodHandles.insertArguments(lookup.findVirtual(segment, "set",
                        MethodType.methodType(void.class, ofLong, long.class, long.class)), 0, everything, javaLong);
                COPY_IN = MethodHandles.insertArguments(lookup.findStatic(segment, "copy", MethodType.methodType(
                        void.class, Object.class, int.class, segment, valueLayout, long.class, int.class)),
                        2, everything, javaByte);
                COPY_OUT = MethodHandles.insertArguments(lookup.findStatic(segment, "copy", MethodType.methodType(
                        void.class, segment, valueLayout, long.class, Object.class, int.class, int.class)),
                        0, everything, javaByte);
                BUFFER_ADDRESS = MethodHandles.filterReturnValue(
                        lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class)),
                        lookup.findVirtual(segment, "address", MethodType.methodType(long.class)));
            } catch (Throwable e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        private Foreign() {
        }

        /** A handle's Throwable as what it is: the handles throw only unchecked ones. */
        @SuppressWarnings("unchecked")
        private static <T extends Throwable> RuntimeException unchecked(Throwable e) throws T {
            throw (T) e;
        }

        private static Object symbol(Class<?> symbols, Object libc, String name) throws ReflectiveOperationException {
            return ((Optional<?>) symbols.getMethod("find", String.class).invoke(libc, name))
                    .orElseThrow(() -> new UnsatisfiedLinkError(name + " not found in the C library"));
        }

        static long allocateZeroed(long size) {
            long address;
            try {
                address = (long) CALLOC.invokeExact(1L, size);
            } catch (Throwable e) {
                throw unchecked(e);
            }
            if (address == 0) {
                throw new OutOfMemoryError("cannot allocate " + size + " bytes of native memory");
            }
            return address;
        }

        static void free(long address) {
            try {
                FREE.invokeExact(address);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        static long getLong(long address) {
            try {
                return (long) GET_LONG.invokeExact(address);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        static void putLong(long address, long value) {
            try {
                PUT_LONG.invokeExact(address, value);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        /** The segment of a buffer starts at its position. */
        static long addressOf(Buffer direct) {
            try {
                return (long) BUFFER_ADDRESS.invokeExact(direct) - direct.position();
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        static void copyIn(byte[] source, int from, long address, int count) {
            try {
                COPY_IN.invokeExact((Object) source, from, address, count);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        static void copyOut(long address, byte[] target, int to, int count) {
            try {
                COPY_OUT.invokeExact(address, (Object) target, to, count);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }
    }
}
