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
 * A data buffer in native memory for the buffer descriptors of an {@link IOCB}. Zeroed when
 * allocated; freed by {@link #close()} (as {@link NativeMemory} frees: from JDK 22 by the garbage
 * collector, after the close). The memory must outlive every request queued on it.
 */
public final class NativeBuffer implements AutoCloseable {
    private final int length;
    /** The memory; null once closed. */
    private ByteBuffer block;
    private final long address;

    /**
     * Allocates a zeroed buffer.
     *
     * @param length its size in bytes
     * @throws IllegalArgumentException when {@code length} is not positive
     */
    public NativeBuffer(int length) {
        if (length <= 0) {
            throw new IllegalArgumentException("length " + length);
        }
        this.length = length;
        this.block = NativeMemory.allocate(length);
        this.address = NativeMemory.addressOf(block);
    }

    /**
     * The native address of the first byte, for a buffer descriptor of an {@link IOCB}.
     *
     * @return the address
     * @throws IllegalStateException when the buffer is closed
     */
    public long address() {
        live();
        return address;
    }

    /**
     * The native address of the byte at {@code offset}.
     *
     * @param offset from 0 to the length; the length itself gives the address just past the end
     * @return the address
     * @throws IndexOutOfBoundsException when {@code offset} is out of range
     * @throws IllegalStateException when the buffer is closed
     */
    public long address(int offset) {
        Objects.checkFromIndexSize(offset, 0, length);
        live();
        return address + offset;
    }

    /**
     * The size given at allocation.
     *
     * @return the length in bytes
     */
    public int length() {
        return length;
    }

    /**
     * Copies bytes from a Java array into this buffer.
     *
     * @param offset where in this buffer the bytes go
     * @param source the array to copy from
     * @param from index of the first byte in {@code source}
     * @param count number of bytes
     * @throws IndexOutOfBoundsException when a range falls outside the buffer or the array
     * @throws IllegalStateException when the buffer is closed
     */
    public void put(int offset, byte[] source, int from, int count) {
        Objects.checkFromIndexSize(offset, count, length);
        Objects.checkFromIndexSize(from, count, source.length);
        live().put(offset, source, from, count);
    }

    /**
     * Copies bytes from this buffer into a Java array.
     *
     * @param offset where in this buffer the bytes start
     * @param target the array to copy into
     * @param to index in {@code target} of the first byte
     * @param count number of bytes
     * @throws IndexOutOfBoundsException when a range falls outside the buffer or the array
     * @throws IllegalStateException when the buffer is closed
     */
    public void get(int offset, byte[] target, int to, int count) {
        Objects.checkFromIndexSize(offset, count, length);
        Objects.checkFromIndexSize(to, count, target.length);
        live().get(offset, target, to, count);
    }

    /** Frees the memory; later use throws IllegalStateException. Closing twice is harmless. */
    @Override
    public void close() {
        if (block != null) {
            ByteBuffer closed = block;
            block = null;
            NativeMemory.free(closed);
        }
    }

    private ByteBuffer live() {
        if (block == null) {
            throw new IllegalStateException("buffer is closed");
        }
        return block;
    }
}
