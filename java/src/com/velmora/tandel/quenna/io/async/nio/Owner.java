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

import java.nio.channels.CompletionHandler;

/**
 * Whom an operation's outcome goes to: its Future, or its handler with the attachment. This is the one
 * place that tells the two apart: a {@link PendingFuture} is a handler completed here, never invoked on
 * a thread of the group.
 */
final class Owner<V> {
    private final CompletionHandler<V, Object> handler;
    private final Object attachment;

    private Owner(CompletionHandler<V, Object> handler, Object attachment) {
        this.handler = handler;
        this.attachment = attachment;
    }

    @SuppressWarnings("unchecked")
    static <V, A> Owner<V> of(CompletionHandler<V, ? super A> handler, A attachment) {
        return new Owner<>((CompletionHandler<V, Object>) handler, attachment);
    }

    static <V> Owner<V> of(PendingFuture<V> future) {
        return new Owner<>(future, null);
    }

    /** The Future, null for a handler. */
    PendingFuture<V> future() {
        return future(handler);
    }

    /** {@code handler} as the Future it is, else null. */
    @SuppressWarnings("unchecked")
    static <V> PendingFuture<V> future(CompletionHandler<V, Object> handler) {
        return handler instanceof PendingFuture ? (PendingFuture<V>) handler : null;
    }

    /** Tells the owner; see the static form. */
    boolean deliver(AsyncioChannelGroup group, CompletionPort port, V value, Throwable failure,
            boolean mayInvokeDirect) {
        return deliver(group, port, handler, attachment, value, failure, mayInvokeDirect);
    }

    /**
     * Tells {@code handler}: completes it when it is a Future, else invokes it with {@code attachment},
     * directly when {@code mayInvokeDirect} and the group lets this thread, else on a thread of the
     * group. False only for a Future that had ended already (cancelled).
     */
    static <V> boolean deliver(AsyncioChannelGroup group, CompletionPort port, CompletionHandler<V, Object> handler,
            Object attachment, V value, Throwable failure, boolean mayInvokeDirect) {
        PendingFuture<V> future = future(handler);
        if (future != null) {
            return failure != null ? future.completeExceptionally(failure) : future.complete(value);
        }
        if (mayInvokeDirect) {
            group.invoke(port, handler, attachment, value, failure);
        } else {
            group.dispatch(port, handler, attachment, value, failure);
        }
        return true;
    }
}
