package com.velmora.tandel.quenna.io.async;

import java.util.Arrays;

/**
 * Makes one host mistake, named by its argument, in a JVM of its own and prints what the library
 * answered and whether it still works afterwards. A crash of the library shows as a lost process.
 */
public final class HostMistakeProbe {
    private HostMistakeProbe() {
    }

    public static void main(String[] args) throws Exception {
        AsyncLibrary.load();
        AsyncLibrary.aio_init(0, AsyncException.class);
        try (TestSupport.Loopback loopback = new TestSupport.Loopback();
                TestSupport.Pair pair = loopback.connect()) {
            long port = AsyncLibrary.aio_newCompletionPort();
            long channel = AsyncLibrary.aio_prepare2(pair.serverFd(), port);
            System.out.println(run(args[0], pair, port, channel));
        }
        System.exit(0);
    }

    private static String run(String mistake, TestSupport.Pair pair, long port, long channel) throws Exception {
        switch (mistake) {
            case "submitIocbZero":
                return outcome(() -> AsyncLibrary.aio_multiIO3(0, 0, 1, true, false, 1, false));
            case "submitChannelZero":
                return submitOn(0);
            case "submitDisposed":
                AsyncLibrary.aio_dispose(channel);
                return submitOn(channel);
            case "cancelChannelZero":
                return outcome(() -> AsyncLibrary.aio_cancel2(0, 7));
            case "errorStringNull":
                return outcome(() -> AsyncLibrary.aio_getErrorString(11, null));
            case "harvestRecordZero":
                return harvestWithRecordZero(pair, port, channel);
            case "closeDuringHarvest":
                return closeDuringHarvest(pair, port, channel);
            case "shortSpareBuffer":
                return readIntoShortSpare(pair, port, channel);
            case "secondReadQueued":
                return secondReadWhileQueued(pair, port, channel);
            case "secondWriteQueued":
                return secondWriteWhileQueued(pair, port, channel);
            case "plainReadAddressZero":
                return plainReadIntoAddressZero(pair, port, channel);
            case "closeWithLiveChannel":
                return closeWithLiveChannel(pair, port, channel);
            default:
                throw new IllegalArgumentException(mistake);
        }
    }

    /** Declares no exception: catching AsyncException by name around a native call must compile. */
    private interface Call {
        Object call();
    }

    /** "returned v", or the exception's class, code and message. */
    private static String outcome(Call call) {
        try {
            return "returned " + call.call();
        } catch (AsyncException e) {
            return "AsyncException " + e.getCode() + " " + e.getMessage();
        } catch (Throwable t) {
            return t.getClass().getName() + " " + t.getMessage();
        }
    }

