#!/usr/bin/python3
"""The NIO.2 provider under unmodified programs, on each JDK of the Java suites: Tomcat under wrk, the
NIO.2 echo server under echo_client, and the stall check (bench/StallCheck.java).

    nio2.py tomcat BUILD_DIR RESULTS_DIR   Tomcat's NIO2 connector on the library's provider and on the
                                           JDK's, and its NIO (Selector) connector: tomcat.md, tomcat.csv
    nio2.py tomcat-h2 BUILD_DIR RESULTS_DIR  the same NIO2 connector over HTTP/2 (h2c, prior knowledge)
                                           under h2load, on both providers: tomcat_h2.md, tomcat_h2.csv
    nio2.py echo BUILD_DIR RESULTS_DIR     the NIO.2 echo server on both providers: nio2_echo.md, .csv
    nio2.py stall BUILD_DIR RESULTS_DIR    completion-to-handler delays on an executor group: stall.md
    nio2.py idle BUILD_DIR RESULTS_DIR     many idle connections and a few busy ones: what each provider
                                           holds for them (direct and resident memory, threads,
                                           descriptors, CPU at rest) and the busy ones' p99: idle.md, .csv

Environment: BENCH_SERVER_CPUS ("0-3") and BENCH_CLIENT_CPUS ("4-6") pin the servers and the load
generator; BENCH_JDKS (feature releases, default every JDK of the suites); BENCH_NIO2_SECONDS (5, per
run), BENCH_NIO2_REPS (3), BENCH_STALL_SECONDS (60), BENCH_IDLE_TOMCAT (4000 idle keep-alive connections),
BENCH_IDLE_READS (19500 connections with a pending heap read: a server's descriptors must fit under the
hard RLIMIT_NOFILE, 20000 here); BENCH_NIO2_BEFORE, a build directory whose provider runs beside this one's
in tomcat, tomcat-h2 and echo (column nio2-on-asyncio-before), for a change's before and after in one run. bench/run calls the first for BENCH_PARTS "tomcat".
Standard library only.
"""
import contextlib
import csv
import datetime
import os
import platform
import re
import resource
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PACKAGE = "com.velmora.tandel.quenna.io.async"
PROVIDER = f"-Djava.nio.channels.spi.AsynchronousChannelProvider={PACKAGE}.nio.AsyncioChannelProvider"
MODERN = ["--enable-native-access=ALL-UNNAMED", "--add-exports", "java.base/sun.nio.ch=ALL-UNNAMED"]

# Tomcat's columns: (name, connector, on the library's provider).
TOMCAT_VARIANTS = [("nio2-on-asyncio", "nio2", True), ("nio2-on-jdk", "nio2", False), ("nio-selector", "nio", False)]
# (connections, path, a new connection for every request): the small response at three loads, 64 KiB
# at one, and the small one with Connection: close, where accepting and closing are most of the work.
TOMCAT_POINTS = [(10, "/", False), (100, "/", False), (400, "/", False), (100, "/64k", False), (100, "/", True)]
ECHO_VARIANTS = [("nio2-on-asyncio", True), ("nio2-on-jdk", False)]
# HTTP/2's columns: the NIO2 connector on each provider.
H2_VARIANTS = [("nio2-on-asyncio", True), ("nio2-on-jdk", False)]
# (connections, streams at once on each, path, requests per connection or None to keep them open): many
# streams on few connections, small and 64 KiB; one stream at a time on one connection, where a request's
# latency is all (as in a test suite of many short cases); a new connection for every few requests; and
# one connection at a time for a single request, as a test case makes.
H2_POINTS = [(10, 10, "/", None), (10, 10, "/64k", None), (1, 1, "/", None), (1, 1, "/64k", None), (25, 1, "/", 4),
             (1, 1, "/", 1)]
# With BENCH_NIO2_BEFORE, the library's provider of that build as well, in the same run: before and after a change.
BEFORE = "before"
BEFORE_NAME = "nio2-on-asyncio-before"
# (threads, connections, a new connection for every round trip): ping-pong at two loads, and connect, one
# exchange, close. Eight threads share the four server CPUs (there are no more for the server).
ECHO_POINTS = [(threads, connections, False) for threads in (1, 4, 8) for connections in (100, 1000)] + \
    [(threads, 100, True) for threads in (1, 4)]
