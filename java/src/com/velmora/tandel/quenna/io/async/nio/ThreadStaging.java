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

import com.velmora.tandel.quenna.io.async.NativeMemory;
import java.nio.ByteBuffer;

/**
 * The direct memory through which a thread moves heap buffers' bytes (and those of memory whose owner
 * may free it) for one call into the library, as the JDK copies heap buffers through a temporary
 * buffer of the thread only during the system call. Nothing waits in it: a read that has to wait is
 * queued into the completion record that receives it, a write by its first byte alone (see the
 * socket channel). So its cost is per thread, not per connection, however many requests are pending.
 *
 * <p>Each thread keeps one buffer, grown in powers of two from {@link #SMALLEST} to the largest need
 * it has met, at most {@link #LARGEST}; a transfer with more heap bytes than that moves at most
 * {@link #LARGEST} of them. A read copies out only the bytes the system call returned, so what the
 * buffer held from earlier use never reaches a caller.
 */
final class ThreadStaging {
    static final int SMALLEST = 4096;
    static final int LARGEST = 1 << 20;
    private static final ThreadLocal<Memory> KEPT = new ThreadLocal<>();

    /** A thread's staging buffer with its native address. */
    static final class Memory {
        final ByteBuffer buffer;
        final long address;

        private Memory(int capacity) {
            buffer = ByteBuffer.allocateDirect(capacity);
            address = NativeMemory.addressOf(buffer);
        }

        int capacity() {
            return buffer.capacity();
        }
    }

    private ThreadStaging() {
    }

    /**
     * This thread's buffer, holding at least {@code bytes} (at most {@link #LARGEST}); null when
     * {@code bytes} is 0 and the thread has none yet. Called before the channel's lock is taken: a new
     * buffer may wait for the collector to free direct memory.
     */
    static Memory reserve(long bytes) {
        Memory kept = KEPT.get();
        int wanted = (int) Math.min(bytes, LARGEST);
        if (wanted == 0 || kept != null && kept.capacity() >= wanted) {
            return kept;
        }
        Memory grown = new Memory(capacityFor(wanted));
        KEPT.set(grown);
        return grown;
    }

    /** The power of two from {@link #SMALLEST} that holds {@code bytes} (1 to {@link #LARGEST}). */
    static int capacityFor(int bytes) {
        return Math.max(SMALLEST, Integer.highestOneBit(bytes - 1) << 1);
    }
}
