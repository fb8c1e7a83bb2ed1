package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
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
        List<String> command = new ArrayList<>(List.of(javaCommand(), "-cp", classPath(),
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

    private static String javaCommand() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The host and test jars and the assertions the test helpers use, wherever the launcher found them. */
    private static String classPath() throws IOException {
        List<Path> jars = List.of(jarOf(AsyncLibrary.class), jarOf(HostMistakeProbe.class),
                jarOf(org.junit.jupiter.api.Assertions.class), jarOf(org.opentest4j.AssertionFailedError.class));
        return String.join(File.pathSeparator, jars.stream().map(Path::toString).distinct().toList());
    }

    private static Path jarOf(Class<?> type) throws IOException {
        try {
            return Paths.get(type.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (java.net.URISyntaxException e) {
            throw new IOException(e);
        }
    }
}
