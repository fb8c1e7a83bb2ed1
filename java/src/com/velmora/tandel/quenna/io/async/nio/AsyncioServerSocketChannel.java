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
import java.io.IOException;
import java.net.SocketAddress;
import java.net.SocketOption;
import java.nio.ByteBuffer;
import java.nio.channels.AcceptPendingException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.Channel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.NotYetBoundException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.Future;

/**
 * A listening channel: the JDK's non-blocking {@link ServerSocketChannel} accepts, and every accepted
 * socket becomes an {@link AsyncioSocketChannel} of the same group.
 *
 * <p>An accept that finds no connection waits on the listener's completion port, as a read would: the
 * listener is attached to the library, and a read that can never succeed on a listening socket is
 * queued on it, so that the next pending connection completes it on the port's harvesting thread.
 * That thread accepts and runs the handler, as the thread that saw the connection come; no other
 * thread passes the connection on.
 */
final class AsyncioServerSocketChannel extends AsynchronousServerSocketChannel {
    private final AsyncioChannelGroup group;
    private final CompletionPort port;
    private final ServerSocketChannel listener;
    private final Object lock = new Object();
    private volatile boolean closed;
    private Accept accept;
    private final Watch watch = new Watch();

    AsyncioServerSocketChannel(AsynchronousChannelProvider provider, AsyncioChannelGroup group) throws IOException {
        super(provider);
        this.group = group;
        this.port = group.nextPort();
        listener = ServerSocketChannel.open();
        try {
            listener.configureBlocking(false);
            group.register(this, false);
        } catch (IOException | RuntimeException e) {
            listener.close();
            throw e;
        }
    }

    /**
     * The listener's read queued on the port, on behalf of whichever accept waits; under the lock.
     * While the listener is attached, every connection that comes wakes the port's harvesting thread,
     * whether a read is queued or not, since the library keeps a channel in its port's epoll set until
     * it is disposed. So the listener is attached only while accepts wait for their connections: from
     * an accept that has to wait until a connection comes with no accept waiting, or an accept finds
     * its connection at once. A server whose accepts wait, one after the other, stays attached; one
     * whose accepts find a backlog is never woken for it.
     */
    private final class Watch implements CompletionPort.Target {
        /** The library's channel of the listener, 0 while detached. */
        private long handle;
        private int slot = -1;
        private long sequence;
        /** The queued read: one byte of its own, which the read never fills; made on the first wait. */
        private IOCB request;
        private NativeBuffer target;
        /** The read is queued, or its completion is on its way. */
        private boolean queued;

        @Override
        public void assignSlot(int slot, long sequence) {
            this.slot = slot;
            this.sequence = sequence;
        }

        /** Queues the read, unless it is queued already, attaching the listener first where it is not. */
        void start() throws IOException {
            if (queued) {
                return;
            }
            if (handle == 0) {
                attach();
            }
            sequence = CompletionPort.nextSequence(sequence);
            request.setCallId(CompletionPort.callId(slot, sequence, false));
            try {
                // A read of a listening socket fails at once; forced, it stays queued for the next connection.
                AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, true, 1, false);
            } catch (Throwable e) {
                throw Natives.thrown(e);
            }
            queued = true;
        }

        private void attach() throws IOException {
            port.attach(this);
            try {
                handle = AsyncLibrary.aio_prepare2(Descriptors.of(listener), port.handle());
            } catch (Throwable e) {
                port.detach(slot, sequence);
                throw Natives.thrown(e);
            }
            if (request == null) {
                target = new NativeBuffer(1);
                request = new IOCB(1);
                request.setBuffer(0, target.address(), 1);
            }
            request.setPIOChan(handle);
        }

        /** A pending connection, on the harvesting thread: the waiting accept takes it. */
        @Override
        public void completed(long callId, long pIOChan, long errorCode, long bytes, ByteBuffer recordData) {
            Accept waiting;
            SocketChannel accepted = null;
            IOException failure = null;
            synchronized (lock) {
                if (closed || pIOChan != handle || callId != request.getCallId()) {
                    return; // a report for a read withdrawn as the listener was detached
                }
                queued = false;
                waiting = accept;
                if (waiting == null) {
                    detachQuietly(); // cancelled: the next accept tries the listener first
                    return;
                }
                try {
                    accepted = listener.accept();
                    if (accepted == null) {
                        start(); // another process took it; only this thread harvests, so no edge is lost
                        return;
                    }
                } catch (IOException e) {
                    failure = e;
                }
                accept = null;
            }
            if (failure != null) {
                waiting.deliver(null, failure, true);
            } else {
                waiting.wrap(accepted, true);
            }
        }

        /**
         * Takes the listener out of the port, the queued read with it; the next wait attaches it again.
         * Disposing waits for a harvest inside this channel's transfer.
         */
        private IOException detach() {
            if (handle == 0) {
                return null;
            }
            IOException failure = null;
            try {
                AsyncLibrary.aio_dispose(handle);
            } catch (Throwable e) {
                failure = Natives.thrown(e);
            }
            handle = 0;
            queued = false;
            port.detach(slot, sequence);
            return failure;
        }

        /** Where no caller could act on the library's refusal, which cannot happen while it is loaded. */
        void detachQuietly() {
            IOException failure = detach();
            if (failure != null) {
                AsyncioChannelGroup.reportUncaught(failure);
            }
        }

