package com.velmora.tandel.quenna.io.async;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Which of the jar's builds the loader takes, and what its extraction leaves behind. */
class NativeLoaderTest {
    private static final int EXITING_JVMS = 30;
    /** JVMs started at once: enough to crowd the CPUs, so that exits meet extractions under way. */
    private static final int AT_ONCE = 6;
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

    /**
     * A JVM that exits right after making the provider, while the provider's own thread extracts the
     * jar's copy of the library, leaves nothing in java.io.tmpdir: 30 such JVMs, each with a
     * temporary directory of its own, a jar stand-in that carries this machine's build and an empty
     * java.library.path.
     */
    @Test
    void aJvmThatExitsAtOnceLeavesNoExtractedCopy(@TempDir Path scratch) throws Exception {
        Optional<String> platform = NativeLoader.platform(System.getProperty("os.name"), System.getProperty("os.arch"));
        assumeTrue(platform.isPresent(), "no build of the jar for this machine");
        Path library = Paths.get(System.getProperty("java.library.path"), System.mapLibraryName("asyncio"));
        Path jar = scratch.resolve("jar");
        Path folder = Files.createDirectories(jar.resolve("META-INF/native/" + platform.get()));
        Files.copy(library, folder.resolve(library.getFileName()));
        Path empty = Files.createDirectory(scratch.resolve("empty"));
        List<String> left = new ArrayList<>();
        for (int first = 0; first < EXITING_JVMS; first += AT_ONCE) {
            List<Process> jvms = new ArrayList<>();
            List<Path> temporaries = new ArrayList<>();
            for (int i = first; i < Math.min(first + AT_ONCE, EXITING_JVMS); i++) {
                Path temporary = Files.createDirectory(scratch.resolve("tmp-" + i));
                temporaries.add(temporary);
                jvms.add(exitingJvm(jar, empty, temporary).start());
            }
            for (int k = 0; k < jvms.size(); k++) {
                Process jvm = jvms.get(k);
                String output = new String(jvm.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
                assertEquals(0, jvm.waitFor(), output);
                assertEquals("provider: ok", output.lines().filter(line -> !line.startsWith("WARNING:"))
                        .collect(Collectors.joining("\n")));
                left.addAll(contents(temporaries.get(k)));
            }
        }
        assertEquals(List.of(), left, "what exiting JVMs left in their temporary directories");
    }

    private static ProcessBuilder exitingJvm(Path jar, Path empty, Path temporary) {
        List<String> command = new ArrayList<>(List.of(FreshJvm.javaCommand(), "-cp",
                FreshJvm.classPath(AsyncLibrary.class, MistakeMessageProbe.class) + ":" + jar,
                "-Djava.library.path=" + empty, "-Djava.io.tmpdir=" + temporary));
        if (Runtime.version().feature() >= 22) {
            command.addAll(List.of("--enable-native-access=ALL-UNNAMED", "--add-exports",
                    "java.base/sun.nio.ch=ALL-UNNAMED"));
        }
        command.addAll(List.of(MistakeMessageProbe.class.getName(), "provider"));
        return new ProcessBuilder(command).redirectErrorStream(true);
    }

    /** Every file and directory under {@code directory}, by path. */
    private static List<String> contents(Path directory) throws IOException {
        try (Stream<Path> walk = Files.walk(directory)) {
            return walk.filter(path -> !path.equals(directory)).map(Path::toString).collect(Collectors.toList());
        }
    }
}
