package com.velmora.tandel.quenna.io.async;

import java.io.File;
import java.net.URISyntaxException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.stream.Collectors;

/** The java command and class path for a probe run in a JVM of its own, on the JDK of this one. */
final class FreshJvm {
    private FreshJvm() {
    }

    static String javaCommand() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The jars or directories that hold {@code types}, wherever the launcher found them. */
    static String classPath(Class<?>... types) {
        return Arrays.stream(types).map(FreshJvm::locationOf).map(Path::toString).distinct()
                .collect(Collectors.joining(File.pathSeparator));
    }

    private static Path locationOf(Class<?> type) {
        try {
            return Paths.get(type.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException e) {
            throw new IllegalStateException("no path for the class path of " + type.getName(), e);
        }
    }
}
