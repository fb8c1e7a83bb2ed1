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
import java.nio.channels.CancelledKeyException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.SelectableChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ThreadFactory;

/**
 * The thread of a group that waits, with a JDK selector, for what the native library does not do:
 * a listening socket's pending connection and the end of a non-blocking connect.
 */
final class ReadinessSelector implements Runnable {
    /** Called on the selector thread when the channel is ready; true when it wants no more readiness. */
    interface Ready {
        boolean ready();

        /** The channel can no longer be waited for (closed, or the group terminated). */
        void abandoned(IOException cause);
    }

    private final Selector selector;
    private record Wait(SelectableChannel channel, int operation, Ready callback) {
    }

    private final Queue<Wait> waits = new ConcurrentLinkedQueue<>();
    private volatile boolean closed;

    ReadinessSelector(ThreadFactory factory) throws IOException {
        selector = Selector.open();
        factory.newThread(this).start();
    }

    /** Calls {@code callback} when {@code channel} (non-blocking) is ready for {@code operation}. */
    void await(SelectableChannel channel, int operation, Ready callback) {
        waits.add(new Wait(channel, operation, callback));
        selector.wakeup();
    }

    /** Lets the selector drop the keys of channels closed meanwhile, so their descriptors are released. */
    void release() {
        selector.wakeup();
    }

    void close() {
        closed = true;
        selector.wakeup();
    }

    @Override
    public void run() {
        try {
            while (!closed) {
                selector.select();
                registerWaits();
                for (SelectionKey key : selector.selectedKeys()) {
                    handle(key);
                }
                selector.selectedKeys().clear();
            }
        } catch (IOException e) {
            abandonAll(e);
            return;
        }
        abandonAll(new IOException("the channel group has terminated"));
    }

    private void registerWaits() {
        Wait wait;
        while ((wait = waits.poll()) != null) {
            try {
                wait.channel.register(selector, wait.operation, wait.callback);
            } catch (ClosedChannelException | CancelledKeyException e) {
                wait.callback.abandoned(new ClosedChannelException());
            }
        }
    }

    /**
     * The callback may already have handed the channel out, and its new owner may close it at once,
     * cancelling the key under our feet; that ends the wait just as well.
     */
    private static void handle(SelectionKey key) {
        Ready callback = (Ready) key.attachment();
        try {
            if (callback.ready() && key.isValid()) {
                key.interestOps(0);
                key.attach(null); // the key outlives the wait; its handler and attachment must not
            }
        } catch (CancelledKeyException e) {
            // closed meanwhile
        } catch (RuntimeException e) { // a fault of one wait must not stop the others
            AsyncioChannelGroup.reportUncaught(e);
        }
    }

    private void abandonAll(IOException cause) {
        for (SelectionKey key : selector.keys()) {
            if (key.isValid() && key.interestOps() != 0) {
                ((Ready) key.attachment()).abandoned(cause);
            }
        }
        Wait wait;
        while ((wait = waits.poll()) != null) {
            wait.callback.abandoned(cause);
        }
        try {
            selector.close();
        } catch (IOException ignored) {
            // the selector's own descriptors only
        }
    }
}
