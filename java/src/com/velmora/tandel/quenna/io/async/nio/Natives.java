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

import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.NativeMemory;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

/**
 * The process-wide native library as the provider uses it: loaded as the provider is made,
 * initialised once on first use, and never shut down (channels of any group may exist until the
 * process ends).
 */
final class Natives {
    /** What the library throws when someone else in this process initialised it first. */
    private static final String ALREADY_INITIALISED = "Library already initialized!";
    /** errorCode of a transfer that moved nothing or of a hang-up report. */
    static final long NOTHING_MOVED = 107;
    static final int BROKEN_PIPE = 32;

    private static volatile boolean ready;

    private Natives() {
    }

    /**
     * Loads the library on a thread of its own, so that it is loaded, or nearly, by the time the first
     * port needs it: extracting and loading it takes milliseconds that the caller spends meanwhile on
     * the classes of its first channel. Initialising it is left to {@link #ensureReady} on the thread
     * that first needs it, as before a host's own {@code aio_init} may run. A failure here is met
     * again, and thrown, there. Not a daemon, so that a JVM that ends at once waits for the extracted
     * copy to be removed.
     */
    static void prepareAhead() {
        if (!ready) {
            BufferSessions.Ahead.start();
            new Thread(Natives::loadQuietly, "asyncio-load").start();
        }
    }

    /** The library, then the access to native memory, which the first port's records need next. */
    private static void loadQuietly() {
        try {
            AsyncLibrary.load();
            NativeMemory.addressOf(ByteBuffer.allocateDirect(1));
        } catch (RuntimeException | Error e) {
            // ensureReady on the thread that needs the library tries again and throws it there
        }
    }

    /** Loads and initialises the library once; a load under way on another thread is waited for. */
    static synchronized void ensureReady() throws IOException {
        if (ready) {
            return;
        }
        try {
            AsyncLibrary.load();
        } catch (IllegalStateException e) { // the export missing: a channel's failure is an IOException
            throw new IOException(e.getMessage(), e);
        }
        try {
            AsyncLibrary.aio_init(0, AsyncException.class);
        } catch (Throwable e) { // an AsyncException, or a plain Throwable when the library refuses the class
            if (!ALREADY_INITIALISED.equals(e.getMessage())) {
                throw new IOException("cannot initialise the native library: " + e.getMessage(), e);
            }
        }
        ready = true;
    }

    /** The system's text for {@code errno}. */
    static String errorText(int errno) {
        byte[] text = new byte[256];
        int length = AsyncLibrary.aio_getErrorString(errno, text);
        return new String(text, 0, Math.min(Math.max(length, 0), text.length), StandardCharsets.UTF_8);
    }

    /** The IOException the JDK throws for a failed transfer with this errno. */
    static IOException transferFailure(long errno) {
        return new IOException(errorText((int) errno));
    }

    /** A refusal the library threw (an AsyncException) as an IOException. */
    static IOException thrown(Throwable e) {
        return e instanceof IOException ? (IOException) e : new IOException(e.getMessage(), e);
    }
}
