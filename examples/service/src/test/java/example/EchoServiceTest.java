package example;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.Random;
import org.junit.Test;

/** Run with the JVM options of the build (Surefire's argLine, Gradle's test.jvmArgs), so on the library's provider. */
public class EchoServiceTest {
    @Test
    public void runsOnTheProviderTheArgLineNames() {
        assertEquals("com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider",
                AsynchronousChannelProvider.provider().getClass().getName());
    }

    @Test
    public void echoesMoreThanOneBufferOfData() throws Exception {
        byte[] sent = new byte[100_000];
        new Random(7).nextBytes(sent);
        try (EchoService service = new EchoService(0, 2); SocketChannel client = SocketChannel.open(service.address())) {
            ByteBuffer out = ByteBuffer.wrap(sent);
            ByteBuffer in = ByteBuffer.allocate(sent.length);
            while (in.hasRemaining()) {
                if (out.hasRemaining()) {
                    client.write(out);
                }
                if (client.read(in) < 0) {
                    break;
                }
            }
            assertArrayEquals(sent, in.array());
        }
    }
}
