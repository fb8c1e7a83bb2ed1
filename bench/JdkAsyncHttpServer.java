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
import java.nio.charset.StandardCharsets;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * HTTP/1.1 keep-alive responder on the JDK's asynchronous socket channels, public API only, so that
 * it runs on any {@code AsynchronousChannelProvider}. Usage: {@code JdkAsyncHttpServer [port [threads]]}:
 * a channel group of a fixed pool of that many threads. Every request, up to its blank line, gets the
 * same short response; pipelined requests are answered in order. Runs until standard input ends.
 */
public final class JdkAsyncHttpServer {
    private static final int BUFFER_SIZE = 16 * 1024;
    private static final byte[] RESPONSE = ("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\n"
            + "Hello, world!").getBytes(StandardCharsets.US_ASCII);
    /** Responses in one buffer, so that pipelined requests are answered by one write. */
    private static final int COPIES = 64;
    private static final ByteBuffer RESPONSES = responses();

    private JdkAsyncHttpServer() {
    }

    private static ByteBuffer responses() {
        ByteBuffer buffer = ByteBuffer.allocateDirect(RESPONSE.length * COPIES);
        for (int i = 0; i < COPIES; i++) {
            buffer.put(RESPONSE);
        }
        return buffer.clear();
    }

    /** One connection: read, answer the requests that ended in it, read again. */
    private static final class Exchange implements CompletionHandler<Integer, Boolean> {
        private static final byte[] END = {'\r', '\n', '\r', '\n'};
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer in = ByteBuffer.allocateDirect(BUFFER_SIZE);
        private final ByteBuffer out = RESPONSES.duplicate();
        /** Bytes of the request end matched so far, across reads. */
        private int matched;
        /** Response bytes not yet sent. */
        private long owed;

        Exchange(AsynchronousSocketChannel channel) {
            this.channel = channel;
        }

        void read() {
            in.clear();
            channel.read(in, Boolean.TRUE, this);
        }

        @Override
        public void completed(Integer bytes, Boolean wasRead) {
            if (bytes < 0) {
                close();
                return;
            }
            if (wasRead) {
                owed += (long) requestsEnded(bytes) * RESPONSE.length;
            } else {
                owed -= bytes;
            }
            if (owed > 0) {
                writeOwed();
            } else {
                read();
            }
        }

        private int requestsEnded(int count) {
            int ended = 0;
            int m = matched;
            for (int i = 0; i < count; i++) {
                byte b = in.get(i);
                if (b == END[m]) {
                    if (++m == END.length) {
                        ended++;
                        m = 0;
                    }
                } else {
                    m = b == '\r' ? 1 : 0;
                }
            }
            matched = m;
            return ended;
        }

        /** Continues the owed responses where the last write stopped, within one period of them. */
        private void writeOwed() {
            int start = (int) ((RESPONSE.length - owed % RESPONSE.length) % RESPONSE.length);
            int size = (int) Math.min(owed, (long) out.capacity() - start);
            out.limit(start + size).position(start);
            channel.write(out, Boolean.FALSE, this);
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
                try {
                    channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
                } catch (IOException e) {
                    // answers all the same
                }
                new Exchange(channel).read();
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
    }
}