# (group, connections): many connections on an executor group; on a fixed pool, few enough that a port
# has nothing but its posted handlers to wake it.
STALL_CASES = [("executor", 200), ("fixed", 8)]
# The idle point: Tomcat's NIO2 connector keeps a read pending on each idle keep-alive connection while
# a few others are busy; IdleReadServer keeps one pending 64 KiB heap read on each of many more.
IDLE_VARIANTS = [("nio2-on-asyncio", True), ("nio2-on-jdk", False)]
IDLE_BUSY_CONNECTIONS = 10
IDLE_SECONDS = 5
NMT = "-XX:NativeMemoryTracking=summary"
# A fixed, touched heap, so that resident memory differs by what lies outside the heap, not by how far
# each collector happened to grow it.
IDLE_HEAP = {"tomcat": "512m", "reads": "2g"}


def idle_options(shape):
    heap = IDLE_HEAP[shape]
    return [NMT, f"-Xms{heap}", f"-Xmx{heap}", "-XX:+AlwaysPreTouch"]


class Settings:
    def __init__(self, build, env):
        self.build = build
        self.before = os.path.abspath(env["BENCH_NIO2_BEFORE"]) if env.get("BENCH_NIO2_BEFORE") else None
        self.server_cpus = env.get("BENCH_SERVER_CPUS", "0-3")
        self.client_cpus = env.get("BENCH_CLIENT_CPUS", "4-6")
        self.seconds = float(env.get("BENCH_NIO2_SECONDS", "5"))
        self.reps = int(env.get("BENCH_NIO2_REPS", "3"))
        self.stall_seconds = int(env.get("BENCH_STALL_SECONDS", "60"))
        self.idle_tomcat = int(env.get("BENCH_IDLE_TOMCAT", "4000"))
        self.idle_reads = int(env.get("BENCH_IDLE_READS", "19500"))
        wanted = env.get("BENCH_JDKS", "").split()
        self.jdks = [(java, version) for java, version in suite_jdks(build) if not wanted or version in wanted]

    def java_command(self, java, version, classpath, main, args, provider, extra=()):
        """provider: True for the library's, False for the JDK's, BEFORE for the library's of the earlier build."""
        build = self.build
        if provider == BEFORE:
            build = self.before
            classpath = classpath.replace(self.host_jar(self.build), self.host_jar(self.before))
        options = (MODERN if int(version) >= 22 else []) + ([PROVIDER] if provider else []) + list(extra)
        return [java, *options, f"-Djava.library.path={build}", "-cp", classpath, f"{PACKAGE}.bench.{main}",
                *args]

    def classpath(self, *jars):
        return ":".join(jars + (self.host_jar(self.build),))

    @staticmethod
    def host_jar(build):
        return os.path.join(build, "java", "asyncio-host.jar")

    def variants(self, variants, before):
        return variants + ([before] if self.before else [])


def suite_jdks(build):
    """(java, feature release) of every JDK the Java suites run on, from the build's list."""
    with open(os.path.join(build, "java-suite-jdks.txt")) as listing:
        return [tuple(line.strip().rsplit("=", 1)) for line in listing if "=" in line]


def cpu_count(cpus):
    return len(os.sched_getaffinity(0) if not cpus else expand(cpus))


def expand(cpus):
    chosen = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return chosen


class Server:
    """A server process pinned to the server CPUs; it prints "listening on HOST:PORT" and stops when its
    standard input ends."""

    def __init__(self, name, command, cpus, log):
        self.name = name
        self.log = open(log, "w+")
        self.process = subprocess.Popen(["taskset", "-c", cpus, *command], stdin=subprocess.PIPE,
                                        stdout=self.log, stderr=subprocess.STDOUT, text=True)
        self.port = self.wait_port()

    def wait_port(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.log.seek(0)
            found = re.search(r"^listening on [^:]+:(\d+)$", self.log.read(), re.M)
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        self.log.seek(0)
        sys.exit(f"{self.name} did not start:\n{self.log.read()[-3000:]}")

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


@contextlib.contextmanager
def started(launches, cpus):
    """The servers of (name, command, log) on cpus, each stopped at the end, also when one fails to start."""
    servers = []
    try:
        for name, command, log in launches:
            servers.append(Server(name, command, cpus, log))
        yield servers
    finally:
        for server in servers:
            server.stop()


def rotations(points, reps, servers):
    """(point, repetition, server) for every run, each repetition with the servers in a rotated order."""
    for index, point in enumerate(points):
        for rep in range(reps):
            turn = (index * reps + rep) % len(servers)
            for server in servers[turn:] + servers[:turn]:
                yield point, rep, server


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


WRK_UNITS = {"us": 1, "ms": 1e3, "s": 1e6}


def wrk(settings, port, connections, path, seconds, close=False):
    """One wrk run of whole seconds: requests/s, p50 and p99 in µs, and its error lines (empty when none).
    With close, every request asks for its connection to be closed, so wrk connects anew for the next."""
    threads = min(2, connections)
    command = ["taskset", "-c", settings.client_cpus, "wrk", "-t", str(threads), "-c", str(connections),
               "-d", f"{seconds}s", "--latency", *(["-H", "Connection: close"] if close else []),
               f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed: {done.stderr.strip()}")
    rate = float(re.search(r"^Requests/sec:\s+([\d.]+)", done.stdout, re.M).group(1))
    latency = {p: float(v) * WRK_UNITS[u] for p, v, u in
               re.findall(r"^\s+(50|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s)\s*$", done.stdout, re.M)}
    problems = "; ".join(line.strip() for line in done.stdout.splitlines()
                         if line.strip().startswith(("Socket errors", "Non-2xx")))
    return rate, latency["50"], latency["99"], problems


def source_commit():
    """The commit of the source tree that the run measured, and whether the tree differs from it (the
    results a run writes are not its source)."""
    def git(*arguments):
        done = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), *arguments],
                              capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + (" with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no", "--", ":(top)",
                                                      ":(top,exclude)bench/results") else "")


