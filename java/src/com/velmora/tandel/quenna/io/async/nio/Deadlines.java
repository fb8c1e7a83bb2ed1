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
import java.util.concurrent.locks.LockSupport;

/**
 * The time-outs of a group's reads and writes. A queued request with a time-out only writes its
 * deadline into itself; one thread, started on first use, sleeps until the earliest deadline it knows
 * of and expires what is due. A request therefore takes no shared lock and allocates nothing for its
 * time-out: under a server that gives every read one, a shared timer queue was where its threads
 * waited, holding their channels' locks while the harvesting thread waited for those.
 *
 * <p>The wake-up rule: a new deadline wakes the thread when the thread is scanning or would sleep
 * past it. The thread sets {@code scanning} before it reads the deadlines and publishes its next
 * wake-up time before it clears the flag; a request writes its deadline before it reads either. So a
 * deadline the scan missed always finds the flag set or the new wake-up time, and an unpark that
 * comes before the park makes the park return at once.
 */
final class Deadlines implements Runnable {
    /** Nanoseconds that stand for never (about 73 years); longer time-outs are cut to this. */
    static final long FAR = Long.MAX_VALUE / 4;
    /** Channels with a time-out queued now or at some time before; each leaves when it closes. */
    private final Set<AsyncioSocketChannel> channels = ConcurrentHashMap.newKeySet();
    private final Object lock = new Object();
    private volatile boolean scanning;
    /** When the thread wakes next (System.nanoTime()); read only while scanning is clear. */
    private volatile long wakeAt = System.nanoTime();
    private volatile Thread thread;
    private volatile boolean closed;

    /** {@code channel} has just queued a request due at {@code deadline}; once per channel it joins. */
    void armed(AsyncioSocketChannel channel, boolean joined, long deadline) {
        if (!joined) {
            channels.add(channel);
        }
        Thread sweeper = thread;
        if (sweeper == null) {
            sweeper = start();
        }
        if (scanning || deadline - wakeAt < 0) {
            LockSupport.unpark(sweeper);
        }
    }

    /** A closed channel has nothing left to expire. */
    void leave(AsyncioSocketChannel channel) {
        channels.remove(channel);
    }

    private Thread start() {
        synchronized (lock) {
            if (thread == null) {
                Thread sweeper = AsyncioChannelGroup.daemon("asyncio-timeout").newThread(this);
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
            scanning = true;
            long now = System.nanoTime();
            long sleep = FAR;
            for (AsyncioSocketChannel channel : channels) {
                sleep = Math.min(sleep, expireDue(channel, now));
            }
            wakeAt = now + sleep;
            scanning = false;
            LockSupport.parkNanos(this, sleep);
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