    private static String submitOn(long channel) {
        try (IOCB request = new IOCB(1); NativeBuffer data = new NativeBuffer(8)) {
            request.setPIOChan(channel);
            request.setCallId(7);
            request.setBuffer(0, data.address(), data.length());
            return outcome(() -> AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false));
        }
    }

    /** Queues a read on channel whose data has arrived; the caller harvests it. */
    private static void queueReadWithData(TestSupport.Pair pair, long channel, IOCB request, NativeBuffer data,
            byte[] payload) throws Exception {
        request.setPIOChan(channel);
        request.setCallId(42);
        request.setBuffer(0, data.address(), data.length());
        if (!AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false)) {
            throw new IllegalStateException("the read was not queued");
        }
        pair.send(payload);
        pair.awaitServerReadable(payload.length);
    }

    private static String completion(IOCB record, int n) {
        return "harvested " + n + " call " + record.getCallId() + " bytes " + record.getBytes();
    }

    private static String harvestWithRecordZero(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer data = new NativeBuffer(8)) {
            queueReadWithData(pair, channel, request, data, "abcd".getBytes());
            String refused = outcome(() -> AsyncLibrary.aio_getioev3(new long[] {record.address(), 0}, 2, 1000, port));
            int n = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 5000, port);
            return refused + "; then " + completion(record, n);
        }
    }

    private static String closeDuringHarvest(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer data = new NativeBuffer(8)) {
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, data.address(), data.length());
            AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false);
            int[] harvested = {-1};
            Thread harvester = new Thread(
                    () -> harvested[0] = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 30000, port));
            harvester.start();
            awaitNativeWait(harvester);
            String refused = outcome(() -> {
                AsyncLibrary.aio_closeport2(port);
                return "closed";
            });
            pair.send("late".getBytes());
            harvester.join(10000);
            AsyncLibrary.aio_dispose(channel);
            String closed = outcome(() -> {
                AsyncLibrary.aio_closeport2(port);
                return "closed";
            });
            return refused + "; then " + completion(record, harvested[0]) + "; then " + closed;
        }
    }

    /** Waits until thread is inside the native harvest, and then a little longer for it to reach its wait. */
    private static void awaitNativeWait(Thread thread) throws InterruptedException {
        for (int i = 0; i < 1000; i++) {
            StackTraceElement[] stack = thread.getStackTrace();
            if (stack.length > 0 && stack[0].getMethodName().equals("aio_getioev3")) {
                Thread.sleep(200);
                return;
            }
            Thread.sleep(5);
        }
        throw new IllegalStateException("the harvest never started");
    }

    /** The data that arrives before the second read is the queued read's. */
    private static String secondReadWhileQueued(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB second = new IOCB(1); IOCB record = new IOCB(1);
                NativeBuffer data = new NativeBuffer(8); NativeBuffer other = new NativeBuffer(8)) {
            queueReadWithData(pair, channel, request, data, "abcd".getBytes());
            second.setPIOChan(channel);
            second.setCallId(43);
            second.setBuffer(0, other.address(), other.length());
            String refused = outcome(() -> AsyncLibrary.aio_multiIO3(second.address(), 0, 1, true, false, 1, false));
            int n = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 5000, port);
            return refused + "; then " + completion(record, n);
        }
    }

    private static String secondWriteWhileQueued(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB second = new IOCB(1); IOCB record = new IOCB(1);
                NativeBuffer data = new NativeBuffer(1 << 20)) {
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, data.address(), data.length());
            boolean queued = false;
            for (int i = 0; i < 1000 && !queued; i++) {
                queued = AsyncLibrary.aio_multiIO3(request.address(), 0, 1, false, false, 1, false);
            }
            if (!queued) {
                throw new IllegalStateException("the send buffer never filled");
            }
            second.setPIOChan(channel);
            second.setCallId(43);
            second.setBuffer(0, data.address(), 8);
            String refused = outcome(() -> AsyncLibrary.aio_multiIO3(second.address(), 0, 1, false, false, 1, false));
            Thread drain = new Thread(() -> {
                java.nio.ByteBuffer sink = java.nio.ByteBuffer.allocate(1 << 16);
                try {
                    while (pair.client.read(sink.clear()) >= 0) {
                        // discarded
                    }
                } catch (java.io.IOException ended) {
                    // the probe's JVM is ending
                }
            });
            drain.setDaemon(true);
            drain.start();
            int n = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 5000, port);
            return refused + "; then harvested " + n + " call " + record.getCallId() + " error "
                    + record.getErrorCode() + " moved " + (record.getBytes() > 0);
        }
    }

    /** Address 0 without useJITBuffer is a bad address, not a request for the record's spare buffer. */
    private static String plainReadIntoAddressZero(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer spare = new NativeBuffer(64)) {
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, 0, 8);
            if (!AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false)) {
                throw new IllegalStateException("the read was not queued");
            }
            pair.send("abcd".getBytes());
            pair.awaitServerReadable(4);
            record.setBuffer(0, spare.address(), spare.length());
            int n = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 5000, port);
            return completion(record, n) + " error " + record.getErrorCode() + " jit " + record.getJitBufferUsed();
        }
    }

    private static String closeWithLiveChannel(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer data = new NativeBuffer(8)) {
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, data.address(), data.length());
            AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, false);
            String refused = outcome(() -> {
                AsyncLibrary.aio_closeport2(port);
                return "closed";
            });
            pair.send("late".getBytes());
            int n = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 5000, port);
            AsyncLibrary.aio_dispose(channel);
            String closed = outcome(() -> {
                AsyncLibrary.aio_closeport2(port);
                return "closed";
            });
            return refused + "; then " + completion(record, n) + "; then " + closed;
        }
    }

    private static String readIntoShortSpare(TestSupport.Pair pair, long port, long channel) throws Exception {
        try (IOCB request = new IOCB(1); IOCB record = new IOCB(1); NativeBuffer spare = new NativeBuffer(64)) {
            request.setPIOChan(channel);
            request.setCallId(42);
            request.setBuffer(0, 0, 64);
            AsyncLibrary.aio_multiIO3(request.address(), 0, 1, true, false, 1, true);
            byte[] payload = TestSupport.pattern(3, 0, 64);
            pair.send(payload);
            pair.awaitServerReadable(payload.length);
            record.setBuffer(0, spare.address(), 16);
            int n = AsyncLibrary.aio_getioev3(new long[] {record.address()}, 1, 5000, port);
            byte[] landed = new byte[64];
            spare.get(0, landed, 0, 64);
            boolean guardKept = Arrays.equals(landed, 16, 64, new byte[48], 0, 48);
            boolean dataKept = Arrays.equals(landed, 0, 16, payload, 0, 16);
            return completion(record, n) + " jit " + record.getJitBufferUsed() + " data " + dataKept + " guard "
                    + guardKept;
        }
    }
}
