package com.velmora.tandel.quenna.io.async.bench.micro;

import com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider;
import java.io.IOException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;

/**
 * Per-operation costs from Java: the library's request path on a channel attached to a completion port
 * against the JDK's non-blocking SocketChannel doing the same work, each on a loopback TCP pair of its
 * own, all on the calling thread. Prints a markdown table of ns/op (median of the repetitions, min to max)
 * and bytes allocated per op on the measuring thread. A full run then prints the bytes allocated per
 * echoed message on the library's NIO.2 provider and on the JVM's default one.
 *
 * <p>Usage: {@code micro-java [--ops N] [--reps R] [--warmup W] [--case K] [--side asyncio|jdk]}: W
 * operations of each side first, then R repetitions (at least 3) of N operations, the two sides taking
 * turns. {@code --case} (the row number, from 1) and {@code --side} run a part only, so that a system call
 * counter such as {@code perf stat} sees the operations of one side of one case.
 */
public final class MicroJava {
    private record Case(String name, Side library, Side jdk) {
    }

    private record Settings(int ops, int reps, int warmup, int onlyCase, String onlySide) {
        boolean runs(int row) {
            return onlyCase == 0 || onlyCase == row;
        }

        boolean runs(String side) {
            return onlySide.isEmpty() || onlySide.equals(side);
        }
    }

    private static final String LIBRARY = "asyncio";
    private static final String JDK = "jdk";
    private static final String NOT_RUN = "not run";

    private MicroJava() {
    }

    public static void main(String[] args) throws Exception {
        Settings settings = parse(args);
        try (LoopbackPair libraryPair = new LoopbackPair(); LoopbackPair jdkPair = new LoopbackPair();
                LibraryChannel library = new LibraryChannel(libraryPair);
                JdkSides.SelectedAndRead selected = new JdkSides.SelectedAndRead(jdkPair)) {
            List<Case> cases = cases(library, libraryPair, jdkPair, selected);
            if (settings.onlyCase() > cases.size()) {
                usage("--case is a row number from 1 to " + cases.size());
            }
            StringBuilder table = new StringBuilder(header());
            for (int row = 1; row <= cases.size(); row++) {
                if (settings.runs(row)) {
                    table.append(run(cases.get(row - 1), settings));
                }
            }
            System.out.print(table);
        }
        if (settings.onlyCase() == 0 && settings.onlySide().isEmpty()) {
            System.out.print(providerTable(settings));
        }
        System.out.println(footer(settings, args));
    }

    /** After the table above, which shut the library down again: the provider initialises it for itself. */
    private static String providerTable(Settings settings) throws Exception {
        StringBuilder table = new StringBuilder(String.format(Locale.ROOT, "%n| NIO.2 provider: echo of %d B "
                + "messages, CompletionHandler, group of 1 thread | buffer | bytes allocated per round trip "
                + "(all threads), largest repetition | reads / writes per round trip |%n|---|---|---:|---:|%n",
                ProviderEcho.MESSAGE));
        for (boolean heap : new boolean[] {false, true}) {
            for (AsynchronousChannelProvider provider
                    : List.of(new AsyncioChannelProvider(), AsynchronousChannelProvider.provider())) {
                table.append(providerRow(provider, heap, settings));
            }
        }
        return table.toString();
    }

    private static String providerRow(AsynchronousChannelProvider provider, boolean heap, Settings settings)
            throws Exception {
        try (ProviderEcho echo = new ProviderEcho(provider, heap)) {
            echo.roundTrips(settings.warmup());
            ProviderEcho.Figures largest = null;
            for (int rep = 0; rep < settings.reps(); rep++) {
                ProviderEcho.Figures figures = echo.measure(settings.ops());
                if (largest == null || figures.bytesPerMessage() > largest.bytesPerMessage()) {
                    largest = figures;
                }
            }
            return String.format(Locale.ROOT, "| %s | %s | %.2f | %.2f / %.2f |%n", provider.getClass().getName(),
                    heap ? "heap" : "direct", largest.bytesPerMessage(), largest.readsPerMessage(),
                    largest.writesPerMessage());
        }
    }

    private static List<Case> cases(LibraryChannel library, LoopbackPair libraryPair, LoopbackPair jdkPair,
            JdkSides.SelectedAndRead selected) throws IOException {
        return List.of(
                new Case("read attempt, empty socket (asyncio: waitAllowed 0, not queued)",
                        new LibrarySides.TriedOnly(library), new JdkSides.EmptyRead(jdkPair)),
                new Case("read attempt, empty socket (asyncio: queued, then withdrawn by aio_cancel2)",
                        new LibrarySides.QueuedAndCancelled(library), new JdkSides.EmptyRead(jdkPair)),
                readCase(library, libraryPair, jdkPair, 1),
                readCase(library, libraryPair, jdkPair, 10),
                readCase(library, libraryPair, jdkPair, 11),
                writeCase(library, libraryPair, jdkPair, 1),
                writeCase(library, libraryPair, jdkPair, 10),
                writeCase(library, libraryPair, jdkPair, 11),
                new Case("queued read completed by a harvest, peer's 1-byte write included "
                        + "(JDK: Selector OP_READ, select(), read)",
                        new LibrarySides.QueuedAndHarvested(library, libraryPair), selected));
    }

    private static Case readCase(LibraryChannel library, LoopbackPair libraryPair, LoopbackPair jdkPair, int count)
            throws IOException {
        return new Case("immediate read, " + count + " buffer" + (count == 1 ? "" : "s") + " of 1 B, bytes waiting",
                new LibrarySides.ImmediateRead(library, libraryPair, count), new JdkSides.ImmediateRead(jdkPair, count));
    }

