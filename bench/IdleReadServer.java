package com.velmora.tandel.quenna.io.async.bench;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * Keeps a heap-buffer read pending on every connection it accepts, as a keep-alive server does on its
 * idle connections, on whichever provider the JVM selects; what arrives is dropped and the next read
 * queued. Usage: {@code IdleReadServer [port [threads [buffer bytes]]]}. Runs until standard input ends.
 */
public final class IdleReadServer {
    private IdleReadServer() {
    }

    /** One connection's pending read, its heap buffer its own. */
    private static final class Reader implements CompletionHandler<Integer, Void> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer buffer;

        Reader(AsynchronousSocketChannel channel, int size) {
            this.channel = channel;
            this.buffer = ByteBuffer.allocate(size);
        }

        void read() {
            buffer.clear();
            channel.read(buffer, null, this);
        }

        @Override
        public void completed(Integer bytes, Void unused) {
            if (bytes < 0) {
                failed(null, null);
            } else {
                read();
            }
        }

        @Override
        public void failed(Throwable e, Void unused) {
            try {
                channel.close();
            } catch (IOException ignored) {
                // already gone
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        int threads = args.length > 1 ? Integer.parseInt(args[1]) : 2;
        int size = args.length > 2 ? Integer.parseInt(args[2]) : 64 * 1024;
        AsynchronousChannelGroup group = AsynchronousChannelGroup.withFixedThreadPool(threads,
                Executors.defaultThreadFactory());
        AsynchronousServerSocketChannel listener = AsynchronousServerSocketChannel.open(group)
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 4096);
        listener.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel channel, Void unused) {
                listener.accept(null, this);
                new Reader(channel, size).read();
            }

            @Override
            public void failed(Throwable e, Void unused) {
                if (listener.isOpen()) {
                    System.err.println("accept failed: " + e);
                }
            }
        });
        InetSocketAddress bound = (InetSocketAddress) listener.getLocalAddress();
        System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
        while (System.in.read() != -1) {
            // serve until standard input ends
        }
        listener.close();
        group.shutdownNow();
        group.awaitTermination(10, TimeUnit.SECONDS);
    }
}
