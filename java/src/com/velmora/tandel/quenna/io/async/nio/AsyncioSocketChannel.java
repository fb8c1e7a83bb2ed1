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

import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.Descriptors;
import com.velmora.tandel.quenna.io.async.IOCB;
import com.velmora.tandel.quenna.io.async.NativeBuffer;
import com.velmora.tandel.quenna.io.async.NativeMemory;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.SocketOption;
import java.nio.ByteBuffer;
import java.nio.channels.AlreadyBoundException;
import java.nio.channels.AlreadyConnectedException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ConnectionPendingException;
import java.nio.channels.InterruptedByTimeoutException;
import java.nio.channels.NotYetConnectedException;
import java.nio.channels.ReadPendingException;
import java.nio.channels.SelectionKey;
import java.nio.channels.SocketChannel;
import java.nio.channels.UnresolvedAddressException;
import java.nio.channels.UnsupportedAddressTypeException;
import java.nio.channels.WritePendingException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Arrays;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/**
 * A socket channel whose reads and writes are requests on a completion port. The JDK's own
 * {@link SocketChannel} underneath is kept for connect, options, addresses, shutdown and the final
 * close; once connected, its descriptor belongs to the native library for I/O.
 *
 * <p>A request's state is guarded by its own lock (the Request object), held wherever it starts,
 * ends or is looked at, and by close for both; the channel's state (open, connected, shut down, its
 * deadlines) by {@code lock}, taken inside a request's lock where both are needed. So a request's
 * attempt and its completion hold their own direction's lock alone: a write whose transfer wakes its
 * peer, and loses the CPU to it before it returns, never holds up the completion of a read of the
 * same channel on the harvesting thread. Handlers are invoked after the locks are released. A
 * request ends exactly once: by its completion, by its withdrawal ({@code aio_cancel2} returning 0,
 * for a time-out or a cancelled Future) or by close, whichever takes the request's lock first while
 * its call id is still current.
 *
 * <p>Heap buffers (and direct memory whose owner may free it) pass through the calling thread's
 * {@link ThreadStaging} memory during the call only, given back before a handler runs. A read that has to
 * wait is queued to read into
 * the completion record that receives it; a write that has to wait queues its first byte alone, from
 * a byte of its own, and sends the rest when that byte has gone. A pending request so holds no direct
 * memory.
 */
final class AsyncioSocketChannel extends AsynchronousSocketChannel implements CompletionPort.Target {
    private static final Integer END_OF_STREAM = -1;
    private static final Long END_OF_STREAM_LONG = -1L;

    private final AsyncioChannelGroup group;
    private final CompletionPort port;
    private final SocketChannel socket;
    private final Object lock = new Object();
    private final Request reader = new Request(false);
    private final Request writer = new Request(true);
    private volatile boolean closed;
    /** The library's channel, 0 until connected and after close. */
    private long handle;
    private int slot = -1;
    private boolean inputShutdown;
    private boolean outputShutdown;
    private Connect connect;
    /** The socket waited for its connect on the group's selector, which must see it closed. */
    private boolean selectorKnowsSocket;
    /** Set once a request of this channel has had a time-out: the group's deadlines then look at it. */
    private boolean inDeadlines;

    /** A new, unconnected channel. */
    AsyncioSocketChannel(AsynchronousChannelProvider provider, AsyncioChannelGroup group) throws IOException {
        super(provider);
        this.group = group;
        this.port = group.nextPort();
        socket = SocketChannel.open();
        try {
            socket.configureBlocking(false);
            group.register(this, true);
        } catch (IOException | RuntimeException e) {
            socket.close();
            throw e;
        }
    }

    /**
     * A channel for a connection accepted by a listening channel of the same group. The JDK's channel
     * stays in blocking mode: it never reads or writes, and the library makes the descriptor
     * non-blocking as it attaches it, so that a connection costs no more system calls than that.
     */
    AsyncioSocketChannel(AsynchronousChannelProvider provider, AsyncioChannelGroup group, SocketChannel accepted)
            throws IOException {
        super(provider);
        this.group = group;
        this.port = group.nextPort();
        this.socket = accepted;
        group.register(this, false);
        try {
            synchronized (lock) {
                if (closed) { // closed by shutdownNow meanwhile
                    throw new AsynchronousCloseException();
                }
                attach();
            }
        } catch (IOException | RuntimeException e) {
            closed = true;
            group.unregister(this);
            throw e;
        }
    }

    @Override
    public void assignSlot(int slot, long sequence) {
        this.slot = slot;
        reader.sequence = sequence;
        writer.sequence = sequence;
    }

    /** The completion port the channel is given to, for life. */
    CompletionPort port() {
        return port;
    }

    /** The last sequence number either direction used, for the slot's next channel to count on from. */
    private long lastSequence() {
        return Math.max(reader.sequence, writer.sequence);
    }

