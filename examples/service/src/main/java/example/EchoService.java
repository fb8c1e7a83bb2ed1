package example;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * An NIO.2 echo service that knows nothing of the library: which provider serves it is chosen when
 * the JVM starts. Usage: {@code EchoService [port]}; it serves on the loopback address until its
 * standard input ends.
 */
public final class EchoService implements AutoCloseable {
    private final AsynchronousChannelGroup group;
    private final AsynchronousServerSocketChannel listener;

    public EchoService(int port, int threads) throws IOException {
        group = AsynchronousChannelGroup.withFixedThreadPool(threads, Executors.defaultThreadFactory());
        listener = AsynchronousServerSocketChannel.open(group)
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
        listener.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel channel, Void unused) {
                listener.accept(null, this);
                new Echo(channel).read();
            }

            @Override
            public void failed(Throwable e, Void unused) {
                // the listener was closed
            }
        });
    }

    public InetSocketAddress address() throws IOException {
        return (InetSocketAddress) listener.getLocalAddress();
    }

    @Override
    public void close() throws IOException, InterruptedException {
        listener.close();
        group.shutdownNow();
        group.awaitTermination(10, TimeUnit.SECONDS);
    }

    /** One connection: read, write back until the buffer is drained, read again. */
    private static final class Echo implements CompletionHandler<Integer, Boolean> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer buffer = ByteBuffer.allocateDirect(16 * 1024);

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
                failed(null, wasRead);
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
            try {
                channel.close();
            } catch (IOException ignored) {
                // already gone
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 7000;
        try (EchoService service = new EchoService(port, 2)) {
            InetSocketAddress bound = service.address();
            System.out.println("provider " + AsynchronousChannelProvider.provider().getClass().getName());
            System.out.println("listening on " + bound.getAddress().getHostAddress() + ":" + bound.getPort());
            while (System.in.read() != -1) {
                // serve until standard input ends
            }
        }
    }
}
