package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;

/**
 * Bytes allocated per echoed message on an NIO.2 socket channel of a provider: a channel of a group with
 * one thread echoes with a CompletionHandler (read into a direct or a heap buffer, write it back, read
 * again; a heap buffer's bytes pass through the provider's staging memory),
 * while a blocking peer on the calling thread sends a message and reads its echo. Allocation is counted
 * on every thread of the JVM, since the handlers run on the group's thread.
 */
final class ProviderEcho implements AutoCloseable {
    static final int MESSAGE = 64;
    private static final int BUFFER = 16 * 1024;
    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    /** What the round trips of one measurement cost, per round trip. */
    record Figures(double bytesPerMessage, double readsPerMessage, double writesPerMessage) {
    }

    private final AsynchronousChannelGroup group;
    private final AsynchronousSocketChannel channel;
    private final SocketChannel peer;
    private final Echo echo;
    private final ByteBuffer message = ByteBuffer.allocateDirect(MESSAGE);

    ProviderEcho(AsynchronousChannelProvider provider, boolean heap)
            throws IOException, InterruptedException, ExecutionException {
        group = provider.openAsynchronousChannelGroup(1, task -> new Thread(task, "echo-harvester"));
        channel = provider.openAsynchronousSocketChannel(group);
        try (ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            channel.connect(listener.getLocalAddress()).get();
            peer = listener.accept();
        }
        channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
        peer.setOption(StandardSocketOptions.TCP_NODELAY, true);
        echo = new Echo(channel, heap ? ByteBuffer.allocate(BUFFER) : ByteBuffer.allocateDirect(BUFFER));
        echo.start();
    }

    /** Runs {@code messages} round trips and counts what every thread allocated meanwhile. */
    Figures measure(int messages) throws IOException {
        long reads = echo.reads;
        long writes = echo.writes;
        Snapshot before = Snapshot.take();
        roundTrips(messages);
        long allocated = allocatedSince(before);
        return new Figures((double) allocated / messages, (double) (echo.reads - reads) / messages,
                (double) (echo.writes - writes) / messages);
    }

    void roundTrips(int messages) throws IOException {
        for (int i = 0; i < messages; i++) {
            message.clear();
            while (message.hasRemaining()) {
                peer.write(message);
            }
            message.clear();
            while (message.hasRemaining()) {
                if (peer.read(message) < 0) {
                    throw new IllegalStateException("the echo ended", echo.failure);
                }
            }
        }
    }

    /** Bytes allocated so far by each live thread; -1 for a thread that ended meanwhile. */
    private record Snapshot(long[] ids, long[] bytes) {
        static Snapshot take() {
            long[] ids = THREADS.getAllThreadIds();
            return new Snapshot(ids, THREADS.getThreadAllocatedBytes(ids));
        }

        long of(long id) {
            for (int i = 0; i < ids.length; i++) {
                if (ids[i] == id) {
                    return Math.max(bytes[i], 0);
                }
            }
            return 0;
        }
    }

    /** Sum over the threads alive now of what each allocated since {@code before} (from 0 for new ones). */
    private static long allocatedSince(Snapshot before) {
        Snapshot now = Snapshot.take();
        long total = 0;
        for (int i = 0; i < now.ids().length; i++) {
            if (now.bytes()[i] >= 0) {
                total += now.bytes()[i] - before.of(now.ids()[i]);
            }
        }
        return total;
    }

    @Override
    public void close() throws IOException {
        channel.close();
        peer.close();
        group.shutdownNow();
        try {
            group.awaitTermination(10, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Reads into its buffer, writes what it read back, and reads again. */
    private static final class Echo {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer buffer;
        volatile long reads;
        volatile long writes;
        volatile Throwable failure;

        private final CompletionHandler<Integer, Void> afterRead = new CompletionHandler<>() {
            @Override
            public void completed(Integer bytes, Void unused) {
                reads++;
                if (bytes < 0) {
                    fail(new IOException("the peer closed"));
                    return;
                }
                buffer.flip();
                channel.write(buffer, null, afterWrite);
            }

            @Override
            public void failed(Throwable e, Void unused) {
                fail(e);
            }
        };

        private final CompletionHandler<Integer, Void> afterWrite = new CompletionHandler<>() {
            @Override
            public void completed(Integer bytes, Void unused) {
                writes++;
                if (buffer.hasRemaining()) {
                    channel.write(buffer, null, afterWrite);
                } else {
                    start();
                }
            }

            @Override
            public void failed(Throwable e, Void unused) {
                fail(e);
            }
        };

        Echo(AsynchronousSocketChannel channel, ByteBuffer buffer) {
            this.channel = channel;
            this.buffer = buffer;
        }

        void start() {
            buffer.clear();
            channel.read(buffer, null, afterRead);
        }

        /** Closing the channel ends the peer's wait for an echo, which then reports the failure. */
        private void fail(Throwable e) {
            failure = e;
            try {
                channel.close();
            } catch (IOException closing) {
                e.addSuppressed(closing);
            }
        }
    }
}
