package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.Optional;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Which of the jar's builds the loader takes for the os.name and os.arch a JVM reports. */
class NativeLoaderTest {
    @ParameterizedTest(name = "{0} {1} -> {2}")
    @CsvSource(delimiter = '|', nullValues = "none", value = {
        "Linux    | amd64   | linux-x86_64",
        "Linux    | x86_64  | linux-x86_64",
        "Linux    | aarch64 | linux-aarch64",
        "Linux    | arm64   | linux-aarch64",
        "Linux    | AMD64   | linux-x86_64",
        "Linux    | riscv64 | none",
        "Linux    | x86     | none",
        "Linux    | arm     | none",
        "Linux    | ppc64le | none",
        "Mac OS X | aarch64 | none",
        "Windows 11 | amd64 | none",
    })
    void platformFolderFollowsOsArch(String osName, String osArch, String folder) {
        assertEquals(Optional.ofNullable(folder), NativeLoader.platform(osName, osArch));
    }
}