def machine(command, load=True):
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 "unknown CPU")
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"{day}; `{command}`; the source at {source_commit()}; nproc {os.cpu_count()}, {model}, "
            f"Linux {platform.release()}; a shared machine, "
            f"servers on CPUs {os.environ.get('BENCH_SERVER_CPUS', '0-3')}"
            + (f", load on CPUs {os.environ.get('BENCH_CLIENT_CPUS', '4-6')}" if load else ""))


def command_line():
    settings = " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(os.environ.items())
                        if k.startswith("BENCH_") and k != "BENCH_BUILD_FAILED")
    return (settings + " " if settings else "") + "bench/nio2.py " + " ".join(sys.argv[1:2])


def write_results(results, name, rows, report):
    """NAME.csv with every run, NAME.md with the report of them."""
    with open(os.path.join(results, f"{name}.csv"), "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)
    with open(os.path.join(results, f"{name}.md"), "w") as out:
        out.write(report(rows))


def present(names, rows):
    """The variants of the rows: names, and the earlier build's provider when it ran."""
    return names + ([BEFORE_NAME] if any(r["variant"] == BEFORE_NAME for r in rows) else [])


def before_ratio(rates):
    """" | after ÷ before" for a row of rates, when the earlier build ran; empty otherwise."""
    return f" | {rates['nio2-on-asyncio'] / rates[BEFORE_NAME]:.2f}" if BEFORE_NAME in rates else ""


def median(rows, key):
    values = [float(r[key]) for r in rows if r[key] != ""]
    return statistics.median(values) if values else None


def ms(us):
    return "–" if us is None else f"{us / 1000:.2f}"


# ---------------------------------------------------------------------------------------------------
# Tomcat


def tomcat_classpath(build):
    with open(os.path.join(build, "bench", "tomcat-classpath.txt")) as listing:
        return listing.read().strip()


def run_tomcat(settings, results, logdir):
    rows = []
    classpath = tomcat_classpath(settings.build)
    seconds = max(1, round(settings.seconds))  # wrk takes whole seconds
    for java, version in settings.jdks:
        launches = [(name, settings.java_command(java, version, classpath, "TomcatServer", [connector], provider),
                     os.path.join(logdir, f"{name}-{version}.log"))
                    for name, connector, provider in settings.variants(TOMCAT_VARIANTS, (BEFORE_NAME, "nio2", BEFORE))]
        with started(launches, settings.server_cpus) as servers:
            for server in servers:  # the JIT's warm-up
                wrk(settings, server.port, 100, "/", 3)
            for (connections, path, close), rep, server in rotations(TOMCAT_POINTS, settings.reps, servers):
                before = cpu_seconds(server.process.pid)
                rate, p50, p99, problems = wrk(settings, server.port, connections, path, seconds, close)
                cpu = cpu_seconds(server.process.pid) - before
                rows.append({"jdk": version, "connections": connections, "path": path,
                             "connection_per_request": "yes" if close else "no", "rep": rep,
                             "variant": server.name, "rate": f"{rate:.0f}", "p50_us": f"{p50:.0f}",
                             "p99_us": f"{p99:.0f}", "server_cpu_us_per_request":
                             f"{cpu * 1e6 / (rate * seconds):.1f}", "errors": problems})
                print(f"   JDK {version} C={connections} {path}{' close' if close else ''} #{rep} {server.name}: "
                      f"{rate:.0f} req/s, p99 {p99 / 1000:.2f} ms {problems}", file=sys.stderr)
    write_results(results, "tomcat", rows, tomcat_report)


def table_head(leading, leading_rule, names, rate, trailing):
    """A report table's heading and rule: per variant its rate, CPU and latency, after the point's columns;
    trailing is (heading, rule) pairs, then the before build's column when it ran."""
    trailing = trailing + ([("after ÷ before", "---:|")] if BEFORE_NAME in names else [])
    head = (leading + " " + " | ".join(f"{n} {rate}" for n in names) + " | ratio | "
            + " | ".join(f"{n} CPU" for n in names) + " | CPU ratio | "
            + " | ".join(f"{n} p50 / p99" for n in names) + " |" + "".join(f" {h} |" for h, _ in trailing))
    rule = (leading_rule + "---:|" * len(names) + "---:|" + "---:|" * len(names) + "---:|"
            + "---:|" * len(names) + "".join(r for _, r in trailing))
    return head, rule


def tomcat_report(rows):
    names = present([name for name, _, _ in TOMCAT_VARIANTS], rows)
    lines = [f"# Tomcat 10.1 under wrk\n\n{machine(command_line())}.\n",
             "Medians of the repetitions; ratio = requests/s of `nio2-on-asyncio` / `nio2-on-jdk` (the same NIO2 "
             "connector on the JDK's provider); `nio-selector` is Tomcat's NIO connector; CPU = the server's user and "
             "system time per request in µs, CPU ratio the same two providers'. Latency in ms.\n",
             *table_head("| JDK | C | response |", "|---|---:|---|", names, "req/s", [("errors", "---|")])]
    for jdk in sorted({r["jdk"] for r in rows}, key=int):
        for connections, path, close in TOMCAT_POINTS:
            each = "yes" if close else "no"
            cell = {n: [r for r in rows if r["jdk"] == jdk and r["connections"] == connections and r["path"] == path
                        and r["connection_per_request"] == each and r["variant"] == n] for n in names}
            rates = {n: median(cell[n], "rate") for n in names}
            cpu = {n: median(cell[n], "server_cpu_us_per_request") for n in names}
            ratio = rates[names[0]] / rates[names[1]] if rates[names[0]] and rates[names[1]] else None
            errors = "; ".join(sorted({r["errors"] for n in names for r in cell[n] if r["errors"]})) or "none"
            response = ("64 KiB" if path == "/64k" else "13 B") + (", a connection each" if close else "")
            lines.append(f"| {jdk} | {connections} | {response} | "
                         + " | ".join(f"{rates[n]:.0f}" for n in names) + f" | {ratio:.2f} | "
                         + " | ".join(f"{cpu[n]:.1f}" for n in names) + f" | {cpu[names[0]] / cpu[names[1]]:.2f} | "
                         + " | ".join(f"{ms(median(cell[n], 'p50_us'))} / {ms(median(cell[n], 'p99_us'))}"
                                      for n in names) + f" | {errors}{before_ratio(rates)} |")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------------
# Tomcat over HTTP/2


def run_tomcat_h2(settings, results, logdir):
    rows = []
    classpath = tomcat_classpath(settings.build)
    for java, version in settings.jdks:
        launches = [(name, settings.java_command(java, version, classpath, "TomcatServer", ["nio2", "0", "h2"], provider),
                     os.path.join(logdir, f"h2-{name}-{version}.log"))
                    for name, provider in settings.variants(H2_VARIANTS, (BEFORE_NAME, BEFORE))]
        with started(launches, settings.server_cpus) as servers:
            for server in servers:  # the JIT's warm-up
                h2load(settings, server.port, 10, 10, "/", 3, None, logdir)
                h2load(settings, server.port, 1, 1, "/64k", 2, None, logdir)
            for (connections, streams, path, per), rep, server in rotations(H2_POINTS, settings.reps, servers):
                before = cpu_seconds(server.process.pid)
                done, seconds, latencies, problems = h2load(settings, server.port, connections, streams, path,
                                                            settings.seconds, per, logdir)
                cpu = cpu_seconds(server.process.pid) - before
                rate = done / seconds
                rows.append({"jdk": version, "connections": connections, "streams": streams, "path": path,
                             "requests_per_connection": str(per or ""), "rep": rep, "variant": server.name,
                             "rate": f"{rate:.0f}", "p50_us": f"{percentile(latencies, 50):.0f}",
                             "p99_us": f"{percentile(latencies, 99):.0f}",
                             "server_cpu_us_per_request": f"{cpu * 1e6 / done:.1f}", "errors": problems})
                print(f"   JDK {version} c={connections} m={streams} {path} per={per} #{rep} {server.name}: "
                      f"{rate:.0f} req/s, p99 {percentile(latencies, 99) / 1000:.2f} ms {problems}", file=sys.stderr)
    write_results(results, "tomcat_h2", rows, tomcat_h2_report)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def h2load(settings, port, connections, streams, path, seconds, per, logdir):
    """h2load over h2c for about seconds: (requests done, seconds h2load measured, each request's time in
    µs, its failures or ""). With per, runs of connections clients, each making per requests and closing,
    one after another; else one run of that duration on open connections."""
    log = os.path.join(logdir, "h2load-requests.log")
    common = ["taskset", "-c", settings.client_cpus, "h2load", "-t", str(min(2, connections)), "-c", str(connections),
              "-m", str(streams), "--log-file", log]
    url = f"http://127.0.0.1:{port}{path}"
    done, measured, latencies, problems = 0, 0.0, [], set()
    deadline = time.monotonic() + seconds
    while True:
        length = ["-n", str(connections * per)] if per else ["-D", f"{seconds:g}"]
        with contextlib.suppress(FileNotFoundError):
            os.remove(log)  # h2load appends to it
        run = subprocess.run(common + length + [url], capture_output=True, text=True, timeout=seconds + 60)
        if run.returncode != 0:
            raise RuntimeError(f"h2load failed: {run.stderr.strip() or run.stdout[-2000:]}")
        finished = re.search(r"^finished in ([\d.]+)(us|ms|s),", run.stdout, re.M)
        measured += float(finished.group(1)) * WRK_UNITS[finished.group(2)] / 1e6
        counts = dict((k, int(v)) for v, k in re.findall(r"(\d+) (succeeded|failed|errored|timeout)", run.stdout))
        done += counts["succeeded"]
        problems.update(f"{k} {v}" for k, v in counts.items() if k != "succeeded" and v)
        with open(log) as lines:
            latencies += [int(line.split()[2]) for line in lines if line.strip()]
        if not per or time.monotonic() >= deadline:
            return done, measured, latencies, "; ".join(sorted(problems))


def tomcat_h2_report(rows):
    names = present([name for name, _ in H2_VARIANTS], rows)
    lines = [f"# Tomcat 10.1 over HTTP/2 under h2load\n\n{machine(command_line())}.\n",
             "Tomcat's NIO2 connector with its HTTP/2 upgrade protocol, h2c with prior knowledge. Medians of the "
             "repetitions; ratio = requests/s of `nio2-on-asyncio` / `nio2-on-jdk`; CPU = the server's user and system "
             "time per request in µs, CPU ratio the same two providers'; c connections, m streams at once on each; "
             "\"4 each\": every connection makes 4 requests and closes, c of them at once. Latency (each request's, "
             "from h2load's log) in ms.\n",
             *table_head("| JDK | c | m | response |", "|---|---:|---:|---|", names, "req/s", [("errors", "---|")])]
    for jdk in sorted({r["jdk"] for r in rows}, key=int):
        for connections, streams, path, per in H2_POINTS:
            cell = {n: [r for r in rows if r["jdk"] == jdk and int(r["connections"]) == connections
                        and int(r["streams"]) == streams and r["path"] == path
                        and r["requests_per_connection"] == str(per or "") and r["variant"] == n] for n in names}
            if not all(cell.values()):
                continue
            rates = {n: median(cell[n], "rate") for n in names}
            cpu = {n: median(cell[n], "server_cpu_us_per_request") for n in names}
            errors = "; ".join(sorted({r["errors"] for n in names for r in cell[n] if r["errors"]})) or "none"
            response = ("64 KiB" if path == "/64k" else "13 B") + (f", {per} each" if per else "")
            lines.append(f"| {jdk} | {connections} | {streams} | {response} | "
                         + " | ".join(f"{rates[n]:.0f}" for n in names) + f" | {rates[names[0]] / rates[names[1]]:.2f} | "
                         + " | ".join(f"{cpu[n]:.1f}" for n in names) + f" | {cpu[names[0]] / cpu[names[1]]:.2f} | "
                         + " | ".join(f"{ms(median(cell[n], 'p50_us'))} / {ms(median(cell[n], 'p99_us'))}"
                                      for n in names) + f" | {errors}{before_ratio(rates)} |")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------------
# The NIO.2 echo server


def run_echo(settings, results, logdir):
    client = os.path.join(settings.build, "bench", "echo_client")
    classpath = settings.classpath(os.path.join(settings.build, "bench", "asyncio-bench-servers.jar"))
    first = min(expand(settings.server_cpus))
    rows = []
    for java, version in settings.jdks:
        for threads in sorted({t for t, _, _ in ECHO_POINTS}):
            cpus = f"{first}-{first + min(threads, cpu_count(settings.server_cpus)) - 1}"
            launches = [(name, settings.java_command(java, version, classpath, "JdkAsyncEchoServer",
                                                     ["0", str(threads)], provider),
                         os.path.join(logdir, f"{name}-{version}-{threads}.log"))
                        for name, provider in settings.variants(ECHO_VARIANTS, (BEFORE_NAME, BEFORE))]
            with started(launches, cpus) as servers:
                for server in servers:
                    echo_client(settings, client, server, 100, 3)
                points = [(c, each) for t, c, each in ECHO_POINTS if t == threads]
                for (connections, each), rep, server in rotations(points, settings.reps, servers):
                    fields = echo_client(settings, client, server, connections, settings.seconds, each)
                    rows.append({"jdk": version, "threads": threads, "connections": connections,
                                 "connection_per_request": "yes" if each else "no", "rep": rep,
                                 "variant": server.name, "rate": fields["rate"], "p50_us": fields["p50_us"],
                                 "p99_us": fields["p99_us"], "server_cpu_us_per_request": fields["server_cpu_us_per_rt"]})
                    print(f"   JDK {version} T={threads} C={connections}{' each' if each else ''} #{rep} "
                          f"{server.name}: {float(fields['rate']):.0f} rt/s, p99 {fields['p99_us']} µs, "
                          f"CPU {fields['server_cpu_us_per_rt']} µs/rt", file=sys.stderr)
    write_results(results, "nio2_echo", rows, echo_report)


def echo_client(settings, client, server, connections, seconds, each=False):
    """One echo_client run; with each, a new connection for every round trip."""
    command = ["taskset", "-c", settings.client_cpus, client, "-p", str(server.port), "-c", str(connections),
               "-s", "64", "-d", f"{seconds:g}", "-w", "1", "-t", str(min(4, cpu_count(settings.client_cpus))),
               "-P", str(server.process.pid), *(["-n"] if each else [])]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120)
    if done.returncode != 0:
        raise RuntimeError(f"echo_client against {server.name} failed: {done.stderr.strip() or done.returncode}")
    return dict(re.findall(r"(\w+)=(\S+)", done.stdout))