    /** Hands the connected descriptor to the library; under the lock. */
    private void attach() throws IOException {
        port.attach(this);
        try {
            handle = AsyncLibrary.aio_prepare2(Descriptors.of(socket), port.handle());
        } catch (Throwable e) {
            port.detach(slot, lastSequence());
            slot = -1;
            throw Natives.thrown(e);
        }
    }

    // ---- reads and writes

    @Override
    public <A> void read(ByteBuffer dst, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Integer, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        startSingle(reader, dst, timeout, unit, handler, attachment);
    }

    @Override
    public Future<Integer> read(ByteBuffer dst) {
        PendingFuture<Integer> future = new PendingFuture<>(this);
        startSingle(reader, dst, 0, TimeUnit.MILLISECONDS, future, null);
        return future;
    }

    @Override
    public <A> void read(ByteBuffer[] dsts, int offset, int length, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Long, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        Objects.checkFromIndexSize(offset, length, dsts.length);
        start(reader, dsts, offset, length, timeout, unit, handler, attachment);
    }

    @Override
    public <A> void write(ByteBuffer src, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Integer, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        startSingle(writer, src, timeout, unit, handler, attachment);
    }

    @Override
    public Future<Integer> write(ByteBuffer src) {
        PendingFuture<Integer> future = new PendingFuture<>(this);
        startSingle(writer, src, 0, TimeUnit.MILLISECONDS, future, null);
        return future;
    }

    @Override
    public <A> void write(ByteBuffer[] srcs, int offset, int length, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Long, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        Objects.checkFromIndexSize(offset, length, srcs.length);
        start(writer, srcs, offset, length, timeout, unit, handler, attachment);
    }

    /**
     * One buffer, held by the request as it is, so that no array is allocated. The handler (or
     * Future, see {@link Owner}) takes Integers.
     */
    private <A> void startSingle(Request request, ByteBuffer buffer, long timeout, TimeUnit unit,
            CompletionHandler<Integer, ? super A> handler, A attachment) {
        checkBuffer(request, buffer);
        start(request, null, 0, 1, buffer, timeout, unit, handler, attachment);
    }

    /** A scattering or gathering request: its results are Longs. */
    private <A> void start(Request request, ByteBuffer[] buffers, int offset, int length, long timeout, TimeUnit unit,
            CompletionHandler<Long, ? super A> handler, A attachment) {
        for (int i = offset; i < offset + length; i++) {
            checkBuffer(request, buffers[i]);
        }
        start(request, buffers, offset, length, null, timeout, unit, handler, attachment);
    }

    /** The most bytes of these buffers that may pass through staging memory. */
    private static long stagedBytes(ByteBuffer[] buffers, int offset, int length) {
        long bytes = 0;
        for (int i = offset; i < offset + length; i++) {
            bytes += stagedBytes(buffers[i]);
        }
        return bytes;
    }

    private static int stagedBytes(ByteBuffer buffer) {
        return buffer.isDirect() && !BufferSessions.STAGES_DIRECT ? 0 : buffer.remaining();
    }

    private static void checkBuffer(Request request, ByteBuffer buffer) {
        Objects.requireNonNull(buffer);
        if (!request.write && buffer.isReadOnly()) {
            throw new IllegalArgumentException("Read-only buffer");
        }
    }

    /** Starts a request of {@code single}, else of the buffers' range; the vectored form when not single. */
    @SuppressWarnings("unchecked")
    private void start(Request request, ByteBuffer[] buffers, int offset, int length, ByteBuffer single,
            long timeout, TimeUnit unit, CompletionHandler<?, ?> handler, Object attachment) {
        ThreadStaging.Memory memory = ThreadStaging.reserve(
                single != null ? request.stagedBytesAtMost(single) : stagedBytes(buffers, offset, length), length);
        Object outcome;
        try {
            synchronized (request) {
                synchronized (lock) {
                    if (closed) {
                        outcome = new ClosedChannelException();
                    } else {
                        checkIdle(request);
                        request.prepare(buffers, offset, length, single);
                        outcome = shutDownOutcome(request);
                        if (outcome != null) {
                            request.release();
                        }
                    }
                }
                if (outcome == null) {
                    outcome = request.attempt(memory); // under the request's lock alone: close waits for it
                    if (outcome == null) {
                        queued(request, timeout, unit, handler, attachment);
                        return;
                    }
                    request.release();
                }
            }
        } finally {
            ThreadStaging.giveBack(memory); // before a handler run here can reserve again
        }
        deliver(handler, attachment, outcome, true);
    }

    private void checkIdle(Request request) {
        if (handle == 0) {
            throw new NotYetConnectedException();
        }
        if (request.callId != 0) {
            throw request.write ? new WritePendingException() : new ReadPendingException();
        }
    }

    /** The outcome of a request in a direction that is shut down; null when it may go. Under the lock. */
    private Object shutDownOutcome(Request request) {
        if (request.write ? outputShutdown : inputShutdown) {
            return request.write ? new ClosedChannelException() : request.endOfStream();
        }
        return null;
    }

