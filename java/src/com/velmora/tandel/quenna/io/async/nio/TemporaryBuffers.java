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

import java.nio.ByteBuffer;

/**
 * The JDK's temporary direct buffers, through which its own channels copy heap buffers: a cache per
 * carrier thread, emptied when the thread ends. Called directly, as the build compiles this class
 * with the export of {@code sun.nio.ch}; call nothing here unless {@link #EXPORTED}.
 */
final class TemporaryBuffers {
    static final boolean EXPORTED = Object.class.getModule().isExported("sun.nio.ch",
            TemporaryBuffers.class.getModule());

    private TemporaryBuffers() {
    }

    /** A buffer of the carrier's cache with at least {@code bytes}, its limit at {@code bytes}; now the caller's. */
    static ByteBuffer take(int bytes) {
        return sun.nio.ch.Util.getTemporaryDirectBuffer(bytes);
    }

    /** Returns a buffer {@link #take} gave to the current carrier's cache. */
    static void giveBack(ByteBuffer buffer) {
        sun.nio.ch.Util.releaseTemporaryDirectBuffer(buffer);
    }
}
