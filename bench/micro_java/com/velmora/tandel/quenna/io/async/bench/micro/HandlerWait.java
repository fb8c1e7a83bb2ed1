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
package com.velmora.tandel.quenna.io.async.bench.micro;

import com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;

/**
 * How long handlers wait for completions that are ready, when they hand their next read or write to
 * an application's executor whose threads start it, as servers hand work to their workers: a group
 * of 2 pooled threads, an executor of 2 threads, and C connections of the group to the group, each
 * echoing an 8-byte time stamp back and forth. Every read or write is started on an executor thread
 * and so completes through the group's threads. Prints the round trips made and their median, 99.9th
 * percentile and longest time; a wake-up of the group's threads that went missing shows as round
 * trips as long as the harvest slice (200 ms).
 *
 * <p>Usage: {@code HandlerWait asyncio|jdk [seconds, 20] [connections, 20]}
 */
public final class HandlerWait {
    private static final InetAddress LOOPBACK = InetAddress.getLoopbackAddress();

    private HandlerWait() {
    }

    public static void main(String[] args) throws Exception {
        AsynchronousChannelProvider provider =
                args[0].equals("jdk") ? AsynchronousChannelProvider.provider() : new AsyncioChannelProvider();
        int seconds = args.length > 1 ? Integer.parseInt(args[1]) : 20;
        int connections = args.length > 2 ? Integer.parseInt(args[2]) : 20;
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(2, daemons());
        ExecutorService workers = Executors.newFixedThreadPool(2, daemons());
        List<Pinger> pingers = new ArrayList<>();
        try (AsynchronousServerSocketChannel server = provider.openAsynchronousServerSocketChannel(group)) {
            server.bind(new InetSocketAddress(LOOPBACK, 0));
            for (int i = 0; i < connections; i++) {
                AsynchronousSocketChannel client = provider.openAsynchronousSocketChannel(group);
                Future<AsynchronousSocketChannel> accepted = server.accept();
                client.connect(server.getLocalAddress()).get(10, TimeUnit.SECONDS);
                new Echo(accepted.get(10, TimeUnit.SECONDS), workers).readNext();
                Pinger pinger = new Pinger(client, workers);
                pingers.add(pinger);
                workers.execute(pinger::writeNext);
            }
            Thread.sleep(TimeUnit.SECONDS.toMillis(seconds));
            for (Pinger pinger : pingers) {
                pinger.stopped = true;
            }
            Thread.sleep(500); // the round trips under way end
        }
        group.shutdownNow();
        workers.shutdownNow();
        report(provider, seconds, connections, pingers);
    }

    private static void report(AsynchronousChannelProvider provider, int seconds, int connections,
            List<Pinger> pingers) {
        long total = 0;
        for (Pinger pinger : pingers) {
            synchronized (pinger) {
                total += pinger.count;
            }
        }
        long[] all = new long[(int) total];
        int at = 0;
        for (Pinger pinger : pingers) {
            synchronized (pinger) {
                System.arraycopy(pinger.nanos, 0, all, at, pinger.count);
                at += pinger.count;
            }
        }
        Arrays.sort(all);
        System.out.printf(Locale.ROOT, "%s, %d s, %d connections, group of 2 threads, executor of 2: %d round trips;"
                + " median %.3f ms, p99.9 %.3f ms, longest %.3f ms%n", provider.getClass().getName(), seconds,
                connections, all.length, millis(all, 0.5), millis(all, 0.999), all.length == 0 ? 0.0
                        : all[all.length - 1] / 1e6);
    }

    private static double millis(long[] sorted, double quantile) {
        return sorted.length == 0 ? 0.0 : sorted[(int) Math.min(sorted.length - 1, quantile * sorted.length)] / 1e6;
    }

    private static ThreadFactory daemons() {
        return task -> {
            Thread thread = new Thread(task);
            thread.setDaemon(true);
            return thread;
        };
    }

    /** Sends a time stamp, reads it back, records the round trip, and sends the next one. */
    private static final class Pinger {
        final AsynchronousSocketChannel channel;
        final ExecutorService workers;
        final ByteBuffer out = ByteBuffer.allocateDirect(8);
        final ByteBuffer in = ByteBuffer.allocateDirect(8);
        volatile boolean stopped;
        long[] nanos = new long[1 << 16];
        int count;

        Pinger(AsynchronousSocketChannel channel, ExecutorService workers) {
            this.channel = channel;
            this.workers = workers;
        }

        void writeNext() {
            if (stopped) {
                return;
            }
            out.clear();
            out.putLong(0, System.nanoTime());
            channel.write(out, null, new Step<Integer>() {
                @Override
                public void completed(Integer written, Object unused) {
                    if (out.hasRemaining()) {
                        channel.write(out, null, this);
                    } else {
                        workers.execute(Pinger.this::readBack);
                    }
                }
            });
        }

        void readBack() {
            in.clear();
            channel.read(in, null, new Step<Integer>() {
                @Override
                public void completed(Integer read, Object unused) {
                    if (read < 0) {
                        return;
                    }
                    if (in.hasRemaining()) {
                        channel.read(in, null, this);
                        return;
                    }
                    record(System.nanoTime() - in.getLong(0));
                    workers.execute(Pinger.this::writeNext);
                }
            });
        }

        synchronized void record(long roundTrip) {
            if (count == nanos.length) {
                nanos = Arrays.copyOf(nanos, count * 2);
            }
            nanos[count++] = roundTrip;
        }
    }

    /** Reads 8 bytes and, on an executor thread, writes them back. */
    private static final class Echo {
        final AsynchronousSocketChannel channel;
        final ExecutorService workers;
        final ByteBuffer buffer = ByteBuffer.allocateDirect(8);

        Echo(AsynchronousSocketChannel channel, ExecutorService workers) {
            this.channel = channel;
            this.workers = workers;
        }

        void readNext() {
            buffer.clear();
            channel.read(buffer, null, new Step<Integer>() {
                @Override
                public void completed(Integer read, Object unused) {
                    if (read < 0) {
                        return;
                    }
                    if (buffer.hasRemaining()) {
                        channel.read(buffer, null, this);
                    } else {
                        workers.execute(Echo.this::writeBack);
                    }
                }
            });
        }

        void writeBack() {
            buffer.flip();
            channel.write(buffer, null, new Step<Integer>() {
                @Override
                public void completed(Integer written, Object unused) {
                    if (buffer.hasRemaining()) {
                        channel.write(buffer, null, this);
                    } else {
                        workers.execute(Echo.this::readNext);
                    }
                }
            });
        }
    }

    /** A step of a chain; a failure ends the chain (the channel closes at the end of the run). */
    private abstract static class Step<V> implements CompletionHandler<V, Object> {
        @Override
        public void failed(Throwable exc, Object unused) {
            if (!(exc instanceof IOException)) {
                exc.printStackTrace();
            }
        }
    }
}
