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

/**
 * The native completion-port library.
 *
 * <p>Call {@link #load()} (or {@link #load(boolean)} for the traced build) once, then
 * {@link #aio_init(int, Class)} with the exception class to throw. Handles of ports and channels
 * and addresses of {@link IOCB}s are native addresses carried in a {@code long}.
 */
public final class AsyncLibrary {
    /** Release build, {@code libasyncio.so}. */
    public static final String RELEASE_LIBRARY = "asyncio";
    /** Build with the trace log "traceaio.txt", {@code libasyncio_trace.so}. */
    public static final String TRACED_LIBRARY = "asyncio_trace";

    /** Capability bit: reads whose buffer is supplied at completion time. */
    public static final int CAP_JIT_BUFFERS = 4;
    /** Capability bit: requests with more than 1024 buffers. */
    public static final int CAP_BATCH_IO = 8;

    private AsyncLibrary() {
    }

    /**
     * Loads the release build: from the directory the system property {@code asyncio.library.path}
     * names, else from {@code java.library.path}, else the copy inside this jar. The error of a
     * failure names every place it looked.
     */
    public static void load() {
        load(false);
    }

    /** Loads the traced build when {@code traced} is true, else the release build, as {@link #load()}. */
    public static void load(boolean traced) {
        NativeLoader.load(traced ? TRACED_LIBRARY : RELEASE_LIBRARY);
    }

    /** Loads the library file {@code library}, either build. */
    public static void load(java.nio.file.Path library) {
        NativeLoader.load(library);
    }

    /** Records the exception class and returns the capability set; the first argument is ignored. */
    public static native int aio_init(int unused, Class<? extends Throwable> exceptionClass);

    public static native void aio_shutdown();

    public static native long aio_newCompletionPort();

    public static native void aio_closeport2(long port);

    /** Attaches descriptor {@code fd} to {@code port}, making it non-blocking; returns the channel handle. */
    public static native long aio_prepare2(long fd, long port);

    public static native void aio_dispose(long pIOChan);

    /** Submits the request in the IOCB at {@code piocb}; true when it was queued. */
    public static native boolean aio_multiIO3(long piocb, long position, int count, boolean isRead,
            boolean forceQueue, long waitAllowed, boolean useJITBuffer);

    /** Waits on {@code port} and writes completions into the records whose addresses {@code iocbArray} holds. */
    public static native int aio_getioev3(long[] iocbArray, int count, int timeout, long port);

    /** Withdraws a queued request; 0 when one was withdrawn, 1 when none matched. */
    public static native int aio_cancel2(long pIOChan, long callId);

    public static native void aio_initIOCB();

    public static native void aio_termIOCB();

    /** Copies the system's text for {@code errno} into {@code buffer}; returns its length. */
    public static native int aio_getErrorString(int errno, byte[] buffer);
}
