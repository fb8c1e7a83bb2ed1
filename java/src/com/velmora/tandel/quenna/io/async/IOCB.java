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

import java.nio.ByteBuffer;
import java.util.Objects;

/**
 * An I/O control block in native memory: a request for {@link AsyncLibrary#aio_multiIO3}, or a
 * completion record whose address goes into the array given to {@link AsyncLibrary#aio_getioev3}.
 *
 * <p>Six signed 64-bit fields followed by {@link #capacity()} buffer descriptors (address, length),
 * in native byte order. The block is zeroed when allocated and freed by {@link #close()} (as
 * {@link NativeMemory} frees: from JDK 22 by the garbage collector, after the close). This
 * class holds the layout; nothing else in the host computes an offset into the block.
 */
public final class IOCB implements AutoCloseable {
    /** Offset of {@code pIOChan}, the channel handle. */
    public static final int PIOCHAN_OFFSET = 0;
    /** Offset of {@code callId}, the host's identifier of the request. */
    public static final int CALL_ID_OFFSET = 8;
    /** Offset of {@code errorCode}: 0, 107 or an {@code errno}. */
    public static final int ERROR_CODE_OFFSET = 16;
    /** Offset of {@code bytes}, the number of bytes moved. */
    public static final int BYTES_OFFSET = 24;
    /** Offset of {@code jitBufferUsed}: 1 when a completion's data lie in this record's first buffer. */
    public static final int JIT_BUFFER_USED_OFFSET = 32;
    /** Offset of {@code completed}: set to 1 when a completion is written, never cleared by the library. */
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
    /** The block; null once closed. */
    private ByteBuffer block;
    private final long address;

    /**
     * Allocates a zeroed block with room for {@code capacity} buffer descriptors.
     *
     * @param capacity number of buffer descriptors; 0 for a completion record that takes no
     *     just-in-time read
     * @throws IllegalArgumentException when {@code capacity} is negative
     */
    public IOCB(int capacity) {
        if (capacity < 0) {
            throw new IllegalArgumentException("capacity " + capacity);
        }
        long size = sizeFor(capacity);
        if (size > Integer.MAX_VALUE) {
            throw new IllegalArgumentException("capacity " + capacity + " needs more than 2 GiB");
        }
        this.capacity = capacity;
        this.block = NativeMemory.allocate((int) size);
        this.address = NativeMemory.addressOf(block);
    }

    /**
     * Size of a block.
     *
     * @param buffers number of buffer descriptors
     * @return its size in bytes
     */
    public static long sizeFor(int buffers) {
        return BUFFERS_OFFSET + (long) buffers * BUFFER_DESCRIPTOR_SIZE;
    }

    /**
     * Offset of a buffer descriptor's address from the start of the block.
     *
     * @param k index of the descriptor
     * @return the byte offset
     */
    public static long bufferAddressOffset(int k) {
        return BUFFERS_OFFSET + (long) k * BUFFER_DESCRIPTOR_SIZE + BUFFER_ADDRESS_OFFSET;
    }

    /**
     * Offset of a buffer descriptor's length from the start of the block.
     *
     * @param k index of the descriptor
     * @return the byte offset
     */
    public static long bufferLengthOffset(int k) {
        return BUFFERS_OFFSET + (long) k * BUFFER_DESCRIPTOR_SIZE + BUFFER_LENGTH_OFFSET;
    }

    /**
     * The native address, as {@link AsyncLibrary#aio_multiIO3} and the record array of
     * {@link AsyncLibrary#aio_getioev3} take it.
     *
     * @return the address of the block
     * @throws IllegalStateException when the block is closed
     */
    public long address() {
        live();
        return address;
    }

    /**
     * Number of buffer descriptors the block holds.
     *
     * @return the capacity given at allocation
     */
    public int capacity() {
        return capacity;
    }

    /**
     * Reads {@code pIOChan}: the channel handle: set in a request, written by the library in a completion.
     *
     * @return the field's value
     */
    public long getPIOChan() {
        return get(PIOCHAN_OFFSET);
    }

    /**
     * Writes {@code pIOChan}.
     *
     * @param channel the new value
     */
    public void setPIOChan(long channel) {
        put(PIOCHAN_OFFSET, channel);
    }

    /**
     * Reads {@code callId}: the host's identifier of the request, returned unchanged with its completion.
     *
     * @return the field's value
     */
    public long getCallId() {
        return get(CALL_ID_OFFSET);
    }

    /**
     * Writes {@code callId}.
     *
     * @param callId the new value
     */
    public void setCallId(long callId) {
        put(CALL_ID_OFFSET, callId);
    }