    /** The attempt queued the request: its owner, its Future's cancel and its time-out. Under the request's lock. */
    @SuppressWarnings("unchecked")
    private void queued(Request request, long timeout, TimeUnit unit, CompletionHandler<?, ?> handler,
            Object attachment) {
        request.handler = (CompletionHandler<Object, Object>) handler;
        request.attachment = attachment;
        PendingFuture<Object> future = Owner.future(request.handler);
        if (future != null) {
            future.onCancel(new Withdrawal(request, future));
        }
        if (timeout > 0) {
            long nanos = Math.min(unit.toNanos(timeout), Deadlines.FAR);
            request.deadline = System.nanoTime() + nanos;
            request.timed = true;
            synchronized (lock) {
                group.deadlines().armed(this, inDeadlines, request.deadline);
                inDeadlines = true;
            }
        }
    }

    @Override
    public void completed(long callId, long pIOChan, long errorCode, long bytes, ByteBuffer recordData) {
        Request request = CompletionPort.isWrite(callId) ? writer : reader;
        // Only the rest of a transfer and the retry after a hang-up call the library here; a new
        // staging buffer is made before the lock, as at submission.
        boolean mayCall = request.write || errorCode == Natives.NOTHING_MOVED
                || recordData != null && bytes == recordData.capacity();
        ThreadStaging.Memory memory = mayCall ? ThreadStaging.reserve(request.stagedBytes, request.length) : null;
        CompletionHandler<Object, Object> handler;
        Object attachment;
        Object outcome;
        try {
            synchronized (request) { // close takes it too, so the handle stays while it is held
                if (closed || request.callId != callId || pIOChan != handle) {
                    return; // already ended by close, time-out or cancellation, or a late hang-up report
                }
                if (errorCode == Natives.NOTHING_MOVED && AsyncLibrary.aio_cancel2(handle, callId) == 0) {
                    // A hang-up report leaves the request queued, and withdrawn now; trying it once more
                    // tells what the socket holds (end of stream, the error, or data after all).
                    outcome = request.attempt(memory);
                } else {
                    outcome = request.completion(errorCode, bytes, recordData, memory);
                }
                if (outcome == null) {
                    return; // queued again
                }
                handler = request.handler;
                attachment = request.attachment;
                request.release();
            }
        } finally {
            ThreadStaging.giveBack(memory);
        }
        deliver(handler, attachment, outcome, true);
    }

    /**
     * For the group's deadlines: expires each queued request due at {@code now}; returns the
     * nanoseconds until the next deadline, {@link Deadlines#FAR} when none is set.
     */
    long expireDue(long now) {
        return Math.min(expireIfDue(reader, now), expireIfDue(writer, now));
    }

    private long expireIfDue(Request request, long now) {
        if (!request.timed) {
            return Deadlines.FAR;
        }
        long left = request.deadline - now;
        if (left > 0) {
            return left;
        }
        timedOut(request, now);
        return Deadlines.FAR;
    }

    private void timedOut(Request request, long now) {
        CompletionHandler<Object, Object> handler;
        Object attachment;
        synchronized (request) {
            synchronized (lock) {
                if (closed || !request.timed || request.deadline - now > 0
                        || AsyncLibrary.aio_cancel2(handle, request.callId) != 0) {
                    return; // it ended first, or a later request is in its place; that one is delivered instead
                }
                handler = request.handler;
                attachment = request.attachment;
                request.release();
            }
        }
        deliver(handler, attachment, new InterruptedByTimeoutException(), false);
    }

    /**
     * A Future's cancel: the request goes if the library still holds it untouched; true then. False
     * when it has ended or is ending (its transfer may have run already), and its outcome stands. The
     * request's call id is looked up here: it changes when the request is queued again.
     */
    private boolean withdrawn(Request request, PendingFuture<?> future) {
        synchronized (request) {
            synchronized (lock) {
                if (closed || request.handler != future || AsyncLibrary.aio_cancel2(handle, request.callId) != 0) {
                    return false;
                }
                request.release();
                return true;
            }
        }
    }

    /**
     * A queued request's withdrawal, for its Future's cancel. A class rather than a lambda: it is made
     * under the request's lock, where a lambda's first use would hold a harvested completion up for
     * milliseconds.
     */
    private final class Withdrawal implements BooleanSupplier {
        private final Request request;
        private final PendingFuture<?> future;

        Withdrawal(Request request, PendingFuture<?> future) {
            this.request = request;
            this.future = future;
        }

        @Override
        public boolean getAsBoolean() {
            return withdrawn(request, future);
        }
    }

