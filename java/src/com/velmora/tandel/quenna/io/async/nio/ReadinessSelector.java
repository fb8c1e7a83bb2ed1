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

/**
 * The thread of a group that waits, with a JDK selector, for what the native library does not do:
 * the end of a non-blocking connect.
 */
final class ReadinessSelector implements Runnable {
    /** Called on the selector thread when the channel is ready; true when it wants no more readiness. */
    interface Ready {
        boolean ready();

        /** The channel can no longer be waited for (closed, or the group terminated). */
        void abandoned(IOException cause);
    }

    /** Opened by the selector thread, so that a group's first channel does not wait for it; null until then. */
    private volatile Selector selector;
    /** Why the selector could not be opened; every wait then ends with it. */
    private volatile IOException openFailure;
    private record Wait(SelectableChannel channel, int operation, Ready callback) {
    }

    private final Queue<Wait> waits = new ConcurrentLinkedQueue<>();
    private volatile boolean closed;

    /** Starts the daemon thread {@code name}, which opens the selector and waits with it. */
    ReadinessSelector(String name) {
        AsyncioChannelGroup.daemon(this, name).start();
    }

    /**
     * Calls {@code callback} when {@code channel} (non-blocking) is ready for {@code operation}. A wait
     * queued before the selector is open is registered once it is.
     */
    void await(SelectableChannel channel, int operation, Ready callback) {
        waits.add(new Wait(channel, operation, callback));
        wakeUp();
        if (openFailure != null) {
            abandonWaits(openFailure); // the thread may have drained the queue before this wait came
        }
    }

    /** Lets the selector drop the keys of channels closed meanwhile, so their descriptors are released. */
    void release() {
        wakeUp();
    }

    void close() {
        closed = true;
        wakeUp();
    }

    /** A selector not yet open needs no wake-up: its thread registers what is queued before it first waits. */
    private void wakeUp() {
        Selector open = selector;
        if (open != null) {
            open.wakeup();
        }
    }

    @Override
    public void run() {
        try {
            selector = Selector.open();
        } catch (IOException e) {
            openFailure = e;
            abandonWaits(e);
            return;
        }
        try {
            while (!closed) {
                registerWaits();
                selector.select();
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
        abandonWaits(cause);
        try {
            selector.close();
        } catch (IOException ignored) {
            // the selector's own descriptors only
        }
    }

    private void abandonWaits(IOException cause) {
        Wait wait;
        while ((wait = waits.poll()) != null) {
            wait.callback.abandoned(cause);
        }
    }
}
