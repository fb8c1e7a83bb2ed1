package example.modular;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.Future;

/**
 * Connects two channels of the JDK's chosen provider on loopback and sends a heap and a direct buffer's
 * bytes each way; prints the provider's class and module, or fails.
 */
public final class Echo {
    private Echo() {
    }

    public static void main(String[] args) throws Exception {
        try (AsynchronousServerSocketChannel server = AsynchronousServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                AsynchronousSocketChannel client = AsynchronousSocketChannel.open()) {
            Future<AsynchronousSocketChannel> accepted = server.accept();
            client.connect(server.getLocalAddress()).get();
            try (AsynchronousSocketChannel peer = accepted.get()) {
                pass(client, peer, ByteBuffer.wrap("heap".getBytes(StandardCharsets.US_ASCII)));
                ByteBuffer direct = ByteBuffer.allocateDirect(6).put("direct".getBytes(StandardCharsets.US_ASCII));
                pass(peer, client, direct.flip());
            }
        }
        Class<?> provider = AsynchronousChannelProvider.provider().getClass();
        System.out.println("echoed on " + provider.getName() + " of module " + provider.getModule().getName());
    }

    private static void pass(AsynchronousSocketChannel from, AsynchronousSocketChannel to, ByteBuffer bytes)
            throws Exception {
        String sent = StandardCharsets.US_ASCII.decode(bytes.duplicate()).toString();
        while (bytes.hasRemaining()) {
            from.write(bytes).get();
        }
        ByteBuffer received = ByteBuffer.allocate(sent.length());
        while (received.hasRemaining()) {
            if (to.read(received).get() < 0) {
                throw new IllegalStateException("end of stream before \"" + sent + "\" arrived");
            }
        }
        String got = StandardCharsets.US_ASCII.decode(received.flip()).toString();
        if (!got.equals(sent)) {
            throw new IllegalStateException("sent \"" + sent + "\", received \"" + got + "\"");
        }
    }
}
