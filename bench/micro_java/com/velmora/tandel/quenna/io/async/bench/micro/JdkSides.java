package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;

/** The JDK's side of each case: the measured end as a non-blocking SocketChannel, direct buffers. */
final class JdkSides {
    private JdkSides() {
    }

    /** {@code count} direct buffers of one byte each. */
    static ByteBuffer[] buffers(int count) {
        ByteBuffer[] buffers = new ByteBuffer[count];
        for (int k = 0; k < count; k++) {
            buffers[k] = ByteBuffer.allocateDirect(1);
        }
        return buffers;
    }

    static SocketChannel nonBlocking(LoopbackPair pair) throws IOException {
        pair.measured.configureBlocking(false);
        return pair.measured;
    }

    /** A read on the empty socket returns 0. */
    static final class EmptyRead implements Side {
        private final SocketChannel channel;
        private final ByteBuffer buffer = ByteBuffer.allocateDirect(1);

        EmptyRead(LoopbackPair pair) throws IOException {
            channel = nonBlocking(pair);
        }

        @Override
        public void once() throws IOException {
            if (channel.read(buffer) != 0) {
                throw new IllegalStateException("a read on the empty socket did not return 0");
            }
        }
    }

    /** {@code read(ByteBuffer)} for one buffer, the scattering {@code read(ByteBuffer[])} for more. */
    static final class ImmediateRead extends PeerFilled {
        private final SocketChannel channel;
        private final ByteBuffer[] buffers;

        ImmediateRead(LoopbackPair pair, int count) throws IOException {
            super(pair, count);
            channel = nonBlocking(pair);
            buffers = buffers(count);
        }

        @Override
        public void once() throws IOException {
            for (ByteBuffer buffer : buffers) {
                buffer.clear();
            }
            long n = count == 1 ? channel.read(buffers[0]) : channel.read(buffers);
            if (n != count) {
                throw new IllegalStateException("read of " + count + " waiting bytes gave " + n);
            }
        }
    }

    /** {@code write(ByteBuffer)} for one buffer, the gathering {@code write(ByteBuffer[])} for more. */
    static final class ImmediateWrite extends PeerDrained {
        private final SocketChannel channel;
        private final ByteBuffer[] buffers;

        ImmediateWrite(LoopbackPair pair, int count) throws IOException {
            super(pair, count);
            channel = nonBlocking(pair);
            buffers = buffers(count);
        }

        @Override
        public void once() throws IOException {
            for (ByteBuffer buffer : buffers) {
                buffer.rewind();
            }
            long n = count == 1 ? channel.write(buffers[0]) : channel.write(buffers);
            if (n != count) {
                throw new IllegalStateException("write of " + count + " bytes gave " + n);
            }
        }
    }

    /** The channel registered for OP_READ: the peer writes one byte, select(), read. */
    static final class SelectedAndRead implements Side, AutoCloseable {
        private final LoopbackPair pair;
        private final SocketChannel channel;
        private final Selector selector;
        private final ByteBuffer buffer = ByteBuffer.allocateDirect(1);

        SelectedAndRead(LoopbackPair pair) throws IOException {
            this.pair = pair;
            channel = nonBlocking(pair);
            selector = Selector.open();
            channel.register(selector, SelectionKey.OP_READ);
        }

        @Override
        public void once() throws IOException {
            pair.sendByte();
            if (selector.select() != 1) {
                throw new IllegalStateException("the peer's byte did not make the channel readable");
            }
            buffer.clear();
            if (channel.read(buffer) != 1) {
                throw new IllegalStateException("the selected channel did not give the peer's byte");
            }
            selector.selectedKeys().clear();
        }

        @Override
        public void close() throws IOException {
            selector.close();
        }
    }
}