        /** At close, before the descriptor closes. */
        IOException close() {
            IOException failure = detach();
            if (request != null) {
                request.close();
                target.close();
            }
            return failure;
        }
    }

    /** A pending accept: its handler or Future. */
    private final class Accept {
        final Owner<AsynchronousSocketChannel> owner;

        Accept(Owner<AsynchronousSocketChannel> owner) {
            this.owner = owner;
        }

        /**
         * Wraps the connection; a group shut down meanwhile refuses it, as the JDK does. Only the
         * thread that harvested the connection may run the handler directly ({@code mayInvokeDirect}):
         * as with the JDK, an accept's handler never runs on the thread that asked for the accept.
         */
        void wrap(SocketChannel accepted, boolean mayInvokeDirect) {
            AsyncioSocketChannel channel;
            try {
                channel = new AsyncioSocketChannel(provider(), group, accepted);
            } catch (ShutdownChannelGroupException e) {
                closeQuietly(accepted);
                deliver(null, new IOException(e), mayInvokeDirect);
                return;
            } catch (IOException e) {
                closeQuietly(accepted);
                deliver(null, e, mayInvokeDirect);
                return;
            }
            deliver(channel, null, mayInvokeDirect);
        }

        /**
         * A handler handed to a fixed pool goes to the new connection's port: a chain of accepts, each
         * asked for by the handler of the one before, then takes turns on the pool's threads, as the
         * harvesting thread of the listener's port alone would accept for the whole pool.
         */
        void deliver(AsyncioSocketChannel channel, Throwable failure, boolean mayInvokeDirect) {
            CompletionPort to = channel != null ? channel.port() : port;
            if (!owner.deliver(group, to, channel, failure, mayInvokeDirect) && channel != null) {
                closeQuietly(channel); // cancelled meanwhile: nobody would ever own the connection
            }
        }
    }

    @Override
    @SuppressWarnings("unchecked")
    public <A> void accept(A attachment, CompletionHandler<AsynchronousSocketChannel, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        startAccept(new Accept(Owner.of(handler, attachment)));
    }

    @Override
    public Future<AsynchronousSocketChannel> accept() {
        PendingFuture<AsynchronousSocketChannel> future = new PendingFuture<>(this);
        Accept request = new Accept(Owner.of(future));
        future.onCancel(() -> withdrawn(request));
        startAccept(request);
        return future;
    }

    private void startAccept(Accept request) {
        if (closed && request.owner.future() == null) { // the one accept outcome the JDK may invoke directly
            request.owner.deliver(group, port, null, new ClosedChannelException(), true);
            return;
        }
        SocketChannel accepted = null;
        Throwable failure = null;
        synchronized (lock) {
            if (closed) {
                failure = new ClosedChannelException();
            } else {
                if (accept != null) {
                    throw new AcceptPendingException();
                }
                try {
                    if (listener.getLocalAddress() == null) {
                        throw new NotYetBoundException();
                    }
                    accepted = acceptOrWait(request);
                } catch (IOException e) {
                    failure = e;
                }
            }
        }
        if (failure != null) {
            request.deliver(null, failure, false);
        } else if (accepted != null) {
            request.wrap(accepted, false);
        }
    }

    /**
     * Under the lock: a pending connection, or null with {@code request} waiting for one. Off the
     * harvesting thread, a connection can come after the first look and be harvested before the read
     * is queued, with nothing waiting for it; the second look finds it.
     */
    private SocketChannel acceptOrWait(Accept request) throws IOException {
        SocketChannel accepted = listener.accept();
        if (accepted != null) {
            watch.detachQuietly(); // connections wait for the accepts: no need to hear of each one that comes
            return accepted;
        }
        boolean queuedHere = !watch.queued;
        watch.start();
        if (queuedHere && !port.onHarvester()) {
            accepted = listener.accept();
        }
        if (accepted == null) {
            accept = request;
        }
        return accepted;
    }

    /**
     * A Future's cancel: true when the accept was still waiting, and now is not; the next pending
     * connection is left for the next accept.
     */
    private boolean withdrawn(Accept request) {
        synchronized (lock) {
            if (accept != request) {
                return false; // accepted or failed meanwhile: that outcome stands
            }
            accept = null;
            return true;
        }
    }

    @Override
    public AsynchronousServerSocketChannel bind(SocketAddress local, int backlog) throws IOException {
        synchronized (lock) {
            if (closed) {
                throw new ClosedChannelException();
            }
            listener.bind(local, backlog);
        }
        return this;
    }

    @Override
    public <T> AsynchronousServerSocketChannel setOption(SocketOption<T> name, T value) throws IOException {
        SocketOptions.checkUsable(name, closed, supportedOptions());
        listener.setOption(name, value);
        return this;
    }

    @Override
    public <T> T getOption(SocketOption<T> name) throws IOException {
        SocketOptions.checkUsable(name, closed, supportedOptions());
        return listener.getOption(name);
    }

    @Override
    public Set<SocketOption<?>> supportedOptions() {
        return SocketOptions.forServer(listener);
    }

    @Override
    public SocketAddress getLocalAddress() throws IOException {
        return listener.getLocalAddress();
    }

    @Override
    public boolean isOpen() {
        return !closed;
    }

    @Override
    public void close() throws IOException {
        Accept pending;
        IOException disposeFailure;
        synchronized (lock) {
            if (closed) {
                return;
            }
            closed = true;
            pending = accept;
            accept = null;
            disposeFailure = watch.close();
        }
        try {
            listener.close();
        } finally {
            if (pending != null) {
                pending.deliver(null, new AsynchronousCloseException(), false);
            }
            group.unregister(this);
        }
        if (disposeFailure != null) {
            throw disposeFailure;
        }
    }

    private static void closeQuietly(Channel channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // it was never handed out
        }
    }

    @Override
    public String toString() {
        return getClass().getSimpleName() + "[" + (closed ? "closed " : "") + listener + "]";
    }
}