def echo_report(rows):
    names = present([name for name, _ in ECHO_VARIANTS], rows)
    lines = [f"# The NIO.2 echo server (bench/JdkAsyncEchoServer.java), 64 B\n\n{machine(command_line())}.\n",
             "Medians of the repetitions; ratio = round trips/s on the library's provider / on the JDK's; CPU = the "
             "server's user and system time per round trip in µs. Ping-pong on open connections, or a new connection "
             "for every round trip (connect, one exchange, close; C of them at once). T = 8 runs its 8 threads on the "
             "server's CPUs, more threads than CPUs. Latency in µs.\n",
             *table_head("| JDK | T | C | load |", "|---|---:|---:|---|", names, "rt/s", [])]
    for jdk in sorted({r["jdk"] for r in rows}, key=int):
        for threads, connections, each in ECHO_POINTS:
            cell = {n: [r for r in rows if r["jdk"] == jdk and int(r["threads"]) == threads
                        and int(r["connections"]) == connections
                        and r["connection_per_request"] == ("yes" if each else "no") and r["variant"] == n]
                    for n in names}
            if not all(cell.values()):
                continue
            rates = {n: median(cell[n], "rate") for n in names}
            cpu = {n: median(cell[n], "server_cpu_us_per_request") for n in names}
            lines.append(f"| {jdk} | {threads} | {connections} | {'a connection each' if each else 'ping-pong'} | "
                         + " | ".join(f"{rates[n]:.0f}" for n in names)
                         + f" | {rates[names[0]] / rates[names[1]]:.2f} | "
                         + " | ".join(f"{cpu[n]:.2f}" for n in names) + f" | {cpu[names[0]] / cpu[names[1]]:.2f} | "
                         + " | ".join(f"{median(cell[n], 'p50_us'):.0f} / {median(cell[n], 'p99_us'):.0f}"
                                      for n in names) + f"{before_ratio(rates)} |")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------------
