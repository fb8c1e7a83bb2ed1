package com.velmora.tandel.quenna.io.async.bench;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * How long a completion that is ready waits for its handler, on a group whose handlers run on an
 * executor. Usage: {@code StallCheck [seconds [connections [executor|fixed]]]}. Clients and an echo server in this
 * process, all on the provider the JVM selects: each side writes a 64-byte message stamped with the
 * time of its write, and the other reads it and answers in kind, ping-pong. Every read and write is
 * issued from an executor thread, half of them from a task of their own rather than the handler
 * itself, reads with a time-out. {@code executor} (the default): a group on that executor, whose
 * threads are then the group's pool; {@code fixed}: a group of a fixed pool of its own, so that the
 * tasks run on threads outside the group and what completes at once there is handed to the group. A read is ready once its data is written by the peer (the later of
 * that and its initiation), a write at once. After a second of warm-up, every completion's delay goes
 * into a histogram of 10 µs steps; prints
 * "completions=.. p50_ms=.. p99_ms=.. p999_ms=.. max_ms=.. over_50ms=..".
 */
public final class StallCheck {
    private static final int MESSAGE = 64;
    private static final long STEP_NANOS = 10_000;
    private static final int STEPS = 100_000; // one second; longer delays land in the last step
    private static final long STALL_NANOS = TimeUnit.MILLISECONDS.toNanos(50);

    private static final List<Histogram> histograms = new CopyOnWriteArrayList<>();
    private static final ThreadLocal<Histogram> local = ThreadLocal.withInitial(() -> {
        Histogram h = new Histogram();
        histograms.add(h);
        return h;
    });
    private static volatile long measureFrom;
    private static volatile boolean stopping;
    private static ExecutorService executor;

    private StallCheck() {
    }

    /** One thread's counts; read once the run is over. */
    private static final class Histogram {
        final long[] counts = new long[STEPS];
        long max;
        long stalls;

        void record(long nanos) {
            counts[(int) Math.min(STEPS - 1, nanos / STEP_NANOS)]++;
            max = Math.max(max, nanos);
            if (nanos > STALL_NANOS) {
                stalls++;
            }
        }
    }

    private static void record(long readyAt) {
        long now = System.nanoTime();
        if (readyAt >= measureFrom) {
            local.get().record(now - readyAt);
        }
    }

    /** Issues {@code operation} directly or from a task of its own, alternately per connection. */
    private static void issue(boolean fromTask, Runnable operation) {
        if (fromTask) {
            executor.execute(operation);
        } else {
            operation.run();
        }
    }

    /** One side of a connection: writes its message stamped with the time of the write, reads one, and again. */
    private static final class Side {
        final AsynchronousSocketChannel channel;
        final boolean fromTask;
        final ByteBuffer buffer = ByteBuffer.allocateDirect(MESSAGE);
        long issuedAt;

        Side(AsynchronousSocketChannel channel, boolean fromTask) {
            this.channel = channel;
            this.fromTask = fromTask;
        }

        void write() {
            if (stopping) {
                return;
            }
            issue(fromTask, () -> {
                issuedAt = System.nanoTime();
                buffer.putLong(0, issuedAt);
                channel.write(buffer, this, WRITTEN);
            });
        }

        void read() {
            if (stopping) {
                return;
            }
            buffer.clear();
            issue(fromTask, () -> {
                issuedAt = System.nanoTime();
                channel.read(buffer, 10, TimeUnit.SECONDS, this, READ);
            });
        }
    }

    private static final CompletionHandler<Integer, Side> WRITTEN = new CompletionHandler<>() {
        @Override
        public void completed(Integer bytes, Side side) {
            record(side.issuedAt);
            if (side.buffer.hasRemaining()) {
                side.issuedAt = System.nanoTime();
                side.channel.write(side.buffer, side, this);
            } else {
                side.read();
            }
        }

        @Override
        public void failed(Throwable e, Side side) {
            fail(e, side);
        }
    };

    private static final CompletionHandler<Integer, Side> READ = new CompletionHandler<>() {
        @Override
        public void completed(Integer bytes, Side side) {
            if (bytes < 0) {
                close(side);
                return;
            }
            if (side.buffer.position() == MESSAGE && bytes == MESSAGE) {
                record(Math.max(side.issuedAt, side.buffer.getLong(0))); // whole at once: its stamp holds
            }
            if (side.buffer.hasRemaining()) {
                side.issuedAt = System.nanoTime();
                side.channel.read(side.buffer, 10, TimeUnit.SECONDS, side, this);
                return;
            }
            side.buffer.clear();
            side.write();
        }

        @Override
        public void failed(Throwable e, Side side) {
            fail(e, side);
        }
    };

    private static void fail(Throwable e, Side side) {
        if (!stopping) {
            System.err.println("connection failed: " + e);
        }
        close(side);
    }

    private static void close(Side side) {
        try {
            side.channel.close();
        } catch (IOException ignored) {
            // it is going anyway
        }
    }

    public static void main(String[] args) throws Exception {
        int seconds = args.length > 0 ? Integer.parseInt(args[0]) : 60;
        int connections = args.length > 1 ? Integer.parseInt(args[1]) : 200;
        boolean fixed = args.length > 2 && args[2].equals("fixed");
        int threads = Math.max(2, Runtime.getRuntime().availableProcessors());
        executor = Executors.newFixedThreadPool(threads);
        AsynchronousChannelGroup group = fixed
                ? AsynchronousChannelGroup.withFixedThreadPool(threads, Executors.defaultThreadFactory())
                : AsynchronousChannelGroup.withThreadPool(executor);
        AsynchronousServerSocketChannel listener = AsynchronousServerSocketChannel.open(group)
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
        List<Side> clients = new ArrayList<>();
        for (int i = 0; i < connections; i++) {
            AsynchronousSocketChannel client = AsynchronousSocketChannel.open(group);
            client.connect(listener.getLocalAddress()).get();
            AsynchronousSocketChannel served = listener.accept().get();
            new Side(served, i % 2 == 0).read();
            clients.add(new Side(client, i % 2 == 1));
        }
        measureFrom = System.nanoTime() + TimeUnit.SECONDS.toNanos(1);
        for (Side client : clients) {
            client.write();
        }
        Thread.sleep(TimeUnit.SECONDS.toMillis(seconds + 1));
        stopping = true;
        group.shutdownNow();
        group.awaitTermination(10, TimeUnit.SECONDS);
        executor.shutdownNow();
        executor.awaitTermination(10, TimeUnit.SECONDS);
        report();
    }

    private static void report() {
        long[] counts = new long[STEPS];
        long max = 0;
        long stalls = 0;
        for (Histogram h : histograms) {
            for (int i = 0; i < STEPS; i++) {
                counts[i] += h.counts[i];
            }
            max = Math.max(max, h.max);
            stalls += h.stalls;
        }
        long total = 0;
        for (long c : counts) {
            total += c;
        }
        System.out.printf("completions=%d p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f max_ms=%.2f over_50ms=%d%n", total,
                quantile(counts, total, 0.5), quantile(counts, total, 0.99), quantile(counts, total, 0.999), max / 1e6,
                stalls);
    }

    /** The upper edge of the step holding the {@code q} quantile, in ms. */
    private static double quantile(long[] counts, long total, double q) {
        long rank = (long) Math.ceil(q * total);
        long seen = 0;
        for (int i = 0; i < STEPS; i++) {
            seen += counts[i];
            if (seen >= rank) {
                return (i + 1) * STEP_NANOS / 1e6;
            }
        }
        return STEPS * STEP_NANOS / 1e6;
    }
}
