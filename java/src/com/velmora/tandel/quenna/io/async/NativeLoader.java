/*
 * Copyright 2026 The asyncio Authors
 *
 * Licensed under the Apache License, Version 2.0 (the "License");
 * you may not use this file except in compliance with the License.
 * You may obtain a copy of the License at
 *
 *     http://www.apache.org/licenses/LICENSE-2.0
 *
 * Unless required by applicable law or agreed to in writing, software
 * distributed under the License is distributed on an "AS IS" BASIS,
 * WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 * See the License for the specific language governing permissions and
 * limitations under the License.
 */
package com.velmora.tandel.quenna.io.async;

import java.io.FileOutputStream;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * Finds and loads a build of the native library: from the directory the system property
 * {@value #PATH_PROPERTY} names, when it is set, and only there; else from {@code java.library.path},
 * else the copy this jar carries for {@code os.arch} under {@code META-INF/native/linux-x86_64/} or
 * {@code linux-aarch64/}, extracted to a file only this process uses. Each failure says what to do.
 */
final class NativeLoader {
    static final String PATH_PROPERTY = "asyncio.library.path";
    /** os.arch values with a build in the jar, and the folder name of that build's architecture. */
    private static final Map<String, String> ARCHITECTURES = Map.of(
            "amd64", "x86_64", "x86_64", "x86_64", "aarch64", "aarch64", "arm64", "aarch64");
    /** Each platform a jar can carry, and how to build a jar that carries it. */
    private static final Map<String, String> PLATFORM_BUILDS = Map.of(
            "linux-x86_64", "build the jar on a linux-x86_64 machine (cmake --preset default && cmake --build"
                    + " --preset default --target asyncio_jar)",
            "linux-aarch64", "configure the aarch64 CMake preset (cmake --preset aarch64), then build the jar"
                    + " again (cmake --build --preset default --target asyncio_jar), which then carries it");
    private static final List<String> PLATFORMS = List.of("linux-x86_64", "linux-aarch64");
    /** Names tried for the directory of an extracted copy before giving up. */
    private static final int NAME_ATTEMPTS = 100;

    /**
     * The builds loaded so far. Loaded again, a build from the jar would be extracted and mapped a
     * second time, and the JVM may bind natives not yet called to that copy, which is not initialised.
     */
    private static final Set<String> LOADED = new HashSet<>();
    /**
     * Set by the shutdown hook under the class's lock, which every extraction holds from the creation
     * of its directory to its removal: the hook waits for one under way, and none starts after it.
     */
    private static boolean exiting;
    private static boolean hookAdded;

    private NativeLoader() {
    }

    static synchronized void load(String name) {
        if (!LOADED.contains(name)) {
            find(name);
            LOADED.add(name);
        }
    }

    private static void find(String name) {
        String directory = System.getProperty(PATH_PROPERTY);
        if (directory != null && !directory.isEmpty()) {
            loadNamed(Paths.get(directory), name);
            return;
        }
        List<String> looked = new ArrayList<>();
        if (loadFromLibraryPath(name, looked) || loadFromJar(name, looked)) {
            return;
        }
        throw new UnsatisfiedLinkError("cannot load the " + name + " library on os.name "
                + System.getProperty("os.name") + ", os.arch " + System.getProperty("os.arch") + "; looked in: "
                + String.join("; ", looked));
    }

    static void load(Path file) {
        List<String> looked = new ArrayList<>();
        if (!tryLoad(file, "", looked)) {
            throw new UnsatisfiedLinkError("cannot load " + looked.get(0));
        }
    }

    /** A directory named on purpose is the only place: a copy found elsewhere would hide the mistake. */
    private static void loadNamed(Path directory, String name) {
        Path file = directory.resolve(System.mapLibraryName(name));
        if (!Files.isRegularFile(file)) {
            throw new UnsatisfiedLinkError(PATH_PROPERTY + " is " + directory + ", " + whatIsThere(directory, file)
                    + ", or leave " + PATH_PROPERTY + " unset for the copy on java.library.path or in the jar");
        }
        List<String> looked = new ArrayList<>();
        if (!tryLoad(file, PATH_PROPERTY + " names ", looked)) {
            throw new UnsatisfiedLinkError("cannot load the " + name + " library: " + looked.get(0));
        }
    }

    /** What a named directory that does not hold {@code file} is instead, and what to name. */
    private static String whatIsThere(Path directory, Path file) {
        String name = file.getFileName().toString();
        if (Files.isDirectory(directory)) {
            return "which holds no " + name + ": name the directory of " + name;
        }
        if (Files.exists(directory)) {
            Path parent = directory.toAbsolutePath().getParent();
            return "a file, not a directory: name the directory of " + name
                    + (parent == null ? "" : ", " + parent + " if it is this file");
        }
        return "which does not exist: name the directory of " + name;
    }

    /** System.load refuses a relative path, and a relative java.io.tmpdir makes extracted copies one. */
    private static boolean tryLoad(Path file, String origin, List<String> looked) {
        file = file.toAbsolutePath();
        try {
            System.load(file.toString());
            return true;
        } catch (UnsatisfiedLinkError e) {
            looked.add(origin + file + ": " + e.getMessage());
            return false;
        }
    }

    /** The JDK's text for a library it did not find ends with java.library.path, which the entry names. */
    private static boolean loadFromLibraryPath(String name, List<String> looked) {
        try {
            System.loadLibrary(name);
            return true;
        } catch (UnsatisfiedLinkError e) {
            String notFound = "no " + name + " in java.library.path";
            String reason = e.getMessage() != null && e.getMessage().startsWith(notFound)
                    ? "no " + System.mapLibraryName(name) : e.getMessage();
            looked.add("java.library.path (" + System.getProperty("java.library.path") + "): " + reason);
            return false;
        }
    }

    /**
     * The jar's folder for the platform that {@code osName} and {@code osArch} (the values of os.name
     * and os.arch) name: linux-x86_64 or linux-aarch64; empty for a platform the jar has no build for.
     */
    static Optional<String> platform(String osName, String osArch) {
        String arch = ARCHITECTURES.get(osArch.toLowerCase(Locale.ROOT));
        if (arch == null || !osName.equalsIgnoreCase("linux")) {
            return Optional.empty();
        }
        return Optional.of("linux-" + arch);
    }

    private static String resource(String platform, String name) {
        return "/META-INF/native/" + platform + "/" + System.mapLibraryName(name);
    }

    /** What the jar carries of library {@code name}, as a phrase. */
    private static String carried(String name) {
        List<String> held = PLATFORMS.stream()
                .filter(platform -> NativeLoader.class.getResource(resource(platform, name)) != null).toList();
        return held.isEmpty() ? "it carries no build" : "it carries " + String.join(" and ", held) + " only";
    }

    /** Why the jar's copy cannot be had, and what to do. */
    private static String notInJar(Optional<String> platform, String name) {
        String file = System.mapLibraryName(name);
        if (platform.isEmpty()) {
            return "this jar: no build for this platform (" + carried(name) + "); build " + file
                    + " on this platform and name its directory with -D" + PATH_PROPERTY;
        }
        return "this jar (" + resource(platform.get(), name) + "): not there (" + carried(name) + "); "
                + PLATFORM_BUILDS.get(platform.get()) + ", or name the directory of a " + file + " built for "
                + platform.get() + " with -D" + PATH_PROPERTY;
    }

    /**
     * A new directory under java.io.tmpdir that only this user can enter. A name taken already is
     * refused by the creation itself, so a random number of no secrecy serves: nobody who guessed it
     * gets in. Files.createTempDirectory would start a SecureRandom, which costs tens of milliseconds.
     */
    private static Path privateDirectory() throws IOException {
        Path parent = Paths.get(System.getProperty("java.io.tmpdir"));
        FileAttribute<Set<PosixFilePermission>> onlyUser = PosixFilePermissions.asFileAttribute(Set.of(
                PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE));
        for (int attempt = 1;; attempt++) {
            String name = "asyncio-" + Long.toUnsignedString(ThreadLocalRandom.current().nextLong());
            Path directory = parent.resolve(name);
            try {
                return Files.createDirectory(directory, onlyUser);
            } catch (FileAlreadyExistsException e) {
                if (attempt == NAME_ATTEMPTS) {
                    throw e;
                }
            }
        }
    }

    /**
     * The jar's copy of a library, from the jar these classes came from, else from the class loader,
     * which searches every module of the JDK before the class path and takes milliseconds for it; null
     * when neither has it.
     */
    private static InputStream openInJar(String resource) throws IOException {
        Path jar = ownJar();
        if (jar != null) {
            ZipFile zip = new ZipFile(jar.toFile());
            ZipEntry entry = zip.getEntry(resource.substring(1));
            if (entry != null) {
                return new EntryStream(zip, zip.getInputStream(entry));
            }
            zip.close();
        }
        return NativeLoader.class.getResourceAsStream(resource);
    }

    /** The jar file of these classes; null when they come from a directory or from no file. */
    private static Path ownJar() {
        CodeSource source = NativeLoader.class.getProtectionDomain().getCodeSource();
        URL location = source == null ? null : source.getLocation();
        if (location == null || !location.getProtocol().equals("file")) {
            return null;
        }
        try {
            Path path = Paths.get(location.toURI());
            return Files.isRegularFile(path) ? path : null;
        } catch (URISyntaxException | IllegalArgumentException e) {
            return null;
        }
    }

    /**
     * Whether an extraction may start: not once the JVM exits. The first one adds the hook that
     * marks the exit; the caller holds the class's lock, as the hook does.
     */
    private static boolean extractionAllowed() {
        if (!hookAdded) {
            try {
                Runtime.getRuntime().addShutdownHook(new Thread(NativeLoader::exit, "asyncio-exit"));
            } catch (IllegalStateException shutdownUnderWay) {
                return false;
            }
            hookAdded = true;
        }
        return !exiting;
    }

    private static synchronized void exit() {
        exiting = true;
    }

    /** A jar entry's stream that closes the jar with it. */
    private static final class EntryStream extends FilterInputStream {
        private final ZipFile zip;

        EntryStream(ZipFile zip, InputStream entry) {
            super(entry);
            this.zip = zip;
        }

        @Override
        public void close() throws IOException {
            try {
                super.close();
            } finally {
                zip.close();
            }
        }
    }

    /**
     * Copies the jar's library into a new directory that only this user can enter, loads it and
     * removes both again: the loaded library stays mapped, and no other process or user can have
     * replaced the file in between. The copy goes through java.io, whose classes every JVM has loaded
     * already. Runs under the class's lock (see {@link #load(String)}), which the shutdown hook of a
     * JVM that exits meanwhile waits for, so that the copy is removed unless the JVM ends without its
     * hooks (a crash, SIGKILL, Runtime.halt).
     */
    private static boolean loadFromJar(String name, List<String> looked) {
        Optional<String> platform = platform(System.getProperty("os.name"), System.getProperty("os.arch"));
        if (platform.isEmpty()) {
            looked.add(notInJar(platform, name));
            return false;
        }
        String resource = resource(platform.get(), name);
        try (InputStream in = openInJar(resource)) {
            if (in == null) {
                looked.add(notInJar(platform, name));
                return false;
            }
            if (!extractionAllowed()) {
                looked.add("this jar (" + resource + "): not extracted, the JVM is exiting");
                return false;
            }
            Path directory = privateDirectory();
            Path file = directory.resolve(System.mapLibraryName(name));
            try {
                try (OutputStream out = new FileOutputStream(file.toFile())) {
                    in.transferTo(out);
                }
                return tryLoad(file, "this jar (" + resource + "), extracted to ", looked);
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
