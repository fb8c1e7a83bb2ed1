package com.velmora.tandel.quenna.io.async.nio;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Arrays;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReferenceArray;

/**
 * A virtual thread per connection blocked in {@code read(heapBuffer).get()}, as a server of virtual
 * threads on NIO.2 has them; once every thread waits, the peers send and each read must bring its
 * peer's bytes. Usage: {@code VirtualReadsProbe jdk|asyncio connections bufferBytes}; prints
 * "completed N" and ends normally, else names the first failure and exits with 1. JDK 21 and later.
 */
public final class VirtualReadsProbe {
    private static final int MESSAGE = 100;

    private VirtualReadsProbe() {
    }

    public static void main(String[] args) throws Exception {
        AsynchronousChannelProvider provider = args[0].equals("asyncio") ? new AsyncioChannelProvider()
                : AsynchronousChannelProvider.provider();
        int connections = Integer.parseInt(args[1]);
        int bufferBytes = Integer.parseInt(args[2]);
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(2, Executors.defaultThreadFactory());
        ServerSocketChannel listener = ServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), connections);
        AsynchronousSocketChannel[] channels = new AsynchronousSocketChannel[connections];
        SocketChannel[] peers = new SocketChannel[connections];
        for (int i = 0; i < connections; i++) {
            channels[i] = provider.openAsynchronousSocketChannel(group);
            channels[i].connect(listener.getLocalAddress()).get();
            peers[i] = listener.accept();
        }
        AtomicReferenceArray<Thread> readers = new AtomicReferenceArray<>(connections);
        Queue<String> failures = new ConcurrentLinkedQueue<>();
        ExecutorService virtual = (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor")
                .invoke(null);
        for (int i = 0; i < connections; i++) {
            int k = i;
            virtual.execute(() -> {
                readers.set(k, Thread.currentThread());
                try {
                    ByteBuffer buffer = ByteBuffer.allocate(bufferBytes);
                    int n = channels[k].read(buffer).get();
                    if (n != MESSAGE || !Arrays.equals(Arrays.copyOf(buffer.array(), n), message(k))) {
                        failures.add("connection " + k + " read " + n + " bytes, not its peer's " + MESSAGE);
                    }
                } catch (Throwable e) {
                    failures.add("connection " + k + ": " + e);
                }
            });
        }
        awaitAllWaiting(readers, failures);
        for (int i = 0; i < connections; i++) {
            peers[i].write(ByteBuffer.wrap(message(i)));
        }
        virtual.shutdown();
        if (!virtual.awaitTermination(60, TimeUnit.SECONDS)) {
            failures.add("the reads did not all complete");
        }
        group.shutdownNow();
        if (!failures.isEmpty()) {
            System.out.println(failures.size() + " failed, first: " + failures.peek());
            System.exit(1);
        }
        System.out.println("completed " + connections);
    }

    /** Until every reader is parked in its Future's get, or one has failed already. */
    private static void awaitAllWaiting(AtomicReferenceArray<Thread> readers, Queue<String> failures)
            throws InterruptedException {
        for (int i = 0; i < readers.length(); i++) {
            while (failures.isEmpty() && (readers.get(i) == null || readers.get(i).getState() != Thread.State.WAITING)) {
                Thread.sleep(1);
            }
        }
    }

    private static byte[] message(int connection) {
        byte[] data = new byte[MESSAGE];
        for (int i = 0; i < MESSAGE; i++) {
            data[i] = (byte) (i + connection * 31);
        }
        return data;
    }
}
