package com.velmora.tandel.quenna.io.async;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Finds and loads a build of the native library: from the directory the system property
 * {@value #PATH_PROPERTY} names, else from {@code java.library.path}, else the copy this jar carries
 * under {@code META-INF/native/<os>-<arch>/}, extracted to a file only this process uses.
 */
final class NativeLoader {
    static final String PATH_PROPERTY = "asyncio.library.path";

    private NativeLoader() {
    }

    static void load(String name) {
        List<String> looked = new ArrayList<>();
        String directory = System.getProperty(PATH_PROPERTY);
        if (directory != null && !directory.isEmpty()) {
            Path file = Paths.get(directory, System.mapLibraryName(name));
            if (tryLoad(file, looked)) {
                return;
            }
        }
        try {
            System.loadLibrary(name);
            return;
        } catch (UnsatisfiedLinkError e) {
            looked.add("java.library.path (" + System.getProperty("java.library.path") + "): " + e.getMessage());
        }
        if (loadFromJar(name, looked)) {
            return;
        }
        throw new UnsatisfiedLinkError("cannot load the " + name + " library; looked in: " + String.join("; ", looked));
    }

    static void load(Path file) {
        List<String> looked = new ArrayList<>();
        if (!tryLoad(file, looked)) {
            throw new UnsatisfiedLinkError("cannot load " + looked.get(0));
        }
    }

    /** System.load refuses a relative path, and a relative java.io.tmpdir makes extracted copies one. */
    private static boolean tryLoad(Path file, List<String> looked) {
        file = file.toAbsolutePath();
        try {
            System.load(file.toString());
            return true;
        } catch (UnsatisfiedLinkError e) {
            looked.add(file + ": " + e.getMessage());
            return false;
        }
    }

    /** The platform's folder in the jar, as the build names it: linux-x86_64, linux-aarch64. */
    static String platform() {
        String arch = System.getProperty("os.arch").toLowerCase(Locale.ROOT);
        arch = arch.equals("amd64") ? "x86_64" : arch;
        return System.getProperty("os.name").toLowerCase(Locale.ROOT).replace(' ', '_') + "-" + arch;
    }

    /**
     * Copies the jar's library into a new directory that only this user can enter, loads it and
     * removes both again: the loaded library stays mapped, and no other process or user can have
     * replaced the file in between.
     */
    private static boolean loadFromJar(String name, List<String> looked) {
        String resource = "/META-INF/native/" + platform() + "/" + System.mapLibraryName(name);
        try (InputStream in = NativeLoader.class.getResourceAsStream(resource)) {
            if (in == null) {
                looked.add("this jar (" + resource + "): not there");
                return false;
            }
            Path directory = Files.createTempDirectory("asyncio-",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            Path file = directory.resolve(System.mapLibraryName(name));
            try {
                Files.copy(in, file, StandardCopyOption.REPLACE_EXISTING);
                return tryLoad(file, looked);
            } finally {
                Files.deleteIfExists(file);
                Files.deleteIfExists(directory);
            }
        } catch (IOException e) {
            looked.add("this jar (" + resource + "), extracted under " + System.getProperty("java.io.tmpdir")
                    + ": " + e);
            return false;
        }
    }
}