    /**
     * Tells a request's handler (or Future) its outcome: the result, or the Throwable it failed with
     * (see {@link Owner#deliver}).
     */
    @SuppressWarnings("unchecked")
    private void deliver(CompletionHandler<?, ?> handler, Object attachment, Object outcome, boolean mayInvokeDirect) {
        Throwable failure = outcome instanceof Throwable ? (Throwable) outcome : null;
        Owner.deliver(group, port, (CompletionHandler<Object, Object>) handler, attachment,
                failure == null ? outcome : null, failure, mayInvokeDirect);
    }

    /** One direction's request: at most one at a time; the thread in a call lends it its IOCB and staging memory. */
    private final class Request {
        final boolean write;
        /** Call id of the queued request; 0 when none is. */
        long callId;
        /**
         * The sequence number of this direction's last call id. Each direction counts on its own, as
         * the direction bit keeps their ids apart; the slot's next channel counts on from the later.
         */
        long sequence;
        /** The IOCB of the thread in a call of this request; null outside one. */
        IOCB iocb;
        /** The one buffer of a request that is not vectored; else null, and the range of {@code buffers}. */
        ByteBuffer single;
        ByteBuffer[] buffers;
        int offset;
        /** The buffers in the range; also read by the harvesting thread, after the harvest that follows. */
        int length;
        /** Scattering or gathering: the result is a Long. */
        boolean vector;
        /**
         * Who learns the queued request's outcome: its handler with the attachment, or its Future (see
         * {@link Owner}). Kept in these fields rather than in an Owner, so that a request allocates
         * nothing for them, and let go as the request ends, before they are told, as the JDK does.
         */
        CompletionHandler<Object, Object> handler;
        Object attachment;
        /**
         * Bytes this request has moved already, when it carries on at once with the rest (see
         * {@link #rest}); it then no longer waits, and reports them whatever the rest meets.
         */
        long carried;
        /**
         * A failure the system reported once, and consumed, while the bytes before it were reported:
         * the next request of this direction that has bytes to move fails with it, as the JDK's next
         * system call would.
         */
        Throwable deferred;
        /** Set while the queued request has a time-out; {@code deadline} is then its System.nanoTime(). */
        volatile boolean timed;
        volatile long deadline;
        /** Per part (a buffer with bytes that take part), from filling until the request ends; see {@link Part}. */
        Part[] part = {new Part()};
        int parts;
        /** Buffer descriptors in the IOCB: adjacent staged parts share one. */
        int descriptors;
        /** Bytes of the parts in staging memory; read unlocked by the thread that completes the request. */
        volatile int stagedBytes;
        /**
         * The staging buffer a harvest on another thread read this request's staged parts into, when
         * it took the request before its withdrawal (see {@link #attempt}); null otherwise.
         */
        ByteBuffer landed;
        /** A write of staged bytes that had to wait: its first byte alone is queued, from {@code firstByte}. */
        boolean firstByteQueued;
        NativeBuffer firstByte;
        /** A write's first byte on its way to {@code firstByte}; a read has none. */
        final byte[] oneByte;

        Request(boolean write) {
            this.write = write;
            oneByte = write ? new byte[1] : null;
        }

        /** This direction's next call id, which no report still on its way can carry; under the request's lock. */
        private long nextCallId() {
            sequence = CompletionPort.nextSequence(sequence);
            return CompletionPort.callId(slot, sequence, write);
        }

        void prepare(ByteBuffer[] buffers, int offset, int length, ByteBuffer single) {
            vector = single == null;
            this.single = single;
            this.buffers = buffers;
            this.offset = offset;
            this.length = length;
        }

        /**
         * Fills the IOCB and tries the request under a new call id, so that a report for an earlier
         * one can never be taken for it. Returns null when it is queued (under {@code callId}), else
         * its outcome: the result, or the Throwable it failed with.
         */
        Object attempt(ThreadStaging.Memory memory) {
            releaseParts();
            try {
                if (fill(memory, true) == 0) {
                    return box(carried);
                }
                if (deferred != null) {
                    Throwable failure = deferred;
                    deferred = null;
                    return failure;
                }
                iocb.setPIOChan(handle);
                iocb.setCallId(nextCallId());
                if (!write && kindsMix() ? submitBothKinds(memory) : submit(memory)) {
                    callId = iocb.getCallId();
                    return null;
                }
                return outcome(iocb.getErrorCode(), iocb.getBytes(), memory.buffer);
            } catch (IllegalStateException | IOException e) {
                // a buffer of a confined or closed arena, as the JDK refuses it, or epoll refused the
                // descriptor; after bytes have moved it shows at the next request
                return carried > 0 ? box(carried) : e;
            } finally {
                iocb = null;
            }
        }

