package com.velmora.tandel.quenna.io.async.bench.micro;

import java.io.IOException;

/** One side of a case: the operation that is timed, and the untimed work the peer does between batches. */
interface Side {
    /**
     * Untimed: makes ready a batch of operations and returns its size, between 1 and {@code wanted}.
     * The batch then runs {@link #once()} exactly that many times.
     */
    default int prepare(int wanted) throws IOException {
        return wanted;
    }

    /** The timed operation; throws when it did not do what the case measures. */
    void once() throws IOException;
}
