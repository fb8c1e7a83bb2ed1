package com.velmora.tandel.quenna.io.async.bench.micro;

import java.util.Arrays;

/** The figures of the repetitions of one side of a case: ns per operation and bytes allocated per operation. */
final class Repetitions {
    private final double[] nanosPerOp;
    private final double[] bytesPerOp;
    private int filled;

    Repetitions(int count) {
        nanosPerOp = new double[count];
        bytesPerOp = new double[count];
    }

    void add(double nanos, double bytes) {
        nanosPerOp[filled] = nanos;
        bytesPerOp[filled] = bytes;
        filled++;
    }

    boolean isEmpty() {
        return filled == 0;
    }

    double medianNanos() {
        return median(nanosPerOp);
    }

    double minNanos() {
        return Arrays.stream(nanosPerOp, 0, filled).min().orElseThrow();
    }

    double maxNanos() {
        return Arrays.stream(nanosPerOp, 0, filled).max().orElseThrow();
    }

    /** The largest of the repetitions, so that an allocation in any of them shows. */
    double maxBytes() {
        return Arrays.stream(bytesPerOp, 0, filled).max().orElseThrow();
    }

    /** The middle value; with an even count, the mean of the two middle ones. */
    private double median(double[] values) {
        double[] sorted = Arrays.copyOf(values, filled);
        Arrays.sort(sorted);
        int middle = filled / 2;
        return filled % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }
}
