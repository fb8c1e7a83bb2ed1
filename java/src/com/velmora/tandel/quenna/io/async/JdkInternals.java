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

import java.nio.Buffer;
import java.nio.channels.Channel;

/**
 * The JDK's own interfaces of {@code sun.nio.ch}, called directly where the JVM exports that package
 * to this module ({@value Descriptors#EXPORT_FLAG}): the descriptor of a channel and the address of a
 * direct buffer. Direct calls cost nothing at start-up; reflection and method handles cost
 * milliseconds each on the way to a first connection. The build compiles this class with the export.
 * Call nothing here unless {@link #EXPORTED}: without the export the calls cannot link.
 */
final class JdkInternals {
    static final boolean EXPORTED = Object.class.getModule().isExported("sun.nio.ch", JdkInternals.class.getModule());

    private JdkInternals() {
    }

    /** Whether {@code channel} is one of the JDK's selectable channels, which have a descriptor. */
    static boolean isSelectable(Channel channel) {
        return channel instanceof sun.nio.ch.SelChImpl;
    }

    static int descriptor(Channel channel) {
        return ((sun.nio.ch.SelChImpl) channel).getFDVal();
    }

    /** The address of element 0 of a direct buffer. */
    static long address(Buffer direct) {
        return ((sun.nio.ch.DirectBuffer) direct).address();
    }
}
