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
import java.util.Map;
import java.util.Optional;

/**
 * Finds and loads a build of the native library: from the directory the system property
 * {@value #PATH_PROPERTY} names, else from {@code java.library.path}, else the copy this jar carries
 * for {@code os.arch} under {@code META-INF/native/linux-x86_64/} or {@code linux-aarch64/},
 * extracted to a file only this process uses.
 */
final class NativeLoader {
    static final String PATH_PROPERTY = "asyncio.library.path";
    /** os.arch values with a build in the jar, and the folder name of that build's architecture. */
    private static final Map<String, String> ARCHITECTURES = Map.of(
            "amd64", "x86_64", "x86_64", "x86_64", "aarch64", "aarch64", "arm64", "aarch64");

    private NativeLoader() {
    }

    static void load(String name) {
        List<String> looked = new ArrayList<>();
        String directory = System.getProperty(PATH_PROPERTY);
        if (directory != null && !directory.isEmpty()) {
            Path file = Paths.get(directory, System.mapLibraryName(name));
            if (tryLoad(file, "", looked)) {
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
        throw new UnsatisfiedLinkError("cannot load the " + name + " library on os.name " + System.getProperty("os.name")
                + ", os.arch " + System.getProperty("os.arch") + "; looked in: " + String.join("; ", looked));
    }

    static void load(Path file) {
        List<String> looked = new ArrayList<>();
        if (!tryLoad(file, "", looked)) {
            throw new UnsatisfiedLinkError("cannot load " + looked.get(0));
        }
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

    /**
     * Copies the jar's library into a new directory that only this user can enter, loads it and
     * removes both again: the loaded library stays mapped, and no other process or user can have
     * replaced the file in between.
     */
    private static boolean loadFromJar(String name, List<String> looked) {
        Optional<String> platform = platform(System.getProperty("os.name"), System.getProperty("os.arch"));
        if (platform.isEmpty()) {
            looked.add("this jar: no build for this platform (there are builds for linux-x86_64 and linux-aarch64)");
            return false;
        }
        String resource = "/META-INF/native/" + platform.get() + "/" + System.mapLibraryName(name);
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
