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
 * place that tells the two apart.
 */
final class Owner<V> {
    private final CompletionHandler<V, Object> handler;
    private final Object attachment;
    private final PendingFuture<V> future;

    private Owner(CompletionHandler<V, Object> handler, Object attachment, PendingFuture<V> future) {
        this.handler = handler;
        this.attachment = attachment;
        this.future = future;
    }

    @SuppressWarnings("unchecked")
    static <V, A> Owner<V> of(CompletionHandler<V, ? super A> handler, A attachment) {
        return new Owner<>((CompletionHandler<V, Object>) handler, attachment, null);
    }

    static <V> Owner<V> of(PendingFuture<V> future) {
        return new Owner<>(null, null, future);
    }

    /** Whether this is the owner of {@code handler} with {@code attachment}. */
    boolean isFor(CompletionHandler<?, ?> handler, Object attachment) {
        return this.handler == handler && this.attachment == attachment;
    }

    /** The Future, null for a handler. */
    PendingFuture<V> future() {
        return future;
    }

    /**
     * Tells the owner: completes the Future, or invokes the handler, directly when
     * {@code mayInvokeDirect} and the group lets this thread, else on a thread of the group. False
     * only for a Future that had ended already (cancelled).
     */
    boolean deliver(AsyncioChannelGroup group, CompletionPort port, V value, Throwable failure,
            boolean mayInvokeDirect) {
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
