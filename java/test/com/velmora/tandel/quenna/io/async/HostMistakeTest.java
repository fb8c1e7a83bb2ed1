package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Host mistakes that would crash a careless native library: each runs in a JVM of its own, which
 * must end normally with the outcome the library promises and the library still working.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class HostMistakeTest {
    private static final String INTERNAL = "AsyncException -99 ";

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "submitIocbZero     | " + INTERNAL + "IOCB address is 0",
        "submitChannelZero  | " + INTERNAL + "IOCB names no channel (pIOChan is 0)",
        "submitDisposed     | " + INTERNAL + "Request on a disposed channel",
        "cancelChannelZero  | returned 1",
        "errorStringNull    | " + INTERNAL + "Null byte array for the error text",
        "harvestRecordZero  | " + INTERNAL + "Completion record address is 0; then harvested 1 call 42 bytes 4",
        "closeDuringHarvest | " + INTERNAL + "Port has a harvest in progress; then harvested 1 call 42 bytes 4;"
                + " then returned closed",
        "shortSpareBuffer   | harvested 1 call 42 bytes 16 jit 1 data true guard true",
        "secondReadQueued   | " + INTERNAL + "Read already queued on this channel; then harvested 1 call 42 bytes 4",
        "secondWriteQueued  | " + INTERNAL + "Write already queued on this channel; then harvested 1 call 42 error 0"
                + " moved true",
        "plainReadAddressZero | harvested 1 call 42 bytes 0 error 14 jit 0",
        "closeWithLiveChannel | " + INTERNAL + "Port has live channels attached; then harvested 1 call 42 bytes 4;"
                + " then returned closed",
    })
    void endsWithTheOutcomeAndNoCrash(String mistake, String expected) throws Exception {
        List<String> command = new ArrayList<>(List.of(FreshJvm.javaCommand(), "-cp", FreshJvm.classPath(
                AsyncLibrary.class, HostMistakeProbe.class, org.junit.jupiter.api.Assertions.class,
                org.opentest4j.AssertionFailedError.class),
                "-Djava.library.path=" + System.getProperty("java.library.path")));
        if (Runtime.version().feature() >= 22) {
            command.addAll(List.of("--enable-native-access=ALL-UNNAMED", "--add-exports",
                    "java.base/sun.nio.ch=ALL-UNNAMED"));
        }
        command.addAll(List.of(HostMistakeProbe.class.getName(), mistake));
        Process probe = new ProcessBuilder(command).redirectErrorStream(true).start();
        String output = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        assertEquals(0, probe.waitFor(), () -> "the probe's JVM ended abnormally:\n" + output);
        assertEquals(expected, output);
    }
}
