package com.velmora.tandel.quenna.io.async.tomcat;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;

/** What a server can leave behind in this process: open sockets and threads. */
final class Resources {
    /** Threads of Tomcat's own pools and of the suite's helper, started as load comes and kept. */
    static final String[] POOLS = {"-exec-", "Catalina-utility-", "completer-"};

    private Resources() {
    }

    /** Descriptors of this process that are sockets. */
    static long sockets() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.filter(Resources::isSocket).count();
        }
    }

    private static boolean isSocket(Path fd) {
        try {
            return Files.readSymbolicLink(fd).toString().startsWith("socket:");
        } catch (IOException e) {
            return false; // closed while we looked
        }
    }

    /** Names of the live threads that belong to no pool, sorted. */
    static List<String> threadsOutsidePool() {
        return Thread.getAllStackTraces().keySet().stream()
                .filter(thread -> thread.isAlive() && Stream.of(POOLS).noneMatch(thread.getName()::contains))
                .map(Thread::getName).sorted().toList();
    }
}
