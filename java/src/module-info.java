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

/**
 * The raw API of the native library ({@code com.velmora.tandel.quenna.io.async}) and its NIO.2
 * provider ({@code com.velmora.tandel.quenna.io.async.nio}), which the JDK finds as a service when
 * this module is on the module path. Before JDK 22 the host classes use {@code sun.misc.Unsafe}.
 */
module com.velmora.tandel.quenna.io.async {
    requires jdk.unsupported;

    exports com.velmora.tandel.quenna.io.async;
    exports com.velmora.tandel.quenna.io.async.nio;

    provides java.nio.channels.spi.AsynchronousChannelProvider
            with com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider;
}
