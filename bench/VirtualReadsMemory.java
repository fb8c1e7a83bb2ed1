package com.velmora.tandel.quenna.io.async.bench;

import java.lang.management.BufferPoolMXBean;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Locale;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReferenceArray;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.management.ObjectName;

/**
 * Native memory held by virtual threads blocked in heap reads, one per connection, on the provider the
 * JVM selects (JDK 21 and later). Usage: {@code VirtualReadsMemory [connections [buffer bytes]]}
 * (2000, 65536). Connects that many loopback pairs on a group of two threads, starts a virtual thread
 * per connection that calls {@code read(heapBuffer).get()}, and once every one waits, measures the
 * direct buffer pool and, with {@code -XX:NativeMemoryTracking=summary}, the committed memory of NMT's
 * "Other" category (where the JDK's temporary buffers are, from JDK 22); then the peers send 100 bytes
 * each and every read must complete. Prints one line:
 * "connections=.. waiting_direct_mib=.. (before ..) direct_buffers=.. (before ..) other_mib=.. (before ..)
 * completed=.. failed=..", the "before" figures taken with the connections open and no read started.
 */
public final class VirtualReadsMemory {
    private static final int MESSAGE = 100;
    private static final double MIB = 1024.0 * 1024.0;
    private static final Pattern OTHER = Pattern.compile("-\\s+Other \\(reserved=(\\d+)KB, committed=(\\d+)KB\\)");

    private VirtualReadsMemory() {
    }

    public static void main(String[] args) throws Exception {
        int connections = args.length > 0 ? Integer.parseInt(args[0]) : 2000;
        int bufferBytes = args.length > 1 ? Integer.parseInt(args[1]) : 64 * 1024;
        AsynchronousChannelProvider provider = AsynchronousChannelProvider.provider();
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(2, task -> {
            Thread thread = new Thread(task);
            thread.setDaemon(true);
            return thread;
        });
        ServerSocketChannel listener = ServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), connections);
        AsynchronousSocketChannel[] channels = new AsynchronousSocketChannel[connections];
        SocketChannel[] peers = new SocketChannel[connections];
        for (int i = 0; i < connections; i++) {
            channels[i] = provider.openAsynchronousSocketChannel(group);
            channels[i].connect(listener.getLocalAddress()).get();
            peers[i] = listener.accept();
        }
        System.gc();
        double directBefore = direct().getMemoryUsed() / MIB;
        long buffersBefore = direct().getCount();
        double otherBefore = otherMib();

        AtomicReferenceArray<Thread> readers = new AtomicReferenceArray<>(connections);
        AtomicInteger completed = new AtomicInteger();
        AtomicInteger failed = new AtomicInteger();
        ExecutorService virtual = (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor")
                .invoke(null);
        for (int i = 0; i < connections; i++) {
            int k = i;
            virtual.execute(() -> {
                readers.set(k, Thread.currentThread());
                try {
                    int n = channels[k].read(ByteBuffer.allocate(bufferBytes)).get();
                    (n == MESSAGE ? completed : failed).incrementAndGet();
                } catch (Throwable e) {
                    failed.incrementAndGet();
                }
            });
        }
        for (int i = 0; i < connections; i++) {
            while (failed.get() == 0 && (readers.get(i) == null || readers.get(i).getState() != Thread.State.WAITING)) {
                Thread.sleep(1);
            }
        }
        double directWaiting = direct().getMemoryUsed() / MIB;
        long buffersWaiting = direct().getCount();
        double otherWaiting = otherMib();
        for (SocketChannel peer : peers) {
            peer.write(ByteBuffer.wrap(new byte[MESSAGE]));
        }
        virtual.shutdown();
        virtual.awaitTermination(60, TimeUnit.SECONDS);
        System.out.println(String.format(Locale.ROOT, "connections=%d waiting_direct_mib=%.2f (before %.2f)"
                + " direct_buffers=%d (before %d) other_mib=%.2f (before %.2f) completed=%d failed=%d", connections,
                directWaiting, directBefore, buffersWaiting, buffersBefore, otherWaiting, otherBefore,
                completed.get(), failed.get()));
        group.shutdownNow();
    }

    private static BufferPoolMXBean direct() {
        for (BufferPoolMXBean pool : ManagementFactory.getPlatformMXBeans(BufferPoolMXBean.class)) {
            if (pool.getName().equals("direct")) {
                return pool;
            }
        }
        throw new IllegalStateException("no direct buffer pool");
    }

    /** NMT's committed "Other" memory in MiB; NaN without -XX:NativeMemoryTracking. */
    private static double otherMib() throws Exception {
        String summary = (String) ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
        Matcher other = OTHER.matcher(summary);
        return other.find() ? Long.parseLong(other.group(2)) / 1024.0 : Double.NaN;
    }
}
