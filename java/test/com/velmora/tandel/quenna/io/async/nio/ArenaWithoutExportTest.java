package com.velmora.tandel.quenna.io.async.nio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.velmora.tandel.quenna.io.async.nio.Nio2.Form;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Link;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Peer;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Rig;
import com.velmora.tandel.quenna.io.async.nio.Nio2.Started;
import java.nio.ByteBuffer;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Arena buffers in a JVM without {@code --add-exports java.base/jdk.internal.access}, where the
 * library's provider cannot hold an arena's session (JDK 22 and later).
 */
@Timeout(60)
class ArenaWithoutExportTest {
    static Stream<Named<AsynchronousChannelProvider>> providers() {
        return Nio2.providers();
    }

    /**
     * A shared arena closed under a queued read: the JDK refuses the close; the library's provider
     * lets it happen, since it never queued the arena's address, and fails the read when its bytes
     * come. Either way no byte lands in memory that is no longer the buffer's, such as a new arena's
     * allocation of the same size.
     */
    @ParameterizedTest
    @MethodSource("providers")
    void aClosedArenasMemoryIsNeverWrittenByAQueuedRead(AsynchronousChannelProvider provider) throws Exception {
        assumeFalse(Object.class.getModule().isExported("jdk.internal.access",
                ArenaWithoutExportTest.class.getModule()), "this JVM has the export");
        AutoCloseable arena = Nio2.openArena("ofShared");
        try (Rig rig = new Rig(provider); Peer peer = new Peer(); Link link = rig.link(peer)) {
            ByteBuffer buffer = Nio2.arenaBuffer(arena, 16);
            Started<Integer> read = Form.HANDLER.startRead(link.channel, buffer);
            Thread.sleep(50); // the read is queued
            boolean closed = closes(arena);
            try (AutoCloseable next = Nio2.openArena("ofShared")) {
                ByteBuffer other = Nio2.arenaBuffer(next, 16);
                link.peerSends(new byte[] {7, 8});
                boolean completed = read.completedNormally();
                byte[] untouched = new byte[16];
                other.get(0, untouched);
                assertArrayEquals(new byte[16], untouched, "a read wrote into another allocation");
                if (closed) {
                    assertFalse(completed, "a read into a closed arena reported success");
                } else {
                    assertEquals(2, read.result());
                    assertEquals(8, buffer.get(1));
                }
            }
        } finally {
            closes(arena);
        }
    }

    private static boolean closes(AutoCloseable arena) throws Exception {
        try {
            arena.close();
            return true;
        } catch (IllegalStateException refused) { // acquired by a pending read, or already closed
            return false;
        }
    }
}
