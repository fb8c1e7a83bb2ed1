package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * A connected loopback TCP pair with TCP_NODELAY on both ends: the measured end, accepted from a
 * listener, and its peer, a blocking channel on the same thread that feeds and drains it.
 */
final class LoopbackPair implements AutoCloseable {
    /** Socket buffers large enough that a refill or a batch of small writes never fills them. */
    private static final int SOCKET_BUFFER = 1 << 20;
    static final int CHUNK = 1 << 16;

    final SocketChannel measured;
    private final SocketChannel peer;
    private final ByteBuffer chunk = ByteBuffer.allocateDirect(CHUNK);
    private final ByteBuffer oneByte = ByteBuffer.allocateDirect(1);

    LoopbackPair() throws IOException {
        try (ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            peer = SocketChannel.open(listener.getLocalAddress());
            measured = listener.accept();
        }
        for (SocketChannel end : new SocketChannel[] {measured, peer}) {
            end.setOption(StandardSocketOptions.TCP_NODELAY, true);
            end.setOption(StandardSocketOptions.SO_RCVBUF, SOCKET_BUFFER);
            end.setOption(StandardSocketOptions.SO_SNDBUF, SOCKET_BUFFER);
        }
    }

    /** The peer writes {@code bytes} (at most {@link #CHUNK}) towards the measured end. */
    void send(int bytes) throws IOException {
        chunk.clear().limit(bytes);
        while (chunk.hasRemaining()) {
            peer.write(chunk);
        }
    }

    void sendByte() throws IOException {
        oneByte.clear();
        if (peer.write(oneByte) != 1) {
            throw new IllegalStateException("the peer's byte was not written");
        }
    }

    /** The peer reads exactly {@code bytes}, which the measured end has written. */
    void receive(long bytes) throws IOException {
        while (bytes > 0) {
            chunk.clear().limit((int) Math.min(CHUNK, bytes));
            int n = peer.read(chunk);
            if (n < 0) {
                throw new IllegalStateException("the measured end closed");
            }
            bytes -= n;
        }
    }

    @Override
    public void close() throws IOException {
        peer.close();
        measured.close();
    }
}