        /**
         * Describes the buffers' remaining bytes in the IOCB. Staged parts go through the thread's memory
         * (as much as it holds; the request then ends at the first buffer that does not fit). Unless
         * {@code bothKinds}, a read takes only the leading parts of one kind, staged or not, since a
         * staged read that waits has one place to go, the record's buffer. Returns the number of parts,
         * 0 when nothing remains.
         *
         * @throws IllegalStateException for a direct buffer whose memory cannot be used from another
         *     thread (a confined arena's) or is gone; the parts filled so far are released as usual
         */
        private int fill(ThreadStaging.Memory memory, boolean bothKinds) {
            int count = nonEmpty();
            ensureParts(count);
            iocb = memory.iocb(count);
            int room = memory.capacity();
            int staged = 0;
            for (int i = offset; i < offset + length; i++) {
                ByteBuffer b = buffer(i);
                int remaining = b.remaining();
                if (remaining == 0) {
                    continue;
                }
                int k = parts;
                Part p = part[k];
                boolean stage = p.mustStage(b);
                if (!write && !bothKinds && k > 0 && stage != part[0].staged) {
                    break;
                }
                int size = stage ? Math.min(remaining, room - staged) : remaining;
                if (size == 0) {
                    break;
                }
                p.buffer = b;
                p.position = b.position();
                p.size = size;
                p.staged = stage;
                p.session = !stage && BufferSessions.acquire(b);
                if (stage) {
                    if (write) {
                        memory.buffer.put(staged, b, b.position(), size);
                    }
                    describe(k, memory.address + staged, size);
                    staged += size;
                } else {
                    describe(k, p.seen.base + b.position(), size);
                }
                parts++;
                if (size < remaining) {
                    break;
                }
            }
            setStagedBytes(staged);
            return parts;
        }

        /**
         * At least the bytes of {@code single} that go through staging memory, read before the
         * request's lock: none for a direct buffer this request has seen and does not stage, so that
         * such a request takes no staging buffer where direct buffers may have to be staged. Any
         * other buffer counts whole.
         */
        int stagedBytesAtMost(ByteBuffer single) {
            Seen last = part[0].seen;
            return last != null && last.buffer == single && !last.staged ? 0 : stagedBytes(single);
        }

        /** Stored only when it changes: a volatile store is a fence, and most requests of a channel stage alike. */
        private void setStagedBytes(int bytes) {
            if (stagedBytes != bytes) {
                stagedBytes = bytes;
            }
        }

        /** Whether the filled parts are of both kinds, staged and not. */
        private boolean kindsMix() {
            for (int k = 1; k < parts; k++) {
                if (part[k].staged != part[0].staged) {
                    return true;
                }
            }
            return false;
        }

        private int nonEmpty() {
            int count = 0;
            for (int i = offset; i < offset + length; i++) {
                count += buffer(i).hasRemaining() ? 1 : 0;
            }
            return count;
        }

        /** The i-th buffer of the range: the single one, when there is one, is the only one, at 0. */
        private ByteBuffer buffer(int i) {
            return single != null ? single : buffers[i];
        }

        /** A descriptor for part k, or the last one grown when it and part k are adjacent in staging memory. */
        private void describe(int k, long address, int size) {
            if (k > 0 && part[k].staged && part[k - 1].staged) {
                iocb.setBufferLength(descriptors - 1, iocb.getBufferLength(descriptors - 1) + size);
            } else {
                iocb.setBuffer(descriptors++, address, size);
            }
        }

        private void ensureParts(int count) {
            if (part.length < count) {
                int had = part.length;
                part = Arrays.copyOf(part, Math.max(count, had * 2));
                for (int k = had; k < part.length; k++) {
                    part[k] = new Part();
                }
            }
        }

        /**
         * Tries the filled request; true once it is queued. Staged bytes live in the thread's memory
         * for this call only, so a read of them that waits is queued into the completion record, and
         * a write of them is tried without waiting and, when it would block, queues its first byte.
         * A request that has moved bytes already never waits.
         */
        private boolean submit(ThreadStaging.Memory memory) throws IOException {
            firstByteQueued = false;
            boolean intoRecord = !write && part[0].staged; // a staged read waits in the record
            if (carried > 0) {
                return tryNow(intoRecord);
            }
            if (!write || stagedBytes == 0) {
                return multiIO(descriptors, intoRecord);
            }
            if (tryNow(false)) {
                return true; // taken by a harvest
            }
            if (iocb.getErrorCode() != 0 || iocb.getBytes() != 0) {
                return false; // sent, at least in part, or failed
            }
            oneByte[0] = part[0].buffer.get(part[0].position);
            if (firstByte == null) { // queued again after a hang-up report, the byte is there already
                firstByte = memory.takeSpareByte();
            }
            firstByte.put(0, oneByte, 0, 1);
            iocb.setBuffer(0, firstByte.address(), 1);
            firstByteQueued = multiIO(1, false);
            return firstByteQueued;
        }

        /**
         * Submits a read over parts of both kinds: all at once, as the JDK's one system call takes
         * them; only a read that must wait waits with its leading parts of one kind alone (see fill).
         * True once it is queued.
         */
        private boolean submitBothKinds(ThreadStaging.Memory memory) throws IOException {
            if (tryNow(false)) {
                landed = memory.surrender(); // a harvest has read into the staged parts
                return true;
            }
            if (iocb.getErrorCode() != 0 || iocb.getBytes() != 0 || carried > 0) {
                return false;
            }
            releaseParts();
            fill(memory, false);
            iocb.setPIOChan(handle);
            return submit(memory);
        }

