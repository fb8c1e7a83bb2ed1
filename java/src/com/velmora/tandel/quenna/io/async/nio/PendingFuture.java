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

import java.io.Closeable;
import java.io.IOException;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.CompletableFuture;
import java.util.function.BooleanSupplier;

/**
 * The Future of an asynchronous operation. Cancelling it withdraws the request first, and succeeds
 * only if the request was still queued untouched: one whose transfer has run keeps its outcome, so
 * no byte read or written is lost to a cancelled Future. With {@code mayInterruptIfRunning} a
 * successful cancel also closes the channel, as the JDK does.
 *
 * <p>It is also the handler of its request, so that a request keeps one owner whether a Future or a
 * handler waits for it; {@link Owner} completes it in place of invoking it.
 */
final class PendingFuture<V> extends CompletableFuture<V> implements CompletionHandler<V, Object> {
    private final Closeable channel;
    private volatile BooleanSupplier withdraw;

    PendingFuture(Closeable channel) {
        this.channel = channel;
    }

    /**
     * Fails the operation; as the JDK's Futures do, with an IOException around any failure that is
     * neither an IOException nor a SecurityException (a refused buffer, say).
     */
    @Override
    public boolean completeExceptionally(Throwable failure) {
        boolean asIs = failure instanceof IOException || failure instanceof SecurityException;
        return super.completeExceptionally(asIs ? failure : new IOException(failure));
    }

    @Override
    public void completed(V result, Object unused) {
        complete(result);
    }

    @Override
    public void failed(Throwable failure, Object unused) {
        completeExceptionally(failure);
    }

    /** What cancelling does to the request once it is queued: true when the request was withdrawn. */
    void onCancel(BooleanSupplier withdraw) {
        this.withdraw = withdraw;
    }

    @Override
    public boolean cancel(boolean mayInterruptIfRunning) {
        BooleanSupplier action = withdraw;
        if (isDone() || action != null && !action.getAsBoolean()) {
            return false; // over, or ending with its outcome
        }
        if (!super.cancel(mayInterruptIfRunning)) {
            return false;
        }
        if (mayInterruptIfRunning) {
            try {
                channel.close();
            } catch (IOException ignored) {
                // the cancellation stands either way
            }
        }
        return true;
    }
}