    /**
     * Reads {@code errorCode}: the outcome: 0 no error, 107 nothing moved (end of stream) or a hang-up, else the {@code errno}.
     *
     * @return the field's value
     */
    public long getErrorCode() {
        return get(ERROR_CODE_OFFSET);
    }

    /**
     * Writes {@code errorCode}.
     *
     * @param errorCode the new value
     */
    public void setErrorCode(long errorCode) {
        put(ERROR_CODE_OFFSET, errorCode);
    }

    /**
     * Reads {@code bytes}: the number of bytes moved; 0 whenever {@code errorCode} is not 0.
     *
     * @return the field's value
     */
    public long getBytes() {
        return get(BYTES_OFFSET);
    }

    /**
     * Writes {@code bytes}.
     *
     * @param bytes the new value
     */
    public void setBytes(long bytes) {
        put(BYTES_OFFSET, bytes);
    }

    /**
     * Reads {@code jitBufferUsed}: 1 when a completion's data lie in this record's first buffer, else 0.
     *
     * @return the field's value
     */
    public long getJitBufferUsed() {
        return get(JIT_BUFFER_USED_OFFSET);
    }

    /**
     * Writes {@code jitBufferUsed}.
     *
     * @param used the new value
     */
    public void setJitBufferUsed(long used) {
        put(JIT_BUFFER_USED_OFFSET, used);
    }

    /**
     * Reads {@code completed}: 1 once the library has written a completion here; the library never resets it.
     *
     * @return the field's value
     */
    public long getCompleted() {
        return get(COMPLETED_OFFSET);
    }

    /**
     * Writes {@code completed}.
     *
     * @param completed the new value
     */
    public void setCompleted(long completed) {
        put(COMPLETED_OFFSET, completed);
    }

    /**
     * Reads the address of buffer descriptor {@code k}; 0 after a just-in-time read was queued.
     *
     * @param k index of the descriptor, below {@link #capacity()}
     * @return the address
     * @throws IndexOutOfBoundsException when {@code k} is out of range
     */
    public long getBufferAddress(int k) {
        return get(bufferAddressOffset(checkBuffer(k)));
    }

    /**
     * Writes the address of buffer descriptor {@code k}.
     *
     * @param k index of the descriptor, below {@link #capacity()}
     * @param bufferAddress native address of the data, for example {@link NativeBuffer#address()}
     * @throws IndexOutOfBoundsException when {@code k} is out of range
     */
    public void setBufferAddress(int k, long bufferAddress) {
        put(bufferAddressOffset(checkBuffer(k)), bufferAddress);
    }

    /**
     * Reads the length of buffer descriptor {@code k}.
     *
     * @param k index of the descriptor, below {@link #capacity()}
     * @return the length in bytes
     * @throws IndexOutOfBoundsException when {@code k} is out of range
     */
    public long getBufferLength(int k) {
        return get(bufferLengthOffset(checkBuffer(k)));
    }

    /**
     * Writes the length of buffer descriptor {@code k}.
     *
     * @param k index of the descriptor, below {@link #capacity()}
     * @param length the length in bytes
     * @throws IndexOutOfBoundsException when {@code k} is out of range
     */
    public void setBufferLength(int k, long length) {
        put(bufferLengthOffset(checkBuffer(k)), length);
    }

    /**
     * Sets descriptor {@code k} to {@code length} bytes at {@code bufferAddress}.
     *
     * @param k index of the descriptor, below {@link #capacity()}
     * @param bufferAddress native address of the data
     * @param length the length in bytes
     * @throws IndexOutOfBoundsException when {@code k} is out of range
     */
    public void setBuffer(int k, long bufferAddress, long length) {
        setBufferAddress(k, bufferAddress);
        setBufferLength(k, length);
    }

    /** Frees the block; later use throws IllegalStateException. Closing twice is harmless. */
    @Override
    public void close() {
        if (block != null) {
            ByteBuffer closed = block;
            block = null;
            NativeMemory.free(closed);
        }
    }

    private int checkBuffer(int k) {
        return Objects.checkIndex(k, capacity);
    }

    private ByteBuffer live() {
        if (block == null) {
            throw new IllegalStateException("IOCB is closed");
        }
        return block;
    }

    /** Offsets come from the layout constants and checked indexes, so they lie inside the block. */
    private long get(long offset) {
        return live().getLong((int) offset);
    }

    private void put(long offset, long value) {
        live().putLong((int) offset, value);
    }
}
