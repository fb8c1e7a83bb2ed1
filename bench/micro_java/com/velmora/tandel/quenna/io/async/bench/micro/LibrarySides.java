package com.velmora.tandel.quenna.io.async.bench.micro;

import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import com.velmora.tandel.quenna.io.async.IOCB;
import java.io.IOException;

/** The library's side of each case: requests through aio_multiIO3 on the attached channel. */
final class LibrarySides {
    private static final long CALL_ID = 1;
    private static final int HARVEST_TIMEOUT_MS = 1000;

    private LibrarySides() {
    }

    /** A read that would block, with waiting not allowed: settled at once with nothing moved, not queued. */
    static final class TriedOnly implements Side {
        private final IOCB request;
        private final long address;

        TriedOnly(LibraryChannel library) {
            request = library.request(1, CALL_ID);
            address = request.address();
        }

        @Override
        public void once() {
            if (AsyncLibrary.aio_multiIO3(address, 0, 1, true, false, 0, false) || request.getBytes() != 0) {
                throw new IllegalStateException("a read on the empty socket was queued or moved bytes");
            }
        }
    }

    /** A read that would block is queued (true), then withdrawn by aio_cancel2. */
    static final class QueuedAndCancelled implements Side {
        private final long channel;
        private final long request;

        QueuedAndCancelled(LibraryChannel library) {
            channel = library.channel;
            request = library.request(1, CALL_ID).address();
        }

        @Override
        public void once() {
            if (!AsyncLibrary.aio_multiIO3(request, 0, 1, true, false, 1, false)) {
                throw new IllegalStateException("a read on the empty socket was not queued");
            }
            if (AsyncLibrary.aio_cancel2(channel, CALL_ID) != 0) {
                throw new IllegalStateException("the queued read was not withdrawn");
            }
        }
    }

    /** A read of {@code count} one-byte buffers that finds its bytes waiting. */
    static final class ImmediateRead extends PeerFilled {
        private final IOCB request;
        private final long address;

        ImmediateRead(LibraryChannel library, LoopbackPair pair, int count) {
            super(pair, count);
            request = library.request(count, CALL_ID);
            address = request.address();
        }

        @Override
        public void once() {
            if (AsyncLibrary.aio_multiIO3(address, 0, count, true, false, 1, false) || request.getBytes() != count) {
                throw new IllegalStateException("read of " + count + " waiting bytes gave " + request.getBytes()
                        + ", errorCode " + request.getErrorCode());
            }
        }
    }

    /** A write of {@code count} one-byte buffers into a socket with room. */
    static final class ImmediateWrite extends PeerDrained {
        private final IOCB request;
        private final long address;

        ImmediateWrite(LibraryChannel library, LoopbackPair pair, int count) {
            super(pair, count);
            request = library.request(count, CALL_ID);
            address = request.address();
        }

        @Override
        public void once() {
            if (AsyncLibrary.aio_multiIO3(address, 0, count, false, false, 1, false) || request.getBytes() != count) {
                throw new IllegalStateException("write of " + count + " bytes gave " + request.getBytes()
                        + ", errorCode " + request.getErrorCode());
            }
        }
    }

    /** A read is queued on the empty socket, the peer writes one byte, a harvest completes the read. */
    static final class QueuedAndHarvested implements Side {
        private final LoopbackPair pair;
        private final long port;
        private final long request;
        private final IOCB record;
        private final long[] records;

        QueuedAndHarvested(LibraryChannel library, LoopbackPair pair) {
            this.pair = pair;
            port = library.port;
            request = library.request(1, CALL_ID).address();
            record = library.record();
            records = new long[] {record.address()};
        }

        @Override
        public void once() throws IOException {
            if (!AsyncLibrary.aio_multiIO3(request, 0, 1, true, false, 1, false)) {
                throw new IllegalStateException("a read on the empty socket was not queued");
            }
            pair.sendByte();
            if (AsyncLibrary.aio_getioev3(records, 1, HARVEST_TIMEOUT_MS, port) != 1 || record.getBytes() != 1) {
                throw new IllegalStateException("the queued read was not completed with the peer's byte");
            }
        }
    }
}
