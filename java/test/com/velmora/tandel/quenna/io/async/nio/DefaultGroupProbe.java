package com.velmora.tandel.quenna.io.async.nio;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Meets the default group of the provider named by its argument ("jdk" or "asyncio") in a JVM of its
 * own, whose properties configure it: reads a byte on a channel opened without a group and prints
 * "thread " and the name of the thread its handler ran on, or "error " and the Error the group's
 * making threw.
 */
public final class DefaultGroupProbe {
    private DefaultGroupProbe() {
    }

    /** A factory the default group can be told to use: daemon threads named probe-factory-N. */
    public static final class Factory implements ThreadFactory {
        private final AtomicInteger made = new AtomicInteger();

        @Override
        public Thread newThread(Runnable task) {
            Thread thread = new Thread(task, "probe-factory-" + made.incrementAndGet());
            thread.setDaemon(true);
            return thread;
        }
    }

    /** A factory the system class loader cannot instantiate. */
    public static final class Hidden implements ThreadFactory {
        private Hidden() {
        }

        @Override
        public Thread newThread(Runnable task) {
            return new Thread(task);
        }
    }

    public static void main(String[] args) throws Exception {
        AsynchronousChannelProvider provider =
                args[0].equals("jdk") ? AsynchronousChannelProvider.provider() : new AsyncioChannelProvider();
        try (ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            AsynchronousSocketChannel channel;
            try {
                channel = provider.openAsynchronousSocketChannel(null);
            } catch (Error e) {
                System.out.println("error " + e);
                return;
            }
            try (channel) {
                channel.connect(listener.getLocalAddress()).get(10, TimeUnit.SECONDS);
                try (SocketChannel peer = listener.accept()) {
                    peer.write(ByteBuffer.wrap(new byte[] {1}));
                    CompletableFuture<String> ranOn = new CompletableFuture<>();
                    channel.read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Object>() {
                        @Override
                        public void completed(Integer read, Object unused) {
                            ranOn.complete(Thread.currentThread().getName());
                        }

                        @Override
                        public void failed(Throwable exc, Object unused) {
                            ranOn.completeExceptionally(exc);
                        }
                    });
                    System.out.println("thread " + ranOn.get(10, TimeUnit.SECONDS));
                }
            }
        }
    }
}
