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
package com.velmora.tandel.quenna.io.async.nio;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.Buffer;
import java.nio.ByteBuffer;

/**
 * The memory sessions of direct buffers that an arena owns (JDK 22 and later), held while a request
 * that uses them is queued, as the JDK's own asynchronous channels hold them: closing the arena
 * meanwhile then fails instead of freeing memory the library is still to read or fill. A buffer of
 * a confined arena cannot be used from the harvesting thread and is refused with the JDK's text.
 *
 * <p>Holding a session needs {@code --add-exports java.base/jdk.internal.access=ALL-UNNAMED}. Without
 * it, the address of memory whose owner can free it (a shared arena's) is never queued: such a buffer
 * is staged as a heap buffer is, so that a close of its arena can at worst fail the read that
 * completes after it, never let the kernel write into freed memory.
 */
final class BufferSessions {
    private static final String CONFINED = "Confined session not supported";
    /** The JDK's own test for a confined buffer, else the public one; null before JDK 22. */
    private static final MethodHandle IS_CONFINED;
    /** acquireSession and releaseSession of the JDK's buffer access; null before JDK 22 or without the export. */
    private static final MethodHandle ACQUIRE;
    private static final MethodHandle RELEASE;
    /** MemorySegment.ofBuffer(b).scope(); null unless buffers of closeable arenas must be staged. */
    private static final MethodHandle SCOPE;
    /** Scopes that no owner can close: plain direct buffers', the global arena's, automatic arenas'. */
    private static final String[] LASTING_SCOPES = {"jdk.internal.foreign.GlobalSession",
        "jdk.internal.foreign.ImplicitSession"};
    /** Whether a direct buffer may have to be staged at all, for sizing staging memory before a lock. */
    static final boolean STAGES_DIRECT;

    static {
        MethodHandle isConfined = null;
        MethodHandle acquire = null;
        MethodHandle release = null;
        if (Runtime.version().feature() >= 22) {
            MethodType test = MethodType.methodType(boolean.class, ByteBuffer.class);
            MethodType use = MethodType.methodType(void.class, ByteBuffer.class);
            try { // a package exported to unnamed modules only: this class's own lookup, not the public one
                MethodHandles.Lookup own = MethodHandles.lookup();
                Class<?> nio = Class.forName("jdk.internal.access.JavaNioAccess");
                Object access = own.findStatic(Class.forName("jdk.internal.access.SharedSecrets"),
                        "getJavaNioAccess", MethodType.methodType(nio)).invoke();
                isConfined = own.findVirtual(nio, "isThreadConfined", MethodType.methodType(boolean.class, Buffer.class))
                        .bindTo(access).asType(test);
                acquire = own.findVirtual(nio, "acquireSession", MethodType.methodType(void.class, Buffer.class))
                        .bindTo(access).asType(use);
                release = own.findVirtual(nio, "releaseSession", MethodType.methodType(void.class, Buffer.class))
                        .bindTo(access).asType(use);
            } catch (Throwable notExported) { // IllegalAccessException without the export
                isConfined = publicConfinementTest(test);
                acquire = null;
                release = null;
            }
        }
        IS_CONFINED = isConfined;
        ACQUIRE = acquire;
        RELEASE = release;
        SCOPE = isConfined != null && acquire == null ? publicScope() : null;
        STAGES_DIRECT = SCOPE != null;
    }

    /** MemorySegment.ofBuffer(b).scope(), as (ByteBuffer)Object. */
    private static MethodHandle publicScope() {
        try {
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
            Class<?> scope = Class.forName("java.lang.foreign.MemorySegment$Scope");
            MethodHandle of = lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class));
            MethodHandle scopeOf = lookup.findVirtual(segment, "scope", MethodType.methodType(scope));
            return MethodHandles.filterReturnValue(of, scopeOf)
                    .asType(MethodType.methodType(Object.class, ByteBuffer.class));
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** !MemorySegment.ofBuffer(b).isAccessibleBy(a thread that owns no arena). */
    private static MethodHandle publicConfinementTest(MethodType test) {
        try {
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
            MethodHandle of = lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class));
            MethodHandle accessibleBy = MethodHandles.insertArguments(lookup.findVirtual(segment, "isAccessibleBy",
                    MethodType.methodType(boolean.class, Thread.class)), 1, new Thread(() -> { }));
            MethodHandle not = MethodHandles.lookup().findStatic(BufferSessions.class, "not",
                    MethodType.methodType(boolean.class, boolean.class));
            return MethodHandles.filterReturnValue(MethodHandles.filterReturnValue(of, accessibleBy), not).asType(test);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private static boolean not(boolean value) {
        return !value;
    }

    private BufferSessions() {
    }

    /**
     * Runs the class initialiser, and the handles' first calls on a plain direct buffer, so that a
     * request finds their call sites linked.
     */
    static void prepare() {
        ByteBuffer plain = ByteBuffer.allocateDirect(1);
        mustStage(plain);
        if (acquire(plain)) {
            release(plain);
        }
    }

    /**
     * From JDK 22 the handles above take the foreign API's first use, some 15 ms, which would fall on
     * the first read or write. {@link #start} makes them on a daemon thread as the JDK makes the
     * provider; a request that comes sooner waits for the one initialiser. Nested, so that starting it
     * does not initialise the outer class on the calling thread.
     */
    static final class Ahead {
        private Ahead() {
        }

        static void start() {
            if (Runtime.version().feature() >= 22) {
                AsyncioChannelGroup.daemon(BufferSessions::prepare, "asyncio-buffer-sessions").start();
            }
        }
    }

    /**
     * Whether the memory of {@code direct} must be staged rather than queued: true for a buffer whose
     * owner can free it while no session of it can be held. Refuses a buffer of a confined arena.
     * Once per buffer is enough, since a buffer's arena never changes.
     *
     * @throws IllegalStateException for a buffer of a confined arena
     */
    static boolean mustStage(ByteBuffer direct) {
        refuseConfined(direct);
        return SCOPE != null && !lasting(direct);
    }

    private static boolean lasting(ByteBuffer direct) {
        String scope;
        try {
            scope = ((Object) SCOPE.invokeExact(direct)).getClass().getName();
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
        for (String lasting : LASTING_SCOPES) {
            if (scope.startsWith(lasting)) {
                return true;
            }
        }
        return false;
    }

    /** Refuses a buffer of a confined arena, which no other thread may touch, with the JDK's text. */
    private static void refuseConfined(ByteBuffer direct) {
        boolean confined;
        try {
            confined = IS_CONFINED != null && (boolean) IS_CONFINED.invokeExact(direct);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
        if (confined) {
            throw new IllegalStateException(CONFINED);
        }
    }

    /**
     * Holds the session of {@code direct} for a queued request; true when one was taken and must be
     * given back by {@link #release}.
     *
     * @throws IllegalStateException for a buffer of an arena already closed
     */
    static boolean acquire(ByteBuffer direct) {
        if (ACQUIRE == null) {
            return false;
        }
        apply(ACQUIRE, direct);
        return true;
    }

    static void release(ByteBuffer direct) {
        apply(RELEASE, direct);
    }

    /** Calls a session handle on {@code direct}; what it throws unchecked passes as is. */
    private static void apply(MethodHandle session, ByteBuffer direct) {
        try {
            session.invokeExact(direct);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
    }
}
