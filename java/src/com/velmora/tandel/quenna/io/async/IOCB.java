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

import java.util.Objects;

/**
 * An I/O control block in native memory: a request for {@link AsyncLibrary#aio_multiIO3}, or a
 * completion record whose address goes into the array given to {@link AsyncLibrary#aio_getioev3}.
 *
 * <p>Six signed 64-bit fields followed by {@link #capacity()} buffer descriptors (address, length),
 * in native byte order. The block is zeroed when allocated and freed by {@link #close()}. This
 * class holds the layout; nothing else in the host computes an offset into the block.
 */
public final class IOCB implements AutoCloseable {
    public static final int PIOCHAN_OFFSET = 0;
    public static final int CALL_ID_OFFSET = 8;
    public static final int ERROR_CODE_OFFSET = 16;
    public static final int BYTES_OFFSET = 24;
    public static final int JIT_BUFFER_USED_OFFSET = 32;
    public static final int COMPLETED_OFFSET = 40;
    /** Start of the buffer descriptors, which is also the size of the header. */
    public static final int BUFFERS_OFFSET = 48;
    /** Size of one buffer descriptor. */
    public static final int BUFFER_DESCRIPTOR_SIZE = 16;
    /** Offset of the address within a buffer descriptor. */
    public static final int BUFFER_ADDRESS_OFFSET = 0;
    /** Offset of the length within a buffer descriptor. */
    public static final int BUFFER_LENGTH_OFFSET = 8;

    /** errorCode of a transfer that moved nothing (end of stream) or of a hang-up. */
    public static final long ERROR_NOTHING_MOVED = 107;

    private final int capacity;
    private long address;

    /** Allocates a zeroed block with room for {@code capacity} buffer descriptors. */
    public IOCB(int capacity) {
        if (capacity < 0) {
            throw new IllegalArgumentException("capacity " + capacity);
        }
        this.capacity = capacity;
        this.address = NativeMemory.allocateZeroed(sizeFor(capacity));
    }

    /** Bytes of a block with {@code buffers} descriptors. */
    public static long sizeFor(int buffers) {
        return BUFFERS_OFFSET + (long) buffers * BUFFER_DESCRIPTOR_SIZE;
    }

    public static long bufferAddressOffset(int k) {
        return BUFFERS_OFFSET + (long) k * BUFFER_DESCRIPTOR_SIZE + BUFFER_ADDRESS_OFFSET;
    }

    public static long bufferLengthOffset(int k) {
        return BUFFERS_OFFSET + (long) k * BUFFER_DESCRIPTOR_SIZE + BUFFER_LENGTH_OFFSET;
    }

    /** The native address, as the library takes it. */
    public long address() {
        return live();
    }

    /** Number of buffer descriptors the block holds. */
    public int capacity() {
        return capacity;
    }

    public long getPIOChan() {
        return get(PIOCHAN_OFFSET);
    }

    public void setPIOChan(long channel) {
        put(PIOCHAN_OFFSET, channel);
    }

    public long getCallId() {
        return get(CALL_ID_OFFSET);
    }

    public void setCallId(long callId) {
        put(CALL_ID_OFFSET, callId);
    }

    public long getErrorCode() {
        return get(ERROR_CODE_OFFSET);
    }

    public void setErrorCode(long errorCode) {
        put(ERROR_CODE_OFFSET, errorCode);
    }

    public long getBytes() {
        return get(BYTES_OFFSET);
    }

    public void setBytes(long bytes) {
        put(BYTES_OFFSET, bytes);
    }

    public long getJitBufferUsed() {
        return get(JIT_BUFFER_USED_OFFSET);
    }

    public void setJitBufferUsed(long used) {
        put(JIT_BUFFER_USED_OFFSET, used);
    }

    public long getCompleted() {
        return get(COMPLETED_OFFSET);
    }

    public void setCompleted(long completed) {
        put(COMPLETED_OFFSET, completed);
    }

    public long getBufferAddress(int k) {
        return get(bufferAddressOffset(checkBuffer(k)));
    }

    public void setBufferAddress(int k, long bufferAddress) {
        put(bufferAddressOffset(checkBuffer(k)), bufferAddress);
    }

    public long getBufferLength(int k) {
        return get(bufferLengthOffset(checkBuffer(k)));
    }

    public void setBufferLength(int k, long length) {
        put(bufferLengthOffset(checkBuffer(k)), length);
    }

    /** Sets descriptor {@code k} to {@code length} bytes at {@code bufferAddress}. */
    public void setBuffer(int k, long bufferAddress, long length) {
        setBufferAddress(k, bufferAddress);
        setBufferLength(k, length);
    }

    /** Frees the block; later use throws IllegalStateException. Closing twice is harmless. */
    @Override
    public void close() {
        if (address != 0) {
            NativeMemory.free(address);
            address = 0;
        }
    }

    private int checkBuffer(int k) {
        return Objects.checkIndex(k, capacity);
    }

    private long live() {
        if (address == 0) {
            throw new IllegalStateException("IOCB is closed");
        }
        return address;
    }

    private long get(long offset) {
        return NativeMemory.getLong(live() + offset);
    }

    private void put(long offset, long value) {
        NativeMemory.putLong(live() + offset, value);
    }
}