# The stall check


def run_stall(settings, results, logdir):
    classpath = settings.classpath(os.path.join(settings.build, "bench", "asyncio-bench-servers.jar"))
    lines = [f"# Completion to handler\n\n{machine(command_line(), load=False)}.\n",
             "bench/StallCheck.java: every read and write issued from an executor thread; for each completion the "
             "delay from the moment it was ready (the later of its initiation and its peer's write) to its handler. "
             "Delays in ms.\n",
             "`executor`: a group on the executor whose threads issue the operations; `fixed`: a group of a fixed pool "
             "of its own, the operations issued from the executor's threads outside it.\n",
             "| JDK | provider | group | connections | completions | p50 | p99 | p99.9 | max | over 50 ms |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for java, version in settings.jdks:
        for (name, provider), (group, connections) in ((v, c) for c in STALL_CASES for v in ECHO_VARIANTS):
            command = settings.java_command(java, version, classpath, "StallCheck",
                                            [str(settings.stall_seconds), str(connections), group], provider)
            done = subprocess.run(["taskset", "-c", settings.server_cpus, *command], capture_output=True, text=True,
                                  timeout=settings.stall_seconds + 120)
            if done.returncode != 0:
                raise RuntimeError(f"StallCheck failed: {done.stderr.strip()}")
            f = dict(re.findall(r"(\w+)=(\S+)", done.stdout))
            print(f"   JDK {version} {name}: {done.stdout.strip()}", file=sys.stderr)
            lines.append(f"| {version} | {name} | {group} | {connections} | {f['completions']} | {f['p50_ms']} | {f['p99_ms']} | "
                         f"{f['p999_ms']} | {f['max_ms']} | {f['over_50ms']} |")
    with open(os.path.join(results, "stall.md"), "w") as out:
        out.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------------------------------------------
# Many idle connections, a few busy ones


def run_idle(settings, results, logdir):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the servers inherit it
    rows = []
    tomcat = tomcat_classpath(settings.build)
    servers_jar = settings.classpath(os.path.join(settings.build, "bench", "asyncio-bench-servers.jar"))
    for java, version in settings.jdks:
        for name, provider in IDLE_VARIANTS:
            command = settings.java_command(java, version, tomcat, "TomcatServer", ["nio2"], provider,
                                            idle_options("tomcat"))
            log = os.path.join(logdir, f"tomcat-{name}-{version}.log")
            with started([(name, command, log)], settings.server_cpus) as (server,):
                wrk(settings, server.port, 100, "/", 3)  # the JIT's warm-up, and the pool's threads
                rows.append(idle_row(settings, java, version, "tomcat", name, server, settings.idle_tomcat,
                                     keep_alive_request))
            command = settings.java_command(java, version, servers_jar, "IdleReadServer", ["0", "2"], provider,
                                            idle_options("reads"))
            log = os.path.join(logdir, f"reads-{name}-{version}.log")
            with started([(name, command, log)], settings.server_cpus) as (server,):
                rows.append(idle_row(settings, java, version, "reads", name, server, settings.idle_reads, None))
    write_results(results, "idle", rows, idle_report)


def idle_row(settings, java, version, shape, name, server, connections, greeting):
    """What the server holds at rest, then with the idle connections open (and, for Tomcat, with a few
    busy ones beside them): one row."""
    rest = holdings(java, server.process.pid)
    with idle_connections(server.port, connections, greeting):
        p99 = ""
        if shape == "tomcat":
            _, _, p99_us, _ = wrk(settings, server.port, IDLE_BUSY_CONNECTIONS, "/", IDLE_SECONDS)
            p99 = f"{p99_us:.0f}"
        held = holdings(java, server.process.pid)
        before = cpu_seconds(server.process.pid)
        time.sleep(IDLE_SECONDS)
        idle_cpu = (cpu_seconds(server.process.pid) - before) / IDLE_SECONDS
    row = {"jdk": version, "shape": shape, "variant": name, "idle_connections": connections,
           "busy_p99_us": p99, "idle_cpu_percent": f"{idle_cpu * 100:.1f}"}
    for key in held:
        row[f"{key}_at_rest"] = rest[key]
        row[key] = held[key]
    print(f"   JDK {version} {shape} {name}: {row}", file=sys.stderr)
    return row


def keep_alive_request(sock):
    """One request and its whole answer, leaving the connection open and idle."""
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    answer = b""
    while not answer.endswith(b"Hello, world!"):
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the server closed an idle connection")
        answer += chunk


HELD_PER_PROCESS = 8000


@contextlib.contextmanager
def idle_connections(port, count, greeting):
    """count open connections, held by child processes of HELD_PER_PROCESS each, so that no process
    needs more descriptors than its limit; they close when the block ends."""
    holders = []
    try:
        for first in range(0, count, HELD_PER_PROCESS):
            theirs = [fd for ready, release, _ in holders for fd in (ready, release)]
            holders.append(hold(port, min(HELD_PER_PROCESS, count - first), greeting, theirs))
        for ready, _, _ in holders:
            if os.read(ready, 1) != b"r":
                raise RuntimeError("a holder of idle connections failed")
        time.sleep(1)  # every accept and pending read is in place
        yield
    finally:
        for ready, release, pid in holders:
            os.close(release)
            os.waitpid(pid, 0)
            os.close(ready)


def hold(port, count, greeting, theirs):
    """A child that opens count connections, says "r" once they are open, and holds them until told;
    it closes the pipes of the holders before it (theirs), whose ends would keep them waiting."""
    ready_r, ready_w = os.pipe()
    release_r, release_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        for fd in [ready_r, release_w, *theirs]:
            os.close(fd)
        try:
            sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
            for sock in sockets if greeting else ():
                greeting(sock)
            os.write(ready_w, b"r")
            os.read(release_r, 1)
        finally:
            os._exit(0)
    os.close(ready_w)
    os.close(release_r)
    return ready_r, release_w, pid


def holdings(java, pid):
    """After a full collection: the server's direct memory (native memory tracking's Other), Java heap in
    use, resident memory, threads and descriptors."""
    jcmd = os.path.join(os.path.dirname(java), "jcmd")

    def ask(*command):
        return subprocess.run([jcmd, str(pid), *command], capture_output=True, text=True, timeout=120).stdout

    ask("GC.run")
    other = re.search(r"Other \(reserved=\d+KB, committed=(\d+)KB\)", ask("VM.native_memory", "summary"))
    heap = re.search(r"used (\d+)K", ask("GC.heap_info"))
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    return {"direct_kib": other.group(1) if other else "", "heap_kib": heap.group(1) if heap else "",
            "rss_kib": fields["VmRSS"].split()[0],
            "threads": fields["Threads"].strip(), "descriptors": str(len(os.listdir(f"/proc/{pid}/fd")))}


def idle_report(rows):
    lines = [f"# Many idle connections, a few busy ones\n\n{machine(command_line())}.\n",
             "`tomcat`: Tomcat's NIO2 connector with its stock settings, each idle connection having had one "
             "request answered (Tomcat then keeps a read pending on it), and "
             f"{IDLE_BUSY_CONNECTIONS} busy connections under wrk for {IDLE_SECONDS} s beside them. `reads`: "
             "bench/IdleReadServer.java on a fixed pool of 2 threads, one pending 64 KiB heap read on each "
             "connection. Measured after a full collection: direct memory is native memory tracking's Other, "
             "heap the Java heap in use; the heap is fixed and touched (Tomcat "
             f"{IDLE_HEAP['tomcat']}, the reads {IDLE_HEAP['reads']}), so resident memory differs by what lies "
             "outside it; \"at rest\" is before the idle connections open; CPU is the server's "
             f"over {IDLE_SECONDS} s with only the idle connections open.\n",
             "| JDK | shape | variant | idle connections | direct MiB (at rest) | heap MiB (at rest) | "
             "resident MiB (at rest) | threads | descriptors | CPU at rest | busy p99 ms |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        mib = {k: f"{int(r[k]) / 1024:.1f}" if r[k] else "–" for k in
               ("direct_kib", "direct_kib_at_rest", "heap_kib", "heap_kib_at_rest", "rss_kib", "rss_kib_at_rest")}
        lines.append(f"| {r['jdk']} | {r['shape']} | {r['variant']} | {r['idle_connections']} | "
                     f"{mib['direct_kib']} ({mib['direct_kib_at_rest']}) | {mib['heap_kib']} ({mib['heap_kib_at_rest']}) | "
                     f"{mib['rss_kib']} ({mib['rss_kib_at_rest']}) | "
                     f"{r['threads']} | {r['descriptors']} | {r['idle_cpu_percent']} % | "
                     f"{ms(float(r['busy_p99_us'])) if r['busy_p99_us'] else '–'} |")
    return "\n".join(lines) + "\n"


PARTS = {"tomcat": run_tomcat, "tomcat-h2": run_tomcat_h2, "echo": run_echo, "stall": run_stall, "idle": run_idle}


def main(argv):
    if len(argv) != 4 or argv[1] not in PARTS:
        sys.exit(__doc__)
    build, results = os.path.abspath(argv[2]), os.path.abspath(argv[3])
    os.makedirs(results, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bench-nio2-") as logdir:
        PARTS[argv[1]](Settings(build, os.environ), results, logdir)
    print(f"== wrote {results}; bench/figures.py write makes the documents' figures from bench/results",
          file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
