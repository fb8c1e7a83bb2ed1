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

import java.io.IOException;
import java.net.SocketAddress;
import java.net.SocketOption;
import java.nio.channels.AcceptPendingException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.Channel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.NotYetBoundException;
import java.nio.channels.SelectionKey;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.Future;

/**
 * A listening channel: the JDK's non-blocking {@link ServerSocketChannel} accepts, the group's
 * selector waits for pending connections, and every accepted socket becomes an
 * {@link AsyncioSocketChannel} of the same group.
 *
 * <p>Once an accept has waited, the selector keeps watching the listener: the next accept that
 * finds no connection waits without waking the selector's thread to register it again, which would
 * otherwise cost each such accept that thread's wake-up and two changes of its epoll registration. A connection that comes while no accept waits ends the watch, and the next accept that has
 * to wait starts it again.
 */
final class AsyncioServerSocketChannel extends AsynchronousServerSocketChannel {
    private final AsyncioChannelGroup group;
    private final CompletionPort port;
    private final ServerSocketChannel listener;
    private final Object lock = new Object();
    private volatile boolean closed;
    private Accept accept;
    private boolean selectorKnowsListener;
    /** The selector watches the listener for {@link #watch}, or is about to. */
    private boolean watching;
    private final Watch watch = new Watch();

    AsyncioServerSocketChannel(AsynchronousChannelProvider provider, AsyncioChannelGroup group) throws IOException {
        super(provider);
        this.group = group;
        this.port = group.nextPort();
        listener = ServerSocketChannel.open();
        try {
            listener.configureBlocking(false);
            group.register(this);
        } catch (IOException | RuntimeException e) {
            listener.close();
            throw e;
        }
    }

    /** The selector's watch of the listener, on behalf of whichever accept waits. */
    private final class Watch implements ReadinessSelector.Ready {
        /** A pending connection: the waiting accept takes it; with none waiting the watch ends. */
        @Override
        public boolean ready() {
            Accept request;
            SocketChannel accepted = null;
            IOException failure = null;
            synchronized (lock) {
                request = accept;
                if (request == null) {
                    watching = false;
                    return true; // closed, cancelled or nobody asked yet: the next accept finds it
                }
                try {
                    accepted = listener.accept();
                } catch (IOException e) {
                    failure = e;
                }
                if (accepted == null && failure == null) {
                    return false; // another process took it
                }
                accept = null;
            }
            if (failure != null) {
                request.deliver(null, failure);
            } else {
                request.wrap(accepted);
            }
            return false;
        }

        @Override
        public void abandoned(IOException cause) {
            Accept request;
            synchronized (lock) {
                watching = false;
                request = accept;
                accept = null;
            }
            if (request != null) {
                request.deliver(null, cause);
            }
        }
    }

    /** A pending accept: its handler or Future. */
    private final class Accept {
        final Owner<AsynchronousSocketChannel> owner;

        Accept(Owner<AsynchronousSocketChannel> owner) {
            this.owner = owner;
        }

        /** Wraps the connection; a group shut down meanwhile refuses it, as the JDK does. */
        void wrap(SocketChannel accepted) {
            AsynchronousSocketChannel channel;
            try {
                channel = new AsyncioSocketChannel(provider(), group, accepted);
            } catch (ShutdownChannelGroupException e) {
                closeQuietly(accepted);
                deliver(null, new IOException(e));
                return;
            } catch (IOException e) {
                closeQuietly(accepted);
                deliver(null, e);
                return;
            }
            deliver(channel, null);
        }

        /** As the JDK, an accept's handler is never invoked on the thread that ends the accept. */
        void deliver(AsynchronousSocketChannel channel, Throwable failure) {
            if (!owner.deliver(group, port, channel, failure, false) && channel != null) {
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
        boolean startWatch = false;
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
                    accepted = listener.accept();
                    if (accepted == null) {
                        accept = request;
                        selectorKnowsListener = true;
                        startWatch = !watching;
                        watching = true;
                    }
                } catch (IOException e) {
                    failure = e;
                }
            }
        }
        if (failure != null) {
            request.deliver(null, failure);
        } else if (accepted != null) {
            request.wrap(accepted);
        } else if (startWatch) {
            group.selector().await(listener, SelectionKey.OP_ACCEPT, watch);
        }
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
        boolean selectorKnows;
        synchronized (lock) {
            if (closed) {
                return;
            }
            closed = true;
            pending = accept;
            accept = null;
            selectorKnows = selectorKnowsListener;
        }
        try {
            listener.close();
        } finally {
            if (selectorKnows) {
                group.selector().release();
            }
            if (pending != null) {
                pending.deliver(null, new AsynchronousCloseException());
            }
            group.unregister(this);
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
