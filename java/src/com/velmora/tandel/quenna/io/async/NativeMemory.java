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
        try {
            return (long) Operations.ALLOCATE_ZEROED.invokeExact(size);
        } catch (Throwable e) {
            throw unchecked(e);
        }
    }

    static void free(long address) {
        try {
            Operations.FREE.invokeExact(address);
        } catch (Throwable e) {
            throw unchecked(e);
        }
    }

    static long getLong(long address) {
        try {
            return (long) Operations.GET_LONG.invokeExact(address);
        } catch (Throwable e) {
            throw unchecked(e);
        }
    }

    static void putLong(long address, long value) {
        try {
            Operations.PUT_LONG.invokeExact(address, value);
        } catch (Throwable e) {
            throw unchecked(e);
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
        try {
            return (long) Operations.ADDRESS_OF.invokeExact((Buffer) direct);
        } catch (Throwable e) {
            throw unchecked(e);
        }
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

    /** Copies {@code count} bytes of {@code source} from index {@code from} to {@code address}. */
    static void copyIn(byte[] source, int from, long address, int count) {
        try {
            Operations.COPY_IN.invokeExact((Object) source, from, address, count);
        } catch (Throwable e) {
            throw unchecked(e);
        }
    }

    /** Copies {@code count} bytes at {@code address} into {@code target} from index {@code to}. */
    static void copyOut(long address, byte[] target, int to, int count) {
        try {
            Operations.COPY_OUT.invokeExact(address, (Object) target, to, count);
        } catch (Throwable e) {
            throw unchecked(e);
        }
    }

    /** A handle's Throwable as what it is: the handles throw only unchecked ones. */
    @SuppressWarnings("unchecked")
    private static <T extends Throwable> RuntimeException unchecked(Throwable e) throws T {
        throw (T) e;
    }

    /**
     * The operations above as method handles of exact types, taken from the path of this JDK; only
     * that path's class is loaded. Static finals, so the compiler inlines each handle as a constant.
     */
    private static final class Operations {
        static final MethodHandle ALLOCATE_ZEROED = FOREIGN ? Foreign.ALLOCATE_ZEROED : Unsafe.ALLOCATE_ZEROED;
        static final MethodHandle FREE = FOREIGN ? Foreign.FREE : Unsafe.FREE;
        static final MethodHandle GET_LONG = FOREIGN ? Foreign.GET_LONG : Unsafe.GET_LONG;
        static final MethodHandle PUT_LONG = FOREIGN ? Foreign.PUT_LONG : Unsafe.PUT_LONG;
        static final MethodHandle ADDRESS_OF = FOREIGN ? Foreign.ADDRESS_OF : Unsafe.ADDRESS_OF;
        static final MethodHandle COPY_IN = FOREIGN ? Foreign.COPY_IN : Unsafe.COPY_IN;
        static final MethodHandle COPY_OUT = FOREIGN ? Foreign.COPY_OUT : Unsafe.COPY_OUT;

        private Operations() {
        }
    }

    /**
     * Before JDK 22. Loaded only there. Reached by method handles: naming sun.misc.Unsafe in the source
     * makes javac warn on every build, and no option of the compiler silences that warning.
     */
    static final class Unsafe {
        static final MethodHandle ALLOCATE_ZEROED;
        static final MethodHandle FREE;
        static final MethodHandle GET_LONG;
        static final MethodHandle PUT_LONG;
        static final MethodHandle ADDRESS_OF;
        static final MethodHandle COPY_IN;
        static final MethodHandle COPY_OUT;
        private static final MethodHandle ALLOCATE;
        private static final MethodHandle SET_MEMORY;
        private static final MethodHandle COPY;
        private static final MethodHandle GET_INT_AT;
        private static final MethodHandle GET_OBJECT_AT;
        private static final MethodHandle FIELD_OFFSET;
        private static final long BYTES;

        static {
            try {
                Class<?> type = Class.forName("sun.misc.Unsafe");
                Field instance = type.getDeclaredField("theUnsafe");
                instance.setAccessible(true);
                Object unsafe = instance.get(null);
                MethodHandles.Lookup lookup = MethodHandles.lookup();
                ALLOCATE = bound(lookup, type, unsafe, "allocateMemory", long.class, long.class);
                SET_MEMORY = bound(lookup, type, unsafe, "setMemory", void.class, long.class, long.class, byte.class);
                FREE = bound(lookup, type, unsafe, "freeMemory", void.class, long.class);
                GET_LONG = bound(lookup, type, unsafe, "getLong", long.class, long.class);
                PUT_LONG = bound(lookup, type, unsafe, "putLong", void.class, long.class, long.class);
                COPY = bound(lookup, type, unsafe, "copyMemory", void.class, Object.class, long.class, Object.class,
                        long.class, long.class);
                GET_INT_AT = bound(lookup, type, unsafe, "getInt", int.class, Object.class, long.class);
                GET_OBJECT_AT = bound(lookup, type, unsafe, "getObject", Object.class, Object.class, long.class);
                FIELD_OFFSET = bound(lookup, type, unsafe, "objectFieldOffset", long.class, Field.class);
                BYTES = (int) bound(lookup, type, unsafe, "arrayBaseOffset", int.class, Class.class)
                        .invokeExact((Class<?>) byte[].class);
                MethodHandle longAt = bound(lookup, type, unsafe, "getLong", long.class, Object.class, long.class);
                long addressField = fieldOffset(Buffer.class.getDeclaredField("address"));
                ADDRESS_OF = MethodHandles.insertArguments(longAt, 1, addressField)
                        .asType(MethodType.methodType(long.class, Buffer.class));
                ALLOCATE_ZEROED = lookup.findStatic(Unsafe.class, "allocateZeroed",
                        MethodType.methodType(long.class, long.class));
                COPY_IN = lookup.findStatic(Unsafe.class, "copyIn",
                        MethodType.methodType(void.class, Object.class, int.class, long.class, int.class));
                COPY_OUT = lookup.findStatic(Unsafe.class, "copyOut",
                        MethodType.methodType(void.class, long.class, Object.class, int.class, int.class));
            } catch (Throwable e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        private Unsafe() {
        }

        private static MethodHandle bound(MethodHandles.Lookup lookup, Class<?> type, Object unsafe, String name,
                Class<?> returns, Class<?>... parameters) throws ReflectiveOperationException {
            return lookup.findVirtual(type, name, MethodType.methodType(returns, parameters)).bindTo(unsafe);
        }

        private static long allocateZeroed(long size) throws Throwable {
            long address = (long) ALLOCATE.invokeExact(size);
            SET_MEMORY.invokeExact(address, size, (byte) 0);
            return address;
        }

        private static void copyIn(Object source, int from, long address, int count) throws Throwable {
            COPY.invokeExact(source, BYTES + from, (Object) null, address, (long) count);
        }

        private static void copyOut(long address, Object target, int to, int count) throws Throwable {
            COPY.invokeExact((Object) null, address, target, BYTES + to, (long) count);
        }

        /** The int at {@code offset} of {@code holder}, a field whose offset {@link #fieldOffset} gave. */
        static int getInt(Object holder, long offset) {
            try {
                return (int) GET_INT_AT.invokeExact(holder, offset);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        static Object getObject(Object holder, long offset) {
            try {
                return (Object) GET_OBJECT_AT.invokeExact(holder, offset);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }

        static long fieldOffset(Field field) {
            try {
                return (long) FIELD_OFFSET.invokeExact(field);
            } catch (Throwable e) {
                throw unchecked(e);
            }
        }
    }

    /**
     * From JDK 22: calloc and free of the C library by downcall, and loads, stores and copies on a
     * segment that spans the whole address space. Every handle has exact primitive types.
     */
    static final class Foreign {
        static final MethodHandle ALLOCATE_ZEROED;
        static final MethodHandle FREE;
        static final MethodHandle GET_LONG;
        static final MethodHandle PUT_LONG;
        static final MethodHandle ADDRESS_OF;
        static final MethodHandle COPY_IN;
        static final MethodHandle COPY_OUT;
        private static final MethodHandle CALLOC;
        private static final MethodHandle SEGMENT_ADDRESS;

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
                SEGMENT_ADDRESS = MethodHandles.filterReturnValue(
                        lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class)),
                        lookup.findVirtual(segment, "address", MethodType.methodType(long.class)));
                ALLOCATE_ZEROED = lookup.findStatic(Foreign.class, "allocateZeroed",
                        MethodType.methodType(long.class, long.class));
                ADDRESS_OF = lookup.findStatic(Foreign.class, "addressOf",
                        MethodType.methodType(long.class, Buffer.class));
            } catch (Throwable e) {
                throw new ExceptionInInitializerError(e);
            }
        }

        private Foreign() {
        }

        private static Object symbol(Class<?> symbols, Object libc, String name) throws ReflectiveOperationException {
            return ((Optional<?>) symbols.getMethod("find", String.class).invoke(libc, name))
                    .orElseThrow(() -> new UnsatisfiedLinkError(name + " not found in the C library"));
        }

        private static long allocateZeroed(long size) throws Throwable {
            long address = (long) CALLOC.invokeExact(1L, size);
            if (address == 0) {
                throw new OutOfMemoryError("cannot allocate " + size + " bytes of native memory");
            }
            return address;
        }

        /** The segment of a buffer starts at its position. */
        private static long addressOf(Buffer direct) throws Throwable {
            return (long) SEGMENT_ADDRESS.invokeExact(direct) - direct.position();
        }
    }
}
