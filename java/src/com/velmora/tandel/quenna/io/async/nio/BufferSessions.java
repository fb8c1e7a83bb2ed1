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
 * <p>Holding a session needs {@code --add-exports java.base/jdk.internal.access=ALL-UNNAMED}; without
 * it, only the refusal of confined buffers is done, and closing a shared arena under a queued
 * request is the application's to avoid.
 */
final class BufferSessions {
    /** Handles on the JDK's buffer access; null before JDK 22 or without the export. */
    private static final Object ACCESS;
    private static final MethodHandle IS_CONFINED;
    private static final MethodHandle ACQUIRE;
    private static final MethodHandle RELEASE;
    /** MemorySegment.ofBuffer and isAccessibleBy, for telling confined buffers without the export. */
    private static final MethodHandle SEGMENT_OF;
    private static final MethodHandle ACCESSIBLE_BY;
    /** A thread that owns no arena: a confined segment is never accessible by it. */
    private static final Thread STRANGER = new Thread(() -> { });

    static {
        Object access = null;
        MethodHandle[] session = new MethodHandle[3];
        MethodHandle segmentOf = null;
        MethodHandle accessibleBy = null;
        if (Runtime.version().feature() >= 22) {
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            try {
                Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
                segmentOf = lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class));
                accessibleBy = lookup.findVirtual(segment, "isAccessibleBy",
                        MethodType.methodType(boolean.class, Thread.class));
            } catch (ReflectiveOperationException e) {
                throw new ExceptionInInitializerError(e);
            }
            try { // a package exported to unnamed modules only: this class's own lookup, not the public one
                MethodHandles.Lookup own = MethodHandles.lookup();
                Class<?> nio = Class.forName("jdk.internal.access.JavaNioAccess");
                access = own.findStatic(Class.forName("jdk.internal.access.SharedSecrets"), "getJavaNioAccess",
                        MethodType.methodType(nio)).invoke();
                session[0] = own.findVirtual(nio, "isThreadConfined", MethodType.methodType(boolean.class, Buffer.class));
                session[1] = own.findVirtual(nio, "acquireSession", MethodType.methodType(void.class, Buffer.class));
                session[2] = own.findVirtual(nio, "releaseSession", MethodType.methodType(void.class, Buffer.class));
            } catch (Throwable notExported) { // IllegalAccessException without the export
                access = null;
            }
        }
        ACCESS = access;
        IS_CONFINED = session[0];
        ACQUIRE = session[1];
        RELEASE = session[2];
        SEGMENT_OF = segmentOf;
        ACCESSIBLE_BY = accessibleBy;
    }

    private BufferSessions() {
    }

    /**
     * Holds the session of {@code direct} for a queued request; true when one was taken and must be
     * given back by {@link #release}.
     *
     * @throws IllegalStateException for a buffer of a confined arena, or of an arena already closed
     */
    static boolean acquire(ByteBuffer direct) {
        if (SEGMENT_OF == null) {
            return false;
        }
        try {
            if (ACCESS == null) {
                if (!(boolean) ACCESSIBLE_BY.invoke(SEGMENT_OF.invoke(direct), STRANGER)) {
                    throw new IllegalStateException("Confined session not supported");
                }
                return false;
            }
            if ((boolean) IS_CONFINED.invoke(ACCESS, direct)) {
                throw new IllegalStateException("Confined session not supported");
            }
            ACQUIRE.invoke(ACCESS, direct);
            return true;
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
    }

    static void release(ByteBuffer direct) {
        try {
            RELEASE.invoke(ACCESS, direct);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
    }
}
