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

import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeMemory;
import java.lang.ref.Cleaner;
import java.nio.ByteBuffer;

/**
 * What a thread uses for one call into the library and keeps for its next: the IOCB that describes
 * the request, and the direct memory through which heap buffers' bytes (and those of memory whose
 * owner may free it) move, as the JDK copies heap buffers through a temporary buffer of the thread
 * only during the system call. Nothing waits in either: the library copies a queued request's
 * descriptors, a read that has to wait is queued into the completion record that receives it, a
 * write by its first byte alone (see the socket channel). So their cost is per thread, not per
 * connection, however many requests are pending.
 *
 * <p>Each thread keeps one staging buffer, grown in powers of two from {@link #SMALLEST} to the
 * largest need it has met, at most {@link #LARGEST}; a transfer with more heap bytes than that moves
 * at most {@link #LARGEST} of them. A read copies out only the bytes the system call returned, so
 * what the buffer held from earlier use never reaches a caller. A thread's IOCB is freed once the
 * thread has gone.
 */
final class ThreadStaging {
    static final int SMALLEST = 4096;
    static final int LARGEST = 1 << 20;
    private static final ThreadLocal<Memory> KEPT = ThreadLocal.withInitial(Memory::new);
    /** Frees the IOCBs of threads that have gone; its thread starts with the first IOCB. */
    private static final Cleaner FREEING = Cleaner.create(AsyncioChannelGroup.daemon("asyncio-iocb-cleaner"));

    /** A thread's IOCB and staging buffer; only its thread uses it. */
    static final class Memory {
        /** Null until the thread stages a byte. */
        ByteBuffer buffer;
        long address;
        private final IocbHolder holder = new IocbHolder();

        int capacity() {
            return buffer == null ? 0 : buffer.capacity();
        }

        /** The thread's IOCB, with room for at least {@code descriptors} buffer descriptors. */
        IOCB iocb(int descriptors) {
            if (holder.iocb == null || holder.iocb.capacity() < descriptors) {
                holder.replace(new IOCB(Math.max(descriptors, holder.iocb == null ? 1 : holder.iocb.capacity() * 2)));
                holder.registerWith(this);
            }
            return holder.iocb;
        }
    }

    /** The IOCB a Memory owns, reachable from the cleaning action without the Memory itself. */
    private static final class IocbHolder implements Runnable {
        volatile IOCB iocb;
        private Cleaner.Cleanable cleanable;

        void replace(IOCB next) {
            IOCB old = iocb;
            iocb = next;
            if (old != null) {
                old.close();
            }
        }

        void registerWith(Memory owner) {
            if (cleanable == null) {
                cleanable = FREEING.register(owner, this);
            }
        }

        @Override
        public void run() {
            replace(null);
        }
    }

    private ThreadStaging() {
    }

    /**
     * This thread's memory, its staging buffer holding at least {@code bytes} (at most
     * {@link #LARGEST}). Called before the channel's lock is taken: a new buffer may wait for the
     * collector to free direct memory.
     */
    static Memory reserve(long bytes) {
        Memory kept = KEPT.get();
        int wanted = (int) Math.min(bytes, LARGEST);
        if (wanted > kept.capacity()) {
            kept.buffer = ByteBuffer.allocateDirect(capacityFor(wanted));
            kept.address = NativeMemory.addressOf(kept.buffer);
        }
        return kept;
    }

    /** The power of two from {@link #SMALLEST} that holds {@code bytes} (1 to {@link #LARGEST}). */
    static int capacityFor(int bytes) {
        return Math.max(SMALLEST, Integer.highestOneBit(bytes - 1) << 1);
    }
}
