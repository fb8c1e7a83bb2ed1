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

import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * The time-outs of a group's reads and writes. A queued request with a time-out only writes its
 * deadline into itself; one thread, started on first use, sleeps until the earliest deadline pending
 * and expires what is due. A request therefore takes no shared lock and allocates nothing for its
 * time-out: under a server that gives every read one, a shared timer queue was where its threads
 * waited, holding their channels' locks while the harvesting thread waited for those.
 *
 * <p>The wake-up rule: {@code wakeAt} is when the thread means to wake. A new deadline earlier than
 * that lowers it and unparks the thread; a later one is left to the scan the thread makes when it
 * wakes (so a server's uniform time-outs never wake it per request). Before it scans, the thread
 * pushes {@code wakeAt} out of reach, so that a deadline armed during the scan, on a channel the scan
 * has passed, lowers it and unparks; after it, it lowers {@code wakeAt} to the earliest deadline the
 * scan found and parks until whatever {@code wakeAt} then is. An unpark that comes before the park
 * makes the park return at once. With nothing pending the thread parks until a deadline is armed.
 */
final class Deadlines implements Runnable {
    /** Nanoseconds that stand for never (about 73 years); longer time-outs are cut to this. */
    static final long FAR = Long.MAX_VALUE / 4;
    /** Channels with a time-out queued now or at some time before; each leaves when it closes. */
    private final Set<AsyncioSocketChannel> channels = ConcurrentHashMap.newKeySet();
    /** The System.nanoTime() at which the thread wakes next, FAR from its last scan when nothing is pending. */
    private final AtomicLong wakeAt = new AtomicLong(System.nanoTime() + FAR);
    private final Object lock = new Object();
    private volatile Thread thread;
    private volatile boolean closed;

    /**
     * {@code channel} has just queued a request that ends at {@code deadline} (a System.nanoTime() at
     * most {@link #FAR} ahead) and written that deadline; {@code joined} once the channel has been
     * here before.
     */
    void armed(AsyncioSocketChannel channel, boolean joined, long deadline) {
        if (!joined) {
            channels.add(channel);
        }
        Thread sweeper = thread;
        if (sweeper == null) {
            sweeper = start();
        }
        if (lowerWakeAt(deadline)) {
            LockSupport.unpark(sweeper);
        }
    }

    /** True when {@code deadline} comes before the planned wake-up, which it then becomes. */
    private boolean lowerWakeAt(long deadline) {
        long planned;
        while (deadline - (planned = wakeAt.get()) < 0) {
            if (wakeAt.compareAndSet(planned, deadline)) {
                return true;
            }
        }
        return false;
    }

    /** A closed channel has nothing left to expire. */
    void leave(AsyncioSocketChannel channel) {
        channels.remove(channel);
    }

    private Thread start() {
        synchronized (lock) {
            if (thread == null) {
                Thread sweeper = AsyncioChannelGroup.daemon(this, "asyncio-timeout");
                thread = sweeper;
                sweeper.start();
            }
            return thread;
        }
    }

    /** The group has terminated: the thread ends. */
    void close() {
        closed = true;
        Thread sweeper = thread;
        if (sweeper != null) {
            LockSupport.unpark(sweeper);
        }
    }

    @Override
    public void run() {
        while (!closed) {
            long now = System.nanoTime();
            wakeAt.set(now + FAR);
            long next = FAR;
            for (AsyncioSocketChannel channel : channels) {
                next = Math.min(next, expireDue(channel, now));
            }
            lowerWakeAt(now + next);
            LockSupport.parkNanos(this, wakeAt.get() - System.nanoTime());
        }
    }

    /** A failure of one channel's expiry must not end the thread the others rely on. */
    private static long expireDue(AsyncioSocketChannel channel, long now) {
        try {
            return channel.expireDue(now);
        } catch (Throwable e) {
            AsyncioChannelGroup.reportUncaught(e);
            return FAR;
        }
    }
}
