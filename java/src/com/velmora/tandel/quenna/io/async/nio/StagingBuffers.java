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
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The direct memory that stages heap buffers' bytes for the library, shared by every channel: a
 * closing channel gives its buffers back for the next one. A server that accepts many short
 * connections would otherwise allocate and zero two direct buffers for each, and leave them for the
 * collector to free, while the C heap grows meanwhile.
 *
 * <p>Sizes are powers of two from {@link #SMALLEST} to {@link #LARGEST}; a few of each size are kept.
 * A buffer's bytes from earlier use never leave it: a write stages exactly what it sends, a read
 * copies out exactly what it received.
 */
final class StagingBuffers {
    static final int SMALLEST = 4096;
    static final int LARGEST = 64 * 1024;
    /** Enough for a burst of reconnects; at most 124 KiB of each of the five sizes times this. */
    static final int KEPT_PER_SIZE = 64;
    private static final int SIZES = Integer.numberOfTrailingZeros(LARGEST / SMALLEST) + 1;
    private static final Kept[] KEPT = new Kept[SIZES];

    static {
        for (int i = 0; i < SIZES; i++) {
            KEPT[i] = new Kept();
        }
    }

    /** The buffers kept of one size, and how many. */
    private static final class Kept {
        final Queue<ByteBuffer> buffers = new ConcurrentLinkedQueue<>();
        final AtomicInteger count = new AtomicInteger();
    }

    private StagingBuffers() {
    }

    /** A buffer of at least {@code bytes} (1 to {@link #LARGEST}), cleared. */
    static ByteBuffer take(int bytes) {
        int size = sizeIndex(bytes);
        ByteBuffer buffer = KEPT[size].buffers.poll();
        if (buffer == null) {
            return ByteBuffer.allocateDirect(SMALLEST << size);
        }
        KEPT[size].count.decrementAndGet();
        return buffer.clear();
    }

    /** Gives back a buffer of {@link #take} that no request of the library uses any more. */
    static void give(ByteBuffer staging) {
        Kept kept = KEPT[sizeIndex(staging.capacity())];
        if (kept.count.incrementAndGet() <= KEPT_PER_SIZE) {
            kept.buffers.offer(staging);
        } else {
            kept.count.decrementAndGet(); // enough kept: this one is the collector's
        }
    }

    private static int sizeIndex(int bytes) {
        int rounded = Math.max(SMALLEST, Integer.highestOneBit(bytes - 1) << 1);
        return Integer.numberOfTrailingZeros(rounded / SMALLEST);
    }
}