    private static Case writeCase(LibraryChannel library, LoopbackPair libraryPair, LoopbackPair jdkPair, int count)
            throws IOException {
        return new Case("immediate write, " + count + " buffer" + (count == 1 ? "" : "s") + " of 1 B, peer drains",
                new LibrarySides.ImmediateWrite(library, libraryPair, count),
                new JdkSides.ImmediateWrite(jdkPair, count));
    }

    /** Warms both sides, then alternates their repetitions so that drift of the machine hits both alike. */
    private static String run(Case c, Settings settings) throws IOException {
        boolean runLibrary = settings.runs(LIBRARY);
        boolean runJdk = settings.runs(JDK);
        if (runLibrary) {
            Runner.warm(c.library(), settings.warmup());
        }
        if (runJdk) {
            Runner.warm(c.jdk(), settings.warmup());
        }
        Repetitions library = new Repetitions(settings.reps());
        Repetitions jdk = new Repetitions(settings.reps());
        for (int rep = 0; rep < settings.reps(); rep++) {
            if (runLibrary) {
                Runner.measure(c.library(), settings.ops(), library);
            }
            if (runJdk) {
                Runner.measure(c.jdk(), settings.ops(), jdk);
            }
        }
        return row(c.name(), library, jdk);
    }

    private static String header() {
        return "| case | asyncio ns/op median (min–max) | SocketChannel ns/op median (min–max) | ratio asyncio/JDK "
                + "| bytes allocated per op: asyncio / SocketChannel |\n|---|---:|---:|---:|---:|\n";
    }

    private static String row(String name, Repetitions library, Repetitions jdk) {
        String ratio = library.isEmpty() || jdk.isEmpty() ? NOT_RUN
                : String.format(Locale.ROOT, "%.2f", library.medianNanos() / jdk.medianNanos());
        return String.format(Locale.ROOT, "| %s | %s | %s | %s | %s / %s |%n", name, nanos(library), nanos(jdk), ratio,
                bytes(library), bytes(jdk));
    }

    private static String nanos(Repetitions r) {
        return r.isEmpty() ? NOT_RUN
                : String.format(Locale.ROOT, "%.0f (%.0f–%.0f)", r.medianNanos(), r.minNanos(), r.maxNanos());
    }

    /** Bytes per op, to two decimals: the counter's own cost per repetition spreads below 0.01. */
    private static String bytes(Repetitions r) {
        return r.isEmpty() ? NOT_RUN : String.format(Locale.ROOT, "%.2f", r.maxBytes());
    }

    private static String footer(Settings settings, String[] args) {
        String javaOpts = System.getenv().getOrDefault("JAVA_OPTS", "");
        return String.format(Locale.ROOT,
                "%nJDK %s (%s, %s); nproc %d (CPUs allowed %s, online %s); %d warm-up ops, %d repetitions of %d ops "
                        + "per side; bytes allocated: the largest repetition; command: JAVA_OPTS='%s' %s %s",
                System.getProperty("java.runtime.version"), System.getProperty("java.vm.vendor"),
                System.getProperty("java.home"), Runtime.getRuntime().availableProcessors(), allowedCpus(),
                onlineCpus(), settings.warmup(), settings.reps(), settings.ops(), javaOpts,
                System.getProperty("asyncio.bench.launcher", "micro-java"), String.join(" ", args));
    }

    private static String allowedCpus() {
        try {
            return Files.readAllLines(Path.of("/proc/self/status")).stream()
                    .filter(line -> line.startsWith("Cpus_allowed_list:"))
                    .map(line -> line.substring(line.indexOf(':') + 1).trim())
                    .findFirst().orElse("?");
        } catch (IOException e) {
            return "?";
        }
    }

    private static String onlineCpus() {
        try {
            return Files.readString(Path.of("/sys/devices/system/cpu/online")).trim();
        } catch (IOException e) {
            return "?";
        }
    }

    private static Settings parse(String[] args) {
        int ops = 200_000;
        int reps = 5;
        int warmup = 200_000;
        int onlyCase = 0;
        String onlySide = "";
        for (int i = 0; i < args.length; i += 2) {
            if (i + 1 == args.length) {
                usage("missing value for " + args[i]);
            }
            String value = args[i + 1];
            switch (args[i]) {
                case "--ops" -> ops = positive(args[i], value);
                case "--reps" -> reps = positive(args[i], value);
                case "--warmup" -> warmup = positive(args[i], value);
                case "--case" -> onlyCase = positive(args[i], value);
                case "--side" -> onlySide = side(value);
                default -> usage("unknown option " + args[i]);
            }
        }
        if (reps < 3) {
            usage("--reps must be at least 3 for a median and a spread");
        }
        return new Settings(ops, reps, warmup, onlyCase, onlySide);
    }

    private static int positive(String option, String text) {
        int value;
        try {
            value = Integer.parseInt(text);
        } catch (NumberFormatException e) {
            value = 0;
        }
        if (value <= 0) {
            usage(option + " needs a positive number, not " + text);
        }
        return value;
    }

    private static String side(String text) {
        if (!text.equals(LIBRARY) && !text.equals(JDK)) {
            usage("--side is " + LIBRARY + " or " + JDK + ", not " + text);
        }
        return text;
    }

    private static void usage(String problem) {
        System.err.println("micro-java: " + problem);
        System.err.println("usage: micro-java [--ops N] [--reps R (>= 3)] [--warmup W] [--case K] [--side asyncio|jdk]");
        System.exit(2);
    }
}
