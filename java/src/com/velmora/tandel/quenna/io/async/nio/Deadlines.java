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
 * deadline into itself; one thread, started on first use, sleeps until the earliest deadline it knows
 * of and expires what is due. A request therefore takes no shared lock and allocates nothing for its
 * time-out: under a server that gives every read one, a shared timer queue was where its threads
 * waited, holding their channels' locks while the harvesting thread waited for those.
 *
 * <p>The wake-up rule: the thread never sleeps longer than the shortest time-out any request has
 * had, so a deadline written after a scan passed its channel is seen by the next scan, which starts
 * before it is due (late by at most one scan). Only a time-out shorter than every earlier one wakes
 * the thread; it lowers that bound first, and an unpark that comes before the park makes the park
 * return at once. With a server's uniform time-outs nothing wakes the thread but its own deadlines.
 */
final class Deadlines implements Runnable {
    /** Nanoseconds that stand for never (about 73 years); longer time-outs are cut to this. */
    static final long FAR = Long.MAX_VALUE / 4;
    /** Channels with a time-out queued now or at some time before; each leaves when it closes. */
    private final Set<AsyncioSocketChannel> channels = ConcurrentHashMap.newKeySet();
    /** The shortest time-out a request has had, in nanoseconds: the longest the thread sleeps. */
    private final AtomicLong shortest = new AtomicLong(FAR);
    private final Object lock = new Object();
    private volatile Thread thread;
    private volatile boolean closed;

    /**
     * {@code channel} has just queued a request of {@code timeout} nanoseconds (at most {@link #FAR})
     * and written its deadline; {@code joined} once the channel has been here before.
     */
    void armed(AsyncioSocketChannel channel, boolean joined, long timeout) {
        if (!joined) {
            channels.add(channel);
        }
        Thread sweeper = thread;
        if (sweeper == null) {
            sweeper = start();
        }
        if (lowerShortest(timeout)) {
            LockSupport.unpark(sweeper);
        }
    }

    private boolean lowerShortest(long timeout) {
        long bound;
        while (timeout < (bound = shortest.get())) {
            if (shortest.compareAndSet(bound, timeout)) {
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
            long now = System.nanoTime();
            long sleep = shortest.get();
            for (AsyncioSocketChannel channel : channels) {
                sleep = Math.min(sleep, expireDue(channel, now));
            }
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
