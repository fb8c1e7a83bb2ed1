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
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import com.velmora.tandel.quenna.io.async.NativeMemory;
import java.nio.ByteBuffer;

/**
 * What a thread uses for one call into the library: the IOCB that describes the request, and the
 * direct memory through which heap buffers' bytes (and those of memory whose owner may free it) move,
 * as the JDK copies heap buffers through a temporary buffer only during the system call. Nothing
 * waits in either: the library copies a queued request's descriptors, a read that has to wait is
 * queued into the completion record that receives it, and a write by its first byte alone, from a
 * one-byte buffer the thread hands to the request (see the socket channel). So their cost is per
 * thread, not per connection, however many requests are pending.
 *
 * <p>Everything here is made by {@link #reserve}, before the channel's lock is taken: like any direct
 * memory, a new buffer may wait for the collector. The staging buffer holds what the call may stage,
 * in powers of two from {@link #SMALLEST}, at most {@link #LARGEST}; a transfer with more heap bytes
 * than that moves at most {@link #LARGEST} of them. A read copies out only the bytes the system call
 * returned, so what the buffer held from earlier use never reaches a caller.
 *
 * <p>Where the JVM exports {@code sun.nio.ch} to this module (always from JDK 22), the staging
 * buffer is one of the JDK's own temporary buffers, taken for the call and given back by
 * {@link #giveBack}: they are kept per carrier thread, so that a virtual thread uses its carrier's
 * and holds none while it waits, and they are freed when their thread ends. Without the export (JDK
 * 17 to 21), each thread keeps one buffer of its own, grown to the largest need it has met, which
 * goes with the thread to the collector. The IOCB and the spare byte are always the thread's own.
 */
final class ThreadStaging {
    static final int SMALLEST = 4096;
    static final int LARGEST = 1 << 20;
    /** Whether staging buffers are the JDK's temporary buffers of the carrier thread. */
    static final boolean CARRIER_BUFFERS = TemporaryBuffers.EXPORTED;
    private static final ThreadLocal<Memory> KEPT = ThreadLocal.withInitial(Memory::new);

    /** A thread's IOCB, staging buffer and spare byte; only its thread uses them. */
    static final class Memory {
        /** Null while the thread holds no staging buffer. */
        ByteBuffer buffer;
        long address;
        private IOCB iocb;
        private NativeBuffer spareByte;

        /** The bytes the staging buffer may take in this call. */
        int capacity() {
            return buffer == null ? 0 : buffer.limit();
        }

        /**
         * The thread's IOCB, with room for at least {@code descriptors} buffer descriptors; made
         * here only when the request has more buffers than {@link #reserve} was told of.
         */
        IOCB iocb(int descriptors) {
            if (iocb == null || iocb.capacity() < descriptors) {
                IOCB old = iocb;
                iocb = new IOCB(Math.max(descriptors, old == null ? 1 : old.capacity() * 2));
                if (old != null) {
                    old.close();
                }
            }
            return iocb;
        }

        /**
         * The staging buffer, now the caller's until it hands it to {@link #giveBackSurrendered}; the
         * next {@link #reserve} makes another.
         */
        ByteBuffer surrender() {
            ByteBuffer taken = buffer;
            buffer = null;
            address = 0;
            return taken;
        }

        /** The spare byte, now the caller's to close; the next {@link #reserve} makes another. */
        NativeBuffer takeSpareByte() {
            NativeBuffer taken = spareByte;
            spareByte = null;
            return taken;
        }

        private void stage(int wanted) {
            if (CARRIER_BUFFERS) {
                if (wanted > 0) {
                    use(TemporaryBuffers.take(capacityFor(wanted)));
                }
            } else if (wanted > capacity()) {
                use(ByteBuffer.allocateDirect(capacityFor(wanted)));
            }
        }

        private void use(ByteBuffer staging) {
            buffer = staging;
            address = NativeMemory.addressOf(staging);
        }

        private void giveBack() {
            if (CARRIER_BUFFERS && buffer != null) {
                ByteBuffer given = buffer;
                buffer = null;
                address = 0;
                TemporaryBuffers.giveBack(given);
            }
        }
    }

    private ThreadStaging() {
    }

    /**
     * This thread's memory for one call: its staging buffer holding at least {@code bytes} (at most
     * {@link #LARGEST}), its IOCB room for {@code descriptors}, and a spare byte. Given back by
     * {@link #giveBack} once the call is over, before anything else on this thread reserves.
     */
    static Memory reserve(long bytes, int descriptors) {
        Memory kept = KEPT.get();
        kept.iocb(descriptors);
        if (kept.spareByte == null) {
            kept.spareByte = new NativeBuffer(1);
        }
        kept.stage((int) Math.min(bytes, LARGEST));
        return kept;
    }

    /** Ends the call {@link #reserve} made {@code memory} for; null is no call. */
    static void giveBack(Memory memory) {
        if (memory != null) {
            memory.giveBack();
        }
    }

    /**
     * Ends the loan of a buffer {@link Memory#surrender} handed out: one of the JDK's temporary buffers
     * goes to the current thread's cache (which frees it when full), since nothing else would free
     * it; a thread's own buffer is left to the collector. Null is nothing.
     */
    static void giveBackSurrendered(ByteBuffer surrendered) {
        if (surrendered != null && CARRIER_BUFFERS) {
            TemporaryBuffers.giveBack(surrendered);
        }
    }

    /** The power of two from {@link #SMALLEST} that holds {@code bytes} (1 to {@link #LARGEST}). */
    static int capacityFor(int bytes) {
        return Math.max(SMALLEST, Integer.highestOneBit(bytes - 1) << 1);
    }
}
