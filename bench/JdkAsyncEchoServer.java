package com.velmora.tandel.quenna.io.async.bench;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Echo server on the JDK's asynchronous socket channels, for comparison with the library's
 * EchoServer. Usage: {@code JdkAsyncEchoServer [port [threads]]}: a channel group of a fixed pool of
 * that many threads, which run the accepts as well. Prints the provider it runs on, then the address it
 * listens on. Runs until standard input ends.
 */
public final class JdkAsyncEchoServer {
    private static final int BUFFER_SIZE = 16 * 1024;
    private static final AtomicLong accepted = new AtomicLong();

    private JdkAsyncEchoServer() {
    }

    /** One connection: read, write until the buffer is drained, read again. */
    private static final class Echo implements CompletionHandler<Integer, Boolean> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer buffer = ByteBuffer.allocateDirect(BUFFER_SIZE);

        Echo(AsynchronousSocketChannel channel) {
            this.channel = channel;
        }

        void read() {
            buffer.clear();
            channel.read(buffer, Boolean.TRUE, this);
        }

        @Override
        public void completed(Integer bytes, Boolean wasRead) {
            if (bytes < 0) {
                close();
                return;
            }
            if (wasRead) {
                buffer.flip();
            }
            if (buffer.hasRemaining()) {
                channel.write(buffer, Boolean.FALSE, this);
            } else {
                read();
            }
        }

        @Override
        public void failed(Throwable e, Boolean wasRead) {
            close();
        }

        private void close() {
            try {
                channel.close();
            } catch (IOException ignored) {
                // already gone
            }
        }
    }

    public static void main(String[] args) throws Exception {
        System.out.println("provider " + AsynchronousChannelProvider.provider().getClass().getName());
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        int threads = args.length > 1 ? Integer.parseInt(args[1]) : 2;
        AsynchronousChannelGroup group = AsynchronousChannelGroup.withFixedThreadPool(threads,
                Executors.defaultThreadFactory());
        AsynchronousServerSocketChannel listener = AsynchronousServerSocketChannel.open(group)
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 1024);
        listener.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel channel, Void unused) {
                listener.accept(null, this);
                accepted.incrementAndGet();
                try {
                    channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
                } catch (IOException e) {
                    // echoes all the same
                }
                new Echo(channel).read();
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
        group.shutdownNow(); // closes the remaining connections
        group.awaitTermination(10, TimeUnit.SECONDS);
        System.out.println("stopped: " + accepted.get() + " connections");
    }
}
