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
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Set-up mistakes of a host, each in a JVM of its own: each ends in one message that says what is wrong
 * and what to do, and nothing on standard error but the JDK's own native-access warning goes before it.
 * The probe's class path holds a jar stand-in that carries the build of this machine only, and
 * java.library.path is an empty directory, so a load that looks past asyncio.library.path finds the
 * jar's copy.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class MistakeMessageTest {
    private static final String HOST_PLATFORM = "linux-x86_64";
    private static final String NOT_LOADED = "java.lang.UnsatisfiedLinkError: the asyncio native library is not"
            + " loaded: call AsyncLibrary.load() (or load(true) for the traced build) and let it return before the"
            + " first native method";
    private static final String NEEDS_EXPORT = "the descriptor of a channel needs --add-exports"
            + " java.base/sun.nio.ch=ALL-UNNAMED on JDK 22 and later";
    private static final String DENY_UNSAFE = "--sun-misc-unsafe-memory-access=deny";
    /** The lines of the JDK's warning about a restricted method called without --enable-native-access. */
    private static final Pattern NATIVE_ACCESS_WARNING = Pattern.compile("WARNING: (A restricted method in .* has"
            + " been called|\\S+::\\w+ has been called by .*|Use --enable-native-access=ALL-UNNAMED .*"
            + "|Restricted methods will be blocked in a future release unless native access is enabled)");
    private static final int LATEST = Integer.MAX_VALUE;
    /** In a row's options: the flags JDK 22 and later need, and nothing before. */
    private static final String MODERN = "{the flags from JDK 22}";
    private static final List<String> MODERN_FLAGS = List.of("--enable-native-access=ALL-UNNAMED", "--add-exports",
            "java.base/sun.nio.ch=ALL-UNNAMED");

    @TempDir
    static Path scratch;
    private static Path jar;
    private static Path empty;
    private static Path temporary;

    @BeforeAll
    static void fixtures() throws IOException {
        assumeTrue(Optional.of(HOST_PLATFORM).equals(
                NativeLoader.platform(System.getProperty("os.name"), System.getProperty("os.arch"))),
                "the jar stand-in carries the build of an " + HOST_PLATFORM + " machine");
        Path library = Paths.get(System.getProperty("java.library.path"), System.mapLibraryName("asyncio"));
        jar = scratch.resolve("jar");
        Path folder = Files.createDirectories(jar.resolve("META-INF/native/" + HOST_PLATFORM));
        Files.copy(library, folder.resolve(library.getFileName()));
        empty = Files.createDirectory(scratch.resolve("empty"));
        temporary = Files.createDirectory(scratch.resolve("temporary"));
    }

    /** A case: the JDKs it applies to, the probe JVM's options, the steps and each step's outcome. */
    private static Arguments row(String mistake, int since, int until, List<String> options, List<String> steps,
            List<String> outcomes) {
        return Arguments.of(mistake, since, until, options, steps, outcomes);
    }

    static Stream<Arguments> mistakes() {
        String library = System.getProperty("java.library.path");
        return Stream.of(
                row("a native method before load", 17, LATEST, List.of(), List.of("port"),
                        List.of("port: " + NOT_LOADED)),
                row("aio_init before load", 17, LATEST, List.of(), List.of("init"), List.of("init: " + NOT_LOADED)),
                row("the error text before load", 17, LATEST, List.of(), List.of("errorText"),
                        List.of("errorText: " + NOT_LOADED)),
                row("a native method after a failed load", 17, LATEST,
                        List.of(MODERN, "-Dasyncio.library.path={empty}"),
                        List.of("load", "init"),
                        List.of("load: java.lang.UnsatisfiedLinkError: asyncio.library.path is {empty}, which holds"
                                + " no libasyncio.so: name the directory of libasyncio.so, or leave"
                                + " asyncio.library.path unset for the copy on java.library.path or in the jar",
                                "init: " + NOT_LOADED)),
                row("natives after load (the jar's copy)", 17, LATEST, List.of(MODERN),
                        List.of("load", "init", "port"),
                        List.of("load: ok", "init: ok", "port: ok")),
                row("load called again, as the provider does after the host", 17, LATEST, List.of(MODERN),
                        List.of("load", "init", "load", "port"),
                        List.of("load: ok", "init: ok", "load: ok", "port: ok")),
                row("load called again with no temporary directory left", 17, LATEST,
                        List.of(MODERN, "-Djava.io.tmpdir={temporary}"),
                        List.of("load", "removeTemporaryDirectory", "load"),
                        List.of("load: ok", "removeTemporaryDirectory: ok", "load: ok")),
                row("an os.arch the jar has no build for", 17, LATEST, List.of(MODERN, "-Dos.arch=riscv64"),
                        List.of("load"),
                        List.of("load: java.lang.UnsatisfiedLinkError: cannot load the asyncio library on os.name"
                                + " Linux, os.arch riscv64; looked in: java.library.path ({empty}): no libasyncio.so;"
                                + " this jar: no build for this platform (it carries linux-x86_64 only); build"
                                + " libasyncio.so on this platform and name its directory with"
                                + " -Dasyncio.library.path")),
                row("aarch64 with a jar of x86_64 only", 17, LATEST, List.of(MODERN, "-Dos.arch=aarch64"),
                        List.of("load"),
                        List.of("load: java.lang.UnsatisfiedLinkError: cannot load the asyncio library on os.name"
                                + " Linux, os.arch aarch64; looked in: java.library.path ({empty}): no libasyncio.so;"
                                + " this jar (/META-INF/native/linux-aarch64/libasyncio.so): not there (it carries"
                                + " linux-x86_64 only); configure the aarch64 CMake preset (cmake --preset aarch64),"
                                + " then build the jar again (cmake --build --preset default --target asyncio_jar),"
                                + " which then carries it, or name the directory of a libasyncio.so built for"
                                + " linux-aarch64 with -Dasyncio.library.path")),
                row("asyncio.library.path naming no directory", 17, LATEST,
                        List.of(MODERN, "-Dasyncio.library.path=/nonexistent"), List.of("load"),
                        List.of("load: java.lang.UnsatisfiedLinkError: asyncio.library.path is /nonexistent, which"
                                + " does not exist: name the directory of libasyncio.so, or leave"
                                + " asyncio.library.path unset for the copy on java.library.path or in the jar")),
                row("a provider channel with asyncio.library.path naming no directory", 17, LATEST,
                        List.of(MODERN, "-Dasyncio.library.path=/nonexistent"),
                        List.of("provider", "providerChannel"),
                        List.of("provider: ok", "providerChannel: java.lang.UnsatisfiedLinkError: asyncio.library.path"
                                + " is /nonexistent, which does not exist: name the directory of libasyncio.so, or"
                                + " leave asyncio.library.path unset for the copy on java.library.path or in the jar")),
                row("the host initialises the library a while after the provider was made", 17, 21, List.of(),
                        List.of("provider", "pause", "load", "init", "providerChannel"),
                        List.of("provider: ok", "pause: ok", "load: ok", "init: ok", "providerChannel: ok")),
                row("the host initialises the library a while after the provider was made, with the flags", 22, LATEST,
                        List.of("--enable-native-access=ALL-UNNAMED", "--add-exports", "java.base/sun.nio.ch=ALL-UNNAMED"),
                        List.of("provider", "pause", "load", "init", "providerChannel"),
                        List.of("provider: ok", "pause: ok", "load: ok", "init: ok", "providerChannel: ok")),
                row("asyncio.library.path naming the library's directory", 17, LATEST,
                        List.of(MODERN, "-Dasyncio.library.path=" + library), List.of("load", "init"),
                        List.of("load: ok", "init: ok")),
                row("asyncio.library.path naming the library file itself", 17, LATEST,
                        List.of(MODERN, "-Dasyncio.library.path=" + library + "/libasyncio.so"), List.of("load"),
                        List.of("load: java.lang.UnsatisfiedLinkError: asyncio.library.path is " + library
                                + "/libasyncio.so, a file, not a directory: name the directory of libasyncio.so, "
                                + library + " if it is this file, or leave asyncio.library.path unset for the copy"
                                + " on java.library.path or in the jar")),
                row("the raw API's load without the export", 22, LATEST, List.of(), List.of("load", "port"),
                        List.of("load: java.lang.IllegalStateException: " + NEEDS_EXPORT, "port: " + NOT_LOADED)),
                row("the raw API's load without the export, Unsafe memory access denied", 23, LATEST,
                        List.of(DENY_UNSAFE), List.of("load"),
                        List.of("load: java.lang.IllegalStateException: " + NEEDS_EXPORT)),
                row("a descriptor without the export before JDK 22", 17, 21, List.of(), List.of("descriptor"),
                        List.of("descriptor: ok")),
                row("a descriptor without the export", 22, LATEST, List.of(), List.of("descriptor"),
                        List.of("descriptor: java.lang.IllegalStateException: " + NEEDS_EXPORT)),
                row("a descriptor without the export, Unsafe memory access denied", 23, LATEST,
                        List.of(DENY_UNSAFE), List.of("descriptor"),
                        List.of("descriptor: java.lang.IllegalStateException: " + NEEDS_EXPORT)),
                row("a provider channel without the export before JDK 22", 17, 21, List.of(),
                        List.of("providerChannel"), List.of("providerChannel: ok")),
                row("a provider channel without the export", 22, LATEST, List.of(), List.of("providerChannel"),
                        List.of("providerChannel: java.io.IOException: " + NEEDS_EXPORT)),
                row("a provider channel without the export, Unsafe memory access denied", 23, LATEST,
                        List.of(DENY_UNSAFE), List.of("providerChannel"),
                        List.of("providerChannel: java.io.IOException: " + NEEDS_EXPORT)),
                row("a provider channel with every flag, Unsafe memory access denied", 23, LATEST,
                        List.of(DENY_UNSAFE, "--enable-native-access=ALL-UNNAMED", "--add-exports",
                                "java.base/sun.nio.ch=ALL-UNNAMED"),
                        List.of("providerChannel"), List.of("providerChannel: ok")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("mistakes")
    void endsInOneMessageThatSaysWhatToDo(String mistake, int since, int until, List<String> options,
            List<String> steps, List<String> outcomes) throws Exception {
        int feature = Runtime.version().feature();
        assumeTrue(feature >= since && feature <= until, "not a case on JDK " + feature);
        Path errors = scratch.resolve("stderr.txt");
        Process probe = new ProcessBuilder(command(options, steps)).redirectError(errors.toFile()).start();
        String output = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, probe.waitFor(), () -> "the probe's JVM ended abnormally:\n" + output);
        assertEquals(outcomes.stream().map(MistakeMessageTest::placed).collect(Collectors.toList()),
                output.lines().collect(Collectors.toList()));
        assertEquals(List.of(), otherThanNativeAccessWarnings(Files.readAllLines(errors)));
    }

    private static List<String> command(List<String> options, List<String> steps) {
        List<String> command = new ArrayList<>(List.of(FreshJvm.javaCommand(), "-cp",
                FreshJvm.classPath(AsyncLibrary.class, MistakeMessageProbe.class) + ":" + jar,
                "-Djava.library.path=" + empty));
        for (String option : options) {
            if (!option.equals(MODERN)) {
                command.add(placed(option));
            } else if (Runtime.version().feature() >= 22) {
                command.addAll(MODERN_FLAGS);
            }
        }
        command.add(MistakeMessageProbe.class.getName());
        command.addAll(steps);
        return command;
    }

    private static String placed(String text) {
        return text.replace("{empty}", empty.toString()).replace("{temporary}", temporary.toString());
    }

    private static List<String> otherThanNativeAccessWarnings(List<String> lines) {
        return lines.stream().filter(line -> !line.isBlank() && !NATIVE_ACCESS_WARNING.matcher(line).matches())
                .collect(Collectors.toList());
    }
}