        /**
         * Tries the filled request without leaving it to wait: when it would block it is queued, and
         * withdrawn at once, and the IOCB reads as nothing moved. Only a try that may queue reports
         * every failure: without, the library hides one it has had no event for, and a reset's error
         * is gone once a system call has returned it. True when a harvest took the request before the
         * withdrawal: its transfer has run, and its completion is on its way.
         */
        private boolean tryNow(boolean readIntoRecord) throws IOException {
            if (!multiIO(descriptors, readIntoRecord)) {
                return false;
            }
            if (AsyncLibrary.aio_cancel2(handle, iocb.getCallId()) != 0) {
                return true;
            }
            iocb.setErrorCode(0);
            iocb.setBytes(0);
            iocb.setCallId(nextCallId()); // a hang-up report for the withdrawn id may still come
            return false;
        }

        /** One call of the library; what would block is queued. */
        private boolean multiIO(int count, boolean readIntoRecord) throws IOException {
            try {
                return AsyncLibrary.aio_multiIO3(iocb.address(), 0, count, !write, false, 1, readIntoRecord);
            } catch (Throwable e) { // AsyncException: epoll refused the descriptor
                throw Natives.thrown(e);
            }
        }

        /**
         * The outcome of a harvested completion; {@code recordData} holds a read into the record. A
         * write's first byte, or a read that filled the record's buffer, is followed by the rest.
         */
        Object completion(long errorCode, long bytes, ByteBuffer recordData, ThreadStaging.Memory memory) {
            boolean partial = firstByteQueued || recordData != null && bytes == recordData.capacity()
                    && bytes < stagedBytes;
            firstByteQueued = false;
            Object first = outcome(errorCode, bytes, recordData != null ? recordData : landed);
            ThreadStaging.giveBackSurrendered(landed);
            landed = null;
            return partial && errorCode == 0 && !(first instanceof Throwable) ? rest(bytes, memory) : first;
        }

        /**
         * The first {@code done} bytes have moved and the socket was ready: the rest goes now, as far
         * as it goes without waiting, and the request reports both; a failure of the rest is kept
         * for the next request (see {@link #deferred}).
         */
        private Object rest(long done, ThreadStaging.Memory memory) {
            carried += done;
            return attempt(memory);
        }

        /**
         * The outcome of a finished transfer: its result, with the bytes carried before it, or the
         * Throwable the JDK reports (kept for the next request when bytes were carried). Read bytes
         * that were staged are copied out of {@code data} (staging memory or the record's buffer). A
         * buffer whose position or limit the application changed while the request was queued cannot
         * take the bytes moved; the request then fails with what the buffer threw, and still ends.
         */
        private Object outcome(long errorCode, long bytes, ByteBuffer data) {
            if (errorCode == 0) {
                try {
                    advance(bytes, data);
                } catch (RuntimeException e) {
                    return e;
                }
                return box(carried + bytes);
            }
            Object ended = errorCode != Natives.NOTHING_MOVED ? Natives.transferFailure(errorCode)
                    : write ? Natives.transferFailure(Natives.BROKEN_PIPE) : endOfStream();
            if (carried == 0) {
                return ended;
            }
            if (ended instanceof Throwable) {
                deferred = (Throwable) ended;
            }
            return box(carried);
        }

        /**
         * Moves the buffers' positions over {@code bytes}, copying read bytes of staged parts out of
         * {@code data}; first checks that every buffer still is where the parts found it.
         */
        private void advance(long bytes, ByteBuffer data) {
            long left = bytes;
            for (int k = 0; k < parts && left > 0; k++) {
                Part p = part[k];
                int moved = (int) Math.min(p.size, left);
                ByteBuffer b = p.buffer;
                if (b.position() != p.position || b.limit() - p.position < moved) {
                    throw new IllegalStateException("a buffer's position or limit changed while the "
                            + (write ? "write" : "read") + " was pending");
                }
                left -= moved;
            }
            left = bytes;
            int staged = 0;
            for (int k = 0; k < parts && left > 0; k++) {
                Part p = part[k];
                int moved = (int) Math.min(p.size, left);
                ByteBuffer b = p.buffer;
                if (p.staged) {
                    if (!write) {
                        b.put(p.position, data, staged, moved);
                    }
                    staged += p.size;
                }
                b.position(p.position + moved);
                left -= moved;
            }
        }

        Object box(long bytes) {
            return vector ? (Object) Long.valueOf(bytes) : (Object) Integer.valueOf((int) bytes);
        }

        Object endOfStream() {
            return vector ? (Object) END_OF_STREAM_LONG : (Object) END_OF_STREAM;
        }

