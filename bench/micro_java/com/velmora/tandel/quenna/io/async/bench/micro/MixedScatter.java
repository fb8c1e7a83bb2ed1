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
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * Scattering reads over buffers of both kinds, heap and direct in turn, as a program that reads a
 * header into a heap buffer and a body into a direct one does: a blocking peer in this JVM sends M MiB
 * and the channel reads them with {@code read(ByteBuffer[], ...)}, each read started by the handler of
 * the one before, until all have come, checking every byte. Prints the reads the program made; run it under {@code strace -f -c -e
 * trace=read,readv} to count the system calls each provider makes for them.
 *
 * <p>Usage: {@code MixedScatter asyncio|jdk [MiB, 8] [buffers, 8] [bytes per buffer, 512]}
 */
public final class MixedScatter {
    private static final int PEER_CHUNK = 64 * 1024;

    private MixedScatter() {
    }

    public static void main(String[] args) throws Exception {
        AsynchronousChannelProvider provider =
                args[0].equals("jdk") ? AsynchronousChannelProvider.provider() : new AsyncioChannelProvider();
        long total = (args.length > 1 ? Long.parseLong(args[1]) : 8) << 20;
        int count = args.length > 2 ? Integer.parseInt(args[2]) : 8;
        int size = args.length > 3 ? Integer.parseInt(args[3]) : 512;
        AsynchronousChannelGroup group = provider.openAsynchronousChannelGroup(1, Executors.defaultThreadFactory());
        try (ServerSocketChannel listener = ServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                AsynchronousSocketChannel channel = provider.openAsynchronousSocketChannel(group)) {
            channel.connect(listener.getLocalAddress()).get();
            try (SocketChannel peer = listener.accept()) {
                Thread sender = new Thread(() -> send(peer, total), "peer");
                sender.start();
                long reads = receive(channel, total, count, size);
                sender.join();
                System.out.printf(Locale.ROOT, "%s: %d bytes in %d scattering reads over %d buffers of %d B, "
                        + "heap and direct in turn%n", args[0], total, reads, count, size);
            }
        } finally {
            group.shutdownNow();
            group.awaitTermination(10, TimeUnit.SECONDS);
        }
    }

    private static void send(SocketChannel peer, long total) {
        ByteBuffer chunk = ByteBuffer.allocate(PEER_CHUNK);
        long sent = 0;
        try {
            while (sent < total) {
                chunk.clear();
                int n = (int) Math.min(PEER_CHUNK, total - sent);
                for (int i = 0; i < n; i++) {
                    chunk.put(i, patternByte(sent + i));
                }
                chunk.limit(n);
                while (chunk.hasRemaining()) {
                    sent += peer.write(chunk);
                }
            }
        } catch (IOException e) {
            throw new IllegalStateException("the peer could not send", e);
        }
    }

    /** Reads until {@code total} bytes have come, checking each; returns the reads made. */
    private static long receive(AsynchronousSocketChannel channel, long total, int count, int size)
            throws Exception {
        ByteBuffer[] buffers = new ByteBuffer[count];
        for (int i = 0; i < count; i++) {
            buffers[i] = i % 2 == 0 ? ByteBuffer.allocate(size) : ByteBuffer.allocateDirect(size);
        }
        Reader reader = new Reader(channel, buffers, total);
        reader.next();
        return reader.get();
    }

    /**
     * Each read's handler checks what came and starts the next read, as an NIO.2 program does, so that
     * every read after the first starts on a thread of the group; completes with the reads made.
     */
    private static final class Reader extends CompletableFuture<Long> implements CompletionHandler<Long, Object> {
        private final AsynchronousSocketChannel channel;
        private final ByteBuffer[] buffers;
        private final long total;
        private long received;
        private long reads;

        Reader(AsynchronousSocketChannel channel, ByteBuffer[] buffers, long total) {
            this.channel = channel;
            this.buffers = buffers;
            this.total = total;
        }

        void next() {
            for (ByteBuffer b : buffers) {
                b.clear();
            }
            channel.read(buffers, 0, buffers.length, 0, TimeUnit.SECONDS, null, this);
        }

        @Override
        public void completed(Long result, Object unused) {
            if (result < 0) {
                completeExceptionally(new IllegalStateException("end of stream after " + received + " bytes"));
                return;
            }
            reads++;
            for (ByteBuffer b : buffers) {
                b.flip();
                while (b.hasRemaining()) {
                    if (b.get() != patternByte(received)) {
                        completeExceptionally(new IllegalStateException("byte " + received + " differs"));
                        return;
                    }
                    received++;
                }
            }
            if (received < total) {
                next();
            } else {
                complete(reads);
            }
        }

        @Override
        public void failed(Throwable failure, Object unused) {
            completeExceptionally(failure);
        }
    }

    private static byte patternByte(long offset) {
        return (byte) (offset * 31 + (offset >>> 9));
    }
}
