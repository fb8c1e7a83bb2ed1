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
 * A data buffer in native memory for the buffer descriptors of an {@link IOCB}. Zeroed when
 * allocated; freed by {@link #close()}. The memory must outlive every request queued on it.
 */
public final class NativeBuffer implements AutoCloseable {
    private final int length;
    private long address;

    public NativeBuffer(int length) {
        if (length <= 0) {
            throw new IllegalArgumentException("length " + length);
        }
        this.length = length;
        this.address = NativeMemory.allocateZeroed(length);
    }

    public long address() {
        return live();
    }

    /** Address of the byte at {@code offset}; {@code offset} may equal the length (an empty tail). */
    public long address(int offset) {
        Objects.checkFromIndexSize(offset, 0, length);
        return live() + offset;
    }

    public int length() {
        return length;
    }

    /** Copies {@code count} bytes of {@code source} from {@code from} to this buffer at {@code offset}. */
    public void put(int offset, byte[] source, int from, int count) {
        Objects.checkFromIndexSize(offset, count, length);
        Objects.checkFromIndexSize(from, count, source.length);
        NativeMemory.copyIn(source, from, live() + offset, count);
    }

    /** Copies {@code count} bytes at {@code offset} of this buffer into {@code target} from {@code to}. */
    public void get(int offset, byte[] target, int to, int count) {
        Objects.checkFromIndexSize(offset, count, length);
        Objects.checkFromIndexSize(to, count, target.length);
        NativeMemory.copyOut(live() + offset, target, to, count);
    }

    @Override
    public void close() {
        if (address != 0) {
            NativeMemory.free(address);
            address = 0;
        }
    }

    private long live() {
        if (address == 0) {
            throw new IllegalStateException("buffer is closed");
        }
        return address;
    }
}