        /** The parts let go, their sessions given back: the library no longer uses their memory. */
        private void releaseParts() {
            for (int k = 0; k < parts; k++) {
                part[k].release();
            }
            parts = 0;
            descriptors = 0;
            setStagedBytes(0);
        }

        /**
         * Back to idle, once the library no longer holds the request: the buffers' sessions are given
         * back, and the buffers, the handler and the attachment are let go (the address cache keeps
         * its buffers, but only to compare them). A deferred failure stays for the next request.
         */
        void release() {
            callId = 0;
            if (timed) { // a volatile store is a fence: none where nothing changes
                timed = false;
            }
            carried = 0;
            ThreadStaging.giveBackSurrendered(landed);
            landed = null;
            firstByteQueued = false;
            if (firstByte != null) {
                firstByte.close();
                firstByte = null;
            }
            releaseParts();
            single = null;
            buffers = null;
            handler = null;
            attachment = null;
        }

        /**
         * At close, after the channel is disposed: the queued request, if any, fails with
         * {@code cause}; returns how to tell its handler.
         */
        Runnable abandon(Throwable cause) {
            if (callId == 0) {
                return null;
            }
            CompletionHandler<Object, Object> abandoned = handler;
            Object abandonedAttachment = attachment;
            release();
            return () -> deliver(abandoned, abandonedAttachment, cause, false);
        }
    }

    /**
     * One buffer of a request, from filling until the request ends: the buffer, held so that its memory
     * stays while the library may use it; its position when filled; the bytes it covers; whether it goes
     * through staging memory; and whether its memory session is held (see BufferSessions). Also the
     * direct buffer this part saw last (see {@link Seen}).
     */
    private static final class Part {
        ByteBuffer buffer;
        int position;
        int size;
        boolean staged;
        boolean session;
        Seen seen;

        /** Heap buffers are staged; a direct one when its owner may free it. */
        boolean mustStage(ByteBuffer b) {
            if (!b.isDirect()) {
                return true;
            }
            Seen last = seen;
            if (last == null || last.buffer != b) {
                last = new Seen(b);
                seen = last;
            }
            return last.staged;
        }

        /** The buffer let go, its session given back. */
        void release() {
            if (session) {
                session = false;
                BufferSessions.release(buffer);
            }
            buffer = null;
        }
    }

    /**
     * A direct buffer looked at once: its base address, and whether it is staged, which never changes
     * for a buffer. Immutable, so that a thread sizing its staging memory before the request's lock
     * reads a consistent one.
     */
    private static final class Seen {
        final ByteBuffer buffer;
        final boolean staged;
        final long base;

        Seen(ByteBuffer buffer) {
            this.buffer = buffer;
            staged = BufferSessions.mustStage(buffer);
            base = staged ? 0 : NativeMemory.addressOf(buffer);
        }
    }

    // ---- connect

    /** A pending connect: its handler or Future, and its wait on the group's selector. */
    private final class Connect implements ReadinessSelector.Ready {
        final Owner<Void> owner;

        Connect(Owner<Void> owner) {
            this.owner = owner;
        }

        @Override
        public boolean ready() {
            IOException failure = null;
            synchronized (lock) {
                if (connect != this) {
                    return true; // closed meanwhile
                }
                try {
                    if (!socket.finishConnect()) {
                        return false;
                    }
                    attach();
                } catch (IOException e) {
                    failure = e;
                }
                connect = null;
            }
            deliver(failure, false);
            return true;
        }

        @Override
        public void abandoned(IOException cause) {
            synchronized (lock) {
                if (connect != this) {
                    return;
                }
                connect = null;
            }
            deliver(cause, false);
        }

        /** A connect that failed leaves the channel closed, as the JDK does. */
        void deliver(Throwable failure, boolean mayInvokeDirect) {
            if (failure != null) {
                closeQuietly();
            }
            owner.deliver(group, port, null, failure, mayInvokeDirect);
        }
    }

    @Override
    public <A> void connect(SocketAddress remote, A attachment, CompletionHandler<Void, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        startConnect(remote, new Connect(Owner.of(handler, attachment)));
    }

    @Override
    public Future<Void> connect(SocketAddress remote) {
        PendingFuture<Void> future = new PendingFuture<>(this);
        startConnect(remote, new Connect(Owner.of(future)));
        return future;
    }

    private void startConnect(SocketAddress remote, Connect request) {
        InetSocketAddress target = checkRemote(remote);
        Throwable failure = null;
        boolean connected = false;
        synchronized (lock) {
            if (closed) {
                failure = new ClosedChannelException();
            } else {
                if (handle != 0) {
                    throw new AlreadyConnectedException();
                }
                if (connect != null) {
                    throw new ConnectionPendingException();
                }
                try {
                    // On loopback the handshake is over by the time connect returns "in progress".
                    connected = socket.connect(target) || socket.finishConnect();
                    if (connected) {
                        attach();
                    } else {
                        connect = request;
                        selectorKnowsSocket = true;
                    }
                } catch (IOException e) {
                    failure = e;
                }
            }
        }
        if (failure != null || connected) {
            request.deliver(failure, true);
            return;
        }
        group.selector().await(socket, SelectionKey.OP_CONNECT, request);
    }

