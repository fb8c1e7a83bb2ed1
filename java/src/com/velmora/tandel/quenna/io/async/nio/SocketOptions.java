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
package com.velmora.tandel.quenna.io.async.nio;

import java.net.SocketOption;
import java.net.StandardSocketOptions;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.NetworkChannel;
import java.util.HashSet;
import java.util.Objects;
import java.util.Set;

/**
 * The options of the JDK's asynchronous channels: those of the JDK channel underneath, less the ones
 * the JDK offers only on its synchronous channels.
 */
final class SocketOptions {
    /** Options the JDK's asynchronous socket channel does not take. */
    private static final Filter FOR_SOCKETS =
            new Filter(Set.of(StandardSocketOptions.SO_LINGER.name(), StandardSocketOptions.IP_TOS.name(), "SO_OOBINLINE"));
    /** Options the JDK's asynchronous server socket channel does not take. */
    private static final Filter FOR_SERVERS = new Filter(Set.of(StandardSocketOptions.IP_TOS.name()));

    private SocketOptions() {
    }

    static Set<SocketOption<?>> forSocket(NetworkChannel channel) {
        return FOR_SOCKETS.apply(channel.supportedOptions());
    }

    static Set<SocketOption<?>> forServer(NetworkChannel channel) {
        return FOR_SERVERS.apply(channel.supportedOptions());
    }

    /**
     * Drops some option names from a channel's set. The JDK's channels of a kind share one set, so
     * the last answer is kept: every setOption and getOption asks, and a server asks for each
     * connection it accepts.
     */
    private static final class Filter {
        private record Answer(Set<SocketOption<?>> options, Set<SocketOption<?>> kept) {
        }

        private final Set<String> dropped;
        private volatile Answer last;

        Filter(Set<String> dropped) {
            this.dropped = dropped;
        }

        Set<SocketOption<?>> apply(Set<SocketOption<?>> options) {
            Answer answer = last;
            if (answer == null || answer.options != options) {
                answer = new Answer(options, without(options));
                last = answer;
            }
            return answer.kept;
        }

        private Set<SocketOption<?>> without(Set<SocketOption<?>> options) {
            Set<SocketOption<?>> kept = new HashSet<>();
            for (SocketOption<?> option : options) {
                if (!dropped.contains(option.name())) {
                    kept.add(option);
                }
            }
            return Set.copyOf(kept);
        }
    }

    /** What a channel's setOption and getOption check first, in the JDK's order. */
    static void checkUsable(SocketOption<?> name, boolean closed, Set<SocketOption<?>> supported)
            throws ClosedChannelException {
        Objects.requireNonNull(name);
        if (closed) {
            throw new ClosedChannelException();
        }
        if (!supported.contains(name)) {
            throw new UnsupportedOperationException("'" + name + "' not supported");
        }
    }
}
