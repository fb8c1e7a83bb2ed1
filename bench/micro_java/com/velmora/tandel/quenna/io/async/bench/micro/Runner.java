package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;
import java.lang.management.ManagementFactory;

/**
 * Runs a side for a number of operations on the calling thread: only the batches of operations are
 * timed, the peer's work between them is not; allocation is counted over the whole run.
 */
final class Runner {
    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    private Runner() {
    }

    /** Runs {@code ops} operations of {@code side} and adds their ns/op and bytes/op to {@code into}. */
    static void measure(Side side, int ops, Repetitions into) throws IOException {
        long allocatedBefore = THREADS.getCurrentThreadAllocatedBytes();
        long nanos = timed(side, ops);
        long allocated = THREADS.getCurrentThreadAllocatedBytes() - allocatedBefore;
        into.add((double) nanos / ops, (double) allocated / ops);
    }

    /** Runs {@code ops} operations untimed as far as the caller cares: warm-up. */
    static void warm(Side side, int ops) throws IOException {
        timed(side, ops);
    }

    private static long timed(Side side, int ops) throws IOException {
        long nanos = 0;
        for (int done = 0; done < ops;) {
            int batch = side.prepare(ops - done);
            long start = System.nanoTime();
            for (int i = 0; i < batch; i++) {
                side.once();
            }
            nanos += System.nanoTime() - start;
            done += batch;
        }
        return nanos;
    }
}
