package com.velmora.tandel.quenna.io.async.bench;

import com.velmora.tandel.quenna.io.async.AsyncException;
import com.velmora.tandel.quenna.io.async.AsyncLibrary;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * What the first connection of a fresh JVM costs on the library's NIO.2 provider and on the JDK's.
 * Usage: {@code StartupCheck [runs [mode...]]} (default 31 runs of every mode): that many fresh JVMs of
 * each mode, the modes taking turns, each with the java command, class path and JVM options of this
 * one; prints a markdown table of medians in milliseconds. The modes:
 * <ul>
 * <li>{@code jdk}: the JDK's provider;
 * <li>{@code asyncio}: the library's provider, which on first use extracts the library from the jar on
 *     the class path, loads and initialises it and makes the default group;
 * <li>{@code asyncio-path}: the same with {@code asyncio.library.path} naming the library's directory
 *     (the system property {@code asyncio.bench.library}), so nothing is extracted;
 * <li>{@code asyncio-steps}: as {@code asyncio}, with the library's load ({@code AsyncLibrary.load()}:
 *     extraction and {@code System.load}) and initialisation ({@code aio_init}, which runs the class
 *     initialiser of {@code AsyncLibrary}) called first, each timed on its own.
 * </ul>
 *
 * <p>A child ({@code StartupCheck child MODE}) opens a listener of the JDK's blocking channels, which
 * echoes one byte, before it starts its clock; then it times each step: load, init, the first
 * channel's opening (what the provider does on first use), its connection, and one byte there and
 * back. "first connection" is their sum; "JVM process" is the child's whole life as the driver sees it.
 */
public final class StartupCheck {
    private static final String PROVIDER = "com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider";
    private static final List<String> MODES = List.of("jdk", "asyncio", "asyncio-path", "asyncio-steps");
    private static final List<String> PHASES = List.of("load", "init", "open", "connect", "exchange", "first",
            "process");

    private StartupCheck() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("child")) {
            child(args[1]);
            return;
        }
        int runs = args.length > 0 ? Integer.parseInt(args[0]) : 31;
        List<String> modes = args.length > 1 ? Arrays.asList(args).subList(1, args.length) : MODES;
        Map<String, long[][]> samples = new LinkedHashMap<>();
        for (String mode : modes) {
            samples.put(mode, new long[PHASES.size()][runs]);
        }
        for (int run = 0; run < runs; run++) {
            for (String mode : modes) {
                long[] phases = runChild(mode);
                for (int p = 0; p < phases.length; p++) {
                    samples.get(mode)[p][run] = phases[p];
                }
            }
        }
        System.out.print(table(samples, runs));
    }

    // ---- the driver

    private static long[] runChild(String mode) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("java.home") + "/bin/java");
        command.addAll(jvmOptions());
        command.addAll(List.of("-cp", System.getProperty("java.class.path")));
        if (mode.startsWith("asyncio")) {
            command.add("-Djava.nio.channels.spi.AsynchronousChannelProvider=" + PROVIDER);
        }
        if (mode.equals("asyncio-path")) {
            command.add("-Dasyncio.library.path=" + System.getProperty("asyncio.bench.library"));
        }
        command.addAll(List.of(StartupCheck.class.getName(), "child", mode));
        long start = System.nanoTime();
        Process child = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        if (child.waitFor() != 0) {
            throw new IllegalStateException(mode + ": the child failed: " + output);
        }
        long process = System.nanoTime() - start;
        long[] phases = Arrays.stream(output.split(" ")).mapToLong(Long::parseLong).toArray();
        long[] all = Arrays.copyOf(phases, PHASES.size());
        all[PHASES.indexOf("first")] = Arrays.stream(phases).sum();
        all[PHASES.indexOf("process")] = process;
        return all;
    }

    /** The options this JVM was started with, which every child is started with too. */
    private static List<String> jvmOptions() {
        return ManagementFactory.getRuntimeMXBean().getInputArguments();
    }

    private static double medianMs(long[] values) {
        long[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        double middle = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
        return middle / 1e6;
    }

    private static String table(Map<String, long[][]> samples, int runs) {
        StringBuilder out = new StringBuilder("| mode | load | init | open | connect | exchange | first connection"
                + " | JVM process | first connection, more than jdk |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        double jdkFirst = samples.containsKey("jdk") ? medianMs(samples.get("jdk")[PHASES.indexOf("first")]) : 0;
        for (Map.Entry<String, long[][]> mode : samples.entrySet()) {
            out.append("| ").append(mode.getKey());
            for (long[] phase : mode.getValue()) {
                out.append(String.format(Locale.ROOT, " | %.1f", medianMs(phase)));
            }
            double first = medianMs(mode.getValue()[PHASES.indexOf("first")]);
            out.append(String.format(Locale.ROOT, " | %+.1f |%n", first - jdkFirst));
        }
        return out.append(String.format(Locale.ROOT, "%nmedians in ms of %d fresh JVMs per mode; JDK %s (%s); "
                + "JVM options %s%n", runs, Runtime.version(), System.getProperty("java.home"),
                jvmOptions())).toString();
    }

    // ---- the child

    /** Prints the nanoseconds of load, init, open, connect and exchange. */
    private static void child(String mode) throws Exception {
        try (ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            Thread echo = new Thread(() -> echoOnce(listener));
            echo.start();
            long start = System.nanoTime();
            if (mode.equals("asyncio-steps")) {
                AsyncLibrary.load();
            }
            long loaded = System.nanoTime();
            if (mode.equals("asyncio-steps")) {
                AsyncLibrary.aio_init(0, AsyncException.class);
            }
            long initialised = System.nanoTime();
            try (AsynchronousSocketChannel channel = AsynchronousChannelProvider.provider()
                    .openAsynchronousSocketChannel(null)) {
                long opened = System.nanoTime();
                channel.connect(listener.getLocalAddress()).get();
                long connected = System.nanoTime();
                ByteBuffer one = ByteBuffer.allocateDirect(1);
                channel.write(one.put(0, (byte) 7)).get();
                channel.read(one.clear()).get();
                long exchanged = System.nanoTime();
                System.out.println((loaded - start) + " " + (initialised - loaded) + " " + (opened - initialised)
                        + " " + (connected - opened) + " " + (exchanged - connected));
            }
            echo.join();
        }
        System.exit(0);
    }

    private static void echoOnce(ServerSocketChannel listener) {
        try (SocketChannel peer = listener.accept()) {
            ByteBuffer one = ByteBuffer.allocate(1);
            peer.read(one);
            peer.write(one.flip());
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }
}