    private static InetSocketAddress checkRemote(SocketAddress remote) {
        Objects.requireNonNull(remote, "'remote' is null");
        if (!(remote instanceof InetSocketAddress)) {
            throw new UnsupportedAddressTypeException();
        }
        InetSocketAddress address = (InetSocketAddress) remote;
        if (address.isUnresolved()) {
            throw new UnresolvedAddressException();
        }
        return address;
    }

    // ---- close

    @Override
    public boolean isOpen() {
        return !closed;
    }

    @Override
    public void close() throws IOException {
        Runnable readNotice;
        Runnable writeNotice;
        Connect pendingConnect;
        boolean selectorKnows;
        IOException disposeFailure = null;
        synchronized (reader) {
            synchronized (writer) {
                synchronized (lock) {
                    if (closed) {
                        return;
                    }
                    closed = true;
                    if (handle != 0) {
                        // Before the descriptor closes, and before the buffers' memory is let go: disposing
                        // waits for a harvest that is inside a transfer of this channel, and drops a request
                        // still queued.
                        try {
                            AsyncLibrary.aio_dispose(handle);
                        } catch (Throwable e) { // an AsyncException: the library refused
                            disposeFailure = Natives.thrown(e);
                        }
                        handle = 0;
                    }
                    // An exception's stack trace is costly, and most channels close with nothing pending.
                    AsynchronousCloseException cause =
                            reader.callId != 0 || writer.callId != 0 ? new AsynchronousCloseException() : null;
                    readNotice = reader.abandon(cause);
                    writeNotice = writer.abandon(cause);
                    pendingConnect = connect;
                    connect = null;
                    selectorKnows = selectorKnowsSocket;
                    if (slot >= 0) {
                        port.detach(slot, lastSequence());
                        slot = -1;
                    }
                }
            }
        }
        try {
            socket.close();
        } finally {
            if (selectorKnows) {
                group.selector().release();
            }
            if (pendingConnect != null) {
                pendingConnect.deliver(new AsynchronousCloseException(), false);
            }
            if (readNotice != null) {
                readNotice.run();
            }
            if (writeNotice != null) {
                writeNotice.run();
            }
            if (inDeadlines) {
                group.deadlines().leave(this);
            }
            group.unregister(this);
        }
        if (disposeFailure != null) {
            throw disposeFailure;
        }
    }

    private void closeQuietly() {
        try {
            close();
        } catch (IOException ignored) {
            // closing is all that was asked for
        }
    }

    // ---- options, addresses, shutdown

    @Override
    public AsynchronousSocketChannel bind(SocketAddress local) throws IOException {
        synchronized (lock) {
            if (closed) {
                throw new ClosedChannelException();
            }
            if (connect != null) {
                throw new ConnectionPendingException();
            }
            if (handle != 0 || socket.getLocalAddress() != null) {
                throw new AlreadyBoundException();
            }
            socket.bind(local);
        }
        return this;
    }

    @Override
    public <T> AsynchronousSocketChannel setOption(SocketOption<T> name, T value) throws IOException {
        SocketOptions.checkUsable(name, closed, supportedOptions());
        socket.setOption(name, value);
        return this;
    }

    @Override
    public <T> T getOption(SocketOption<T> name) throws IOException {
        SocketOptions.checkUsable(name, closed, supportedOptions());
        return socket.getOption(name);
    }

    @Override
    public Set<SocketOption<?>> supportedOptions() {
        return SocketOptions.forSocket(socket);
    }

    @Override
    public AsynchronousSocketChannel shutdownInput() throws IOException {
        synchronized (lock) {
            checkConnected();
            if (!inputShutdown) {
                socket.shutdownInput();
                inputShutdown = true;
            }
        }
        return this;
    }

    @Override
    public AsynchronousSocketChannel shutdownOutput() throws IOException {
        synchronized (lock) {
            checkConnected();
            if (!outputShutdown) {
                socket.shutdownOutput();
                outputShutdown = true;
            }
        }
        return this;
    }

    private void checkConnected() throws ClosedChannelException {
        if (closed) {
            throw new ClosedChannelException();
        }
        if (handle == 0) {
            throw new NotYetConnectedException();
        }
    }

    @Override
    public SocketAddress getLocalAddress() throws IOException {
        return socket.getLocalAddress();
    }

    @Override
    public SocketAddress getRemoteAddress() throws IOException {
        return socket.getRemoteAddress();
    }

    @Override
    public String toString() {
        String state = closed ? "closed" : handle != 0 ? "connected" : "unconnected";
        return getClass().getSimpleName() + "[" + state + " " + socket + "]";
    }
}
