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

import java.nio.file.Path;

/**
 * The load methods of {@link AsyncLibrary}. A static method initialises only the class that declares
 * it, so declared here they run without {@code AsyncLibrary}'s class initialiser, which checks that a
 * library is loaded.
 */
abstract class Loading {
    Loading() {
    }

    /**
     * Loads the release build: from the directory the system property {@code asyncio.library.path}
     * names when it is set, and only from there; else from {@code java.library.path}, else the copy
     * inside this jar for the running platform. The error of a failure names every place it looked and
     * what to do. Once it has returned, a later call (the NIO.2 provider makes one) does nothing.
     *
     * @throws UnsatisfiedLinkError when no place holds a library that loads
     * @throws IllegalStateException on JDK 22 and later without {@value Descriptors#EXPORT_FLAG}, which
     *     {@link Descriptors#of} needs; the message names the option, and nothing is loaded
     */
    public static void load() {
        load(false);
    }

    /**
     * Loads the traced build when {@code traced} is true, else the release build, as
     * {@link AsyncLibrary#load()} does. Load one build per process.
     *
     * @param traced true for {@code libasyncio_trace.so}, which appends every step to "traceaio.txt"
     *     in the working directory
     * @throws UnsatisfiedLinkError when no place holds a library that loads
     * @throws IllegalStateException on JDK 22 and later without {@value Descriptors#EXPORT_FLAG}
     */
    public static void load(boolean traced) {
        Descriptors.requireExportWhereNeeded();
        NativeLoader.load(traced ? AsyncLibrary.TRACED_LIBRARY : AsyncLibrary.RELEASE_LIBRARY);
    }

    /**
     * Loads the library file {@code library}, either build.
     *
     * @param library path of {@code libasyncio.so} or {@code libasyncio_trace.so}
     * @throws UnsatisfiedLinkError when the file does not load
     * @throws IllegalStateException on JDK 22 and later without {@value Descriptors#EXPORT_FLAG}
     */
    public static void load(Path library) {
        Descriptors.requireExportWhereNeeded();
        NativeLoader.load(library);
    }
}
