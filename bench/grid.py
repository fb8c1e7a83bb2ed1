#!/usr/bin/python3
"""The benchmark grid: every echo variant side by side, the HTTP responders under wrk, the per-operation
tables, and the report (markdown, medians csv, svg charts) built from the raw csv.

    grid.py run BUILD_DIR RESULTS_DIR      run what the BENCH_* variables select (bench/run calls this)
    grid.py report CSV                     rewrite grid.md, medians.csv and the charts beside CSV from its rows

Standard library only.
"""
import csv
import datetime
import html
import json
import math
import os
import platform
import re
import resource
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

PROVIDER_OPTS = ("-Djava.nio.channels.spi.AsynchronousChannelProvider="
                 "com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider")
PER_THREAD = "per-thread"
SHARED = "shared"


class Variant:
    def __init__(self, name, launcher, shape, java_opts="", floor=False, java=True, new_jdk=False):
        self.name = name
        self.launcher = launcher
        self.shape = shape
        self.java_opts = java_opts
        self.floor = floor
        self.java = java
        self.new_jdk = new_jdk


# The Java servers run again on the newest JDK from 21 the build found, under these names, beside the
# servers on virtual threads, which need it: a comparison with those is one JDK against itself.
NEW_JDK = "-newjdk"


def on_new_jdk(variants):
    return [Variant(v.name + NEW_JDK, v.launcher + NEW_JDK, v.shape, v.java_opts, new_jdk=True) for v in variants if v.java]


# Every echo variant, its shape (one poller per thread, or one shared by all threads) and the floor it is
# measured against: the plain epoll server of the same shape. The virtual threads' T carriers take the
# per-thread floor.
JDK17_ECHO_VARIANTS = [
    Variant("asyncio-echo-ports", "asyncio-echo-ports", PER_THREAD),
    Variant("asyncio-echo-shared", "asyncio-echo-shared", SHARED),
    Variant("jdk-async-echo", "jdk-async-echo", SHARED),  # the JDK's group shares one epoll
    Variant("nio2-on-asyncio", "jdk-async-echo", PER_THREAD, java_opts=PROVIDER_OPTS),
    Variant("jdk-nio-echo", "jdk-nio-echo", PER_THREAD),
    Variant("netty-echo", "netty-echo", PER_THREAD),
]
ECHO_VARIANTS = JDK17_ECHO_VARIANTS + on_new_jdk(JDK17_ECHO_VARIANTS) + [
    Variant("vthread-echo", "vthread-echo", PER_THREAD, java=False, new_jdk=True),
    Variant("uring_echo", "uring_echo", PER_THREAD, java=False),
    Variant("epoll_echo", "epoll_echo", PER_THREAD, floor=True, java=False),
    Variant("epoll-echo-shared", "epoll-echo-shared", SHARED, floor=True, java=False),
]

JDK17_HTTP_VARIANTS = [
    Variant("asyncio-http", "asyncio-http", PER_THREAD),
    Variant("jdk-async-http", "jdk-async-http", SHARED),
    Variant("jdk-async-http-on-asyncio", "jdk-async-http", PER_THREAD, java_opts=PROVIDER_OPTS),
]
HTTP_VARIANTS = JDK17_HTTP_VARIANTS + on_new_jdk(JDK17_HTTP_VARIANTS) + [
    Variant("vthread-http", "vthread-http", PER_THREAD, java=False, new_jdk=True),
]

FIELDS = ["kind", "workload", "in_flight", "threads", "connections", "size", "rep", "variant", "shape",
          "status", "rate", "p50_us", "p99_us", "server_cpu_us_per_rt", "stalled", "connect_s"]

UNAVAILABLE = 77


def floor_of(shape):
    return next((v.name for v in ECHO_VARIANTS if v.floor and v.shape == shape), None)


def workload_name(in_flight):
    return "ping-pong" if in_flight == 1 else f"pipelined k={in_flight}"


# ---------------------------------------------------------------------------------------------------
# Settings


class Settings:
    """What to run, from the BENCH_* environment variables."""

    def __init__(self, env):
        self.threads = ints(env.get("BENCH_THREADS", "1 2 4 8"))
        self.connections = ints(env.get("BENCH_CONNECTIONS", "1 100 1000 10000"))
        self.sizes = ints(env.get("BENCH_SIZES", "64 4096 65536"))
        self.in_flight = ints(env.get("BENCH_IN_FLIGHT", "1 16"))
        self.seconds = float(env.get("BENCH_SECONDS", "0.3"))
        self.warmup = float(env.get("BENCH_WARMUP", "0.1"))
        self.reps = int(env.get("BENCH_REPS", "3"))
        self.server_warmup = float(env.get("BENCH_SERVER_WARMUP", "2"))
        names = env.get("BENCH_VARIANTS", " ".join(v.name for v in ECHO_VARIANTS)).split()
        self.variants = select(ECHO_VARIANTS, names)
        self.parts = env.get("BENCH_PARTS", "echo wrk micro").split()
        self.wrk_threads = ints(env.get("BENCH_WRK_THREADS", "1 4"))
        self.wrk_connections = ints(env.get("BENCH_WRK_CONNECTIONS", "100 1000"))
        self.wrk_seconds = int(env.get("BENCH_WRK_SECONDS", "1"))
        names = env.get("BENCH_HTTP_VARIANTS", " ".join(v.name for v in HTTP_VARIANTS)).split()
        self.http_variants = select(HTTP_VARIANTS, names)
        self.cpus = cpu_list(env["BENCH_CPUS"]) if env.get("BENCH_CPUS") else list(range(os.cpu_count()))

    def echo_points(self):
        return [(k, c, s) for k in self.in_flight for s in self.sizes for c in self.connections]

    def wrk_runs(self):
        return len(self.wrk_connections) * self.reps


def ints(text):
    return [int(word) for word in text.split()]


def select(table, names):
    known = {v.name: v for v in table}
    unknown = [n for n in names if n not in known]
    if unknown:
        sys.exit(f"unknown variant(s): {' '.join(unknown)}; known: {' '.join(known)}")
    return [known[n] for n in names]


def tcp_memory_bytes():
    """The kernel's TCP memory pressure threshold (the middle of tcp_mem, in pages), in bytes."""
    with open("/proc/sys/net/ipv4/tcp_mem") as tcp_mem:
        return int(tcp_mem.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def fits_tcp_memory(connections, size, in_flight, budget):
    """Bytes in flight sit in two socket buffers at least (a sender's and a receiver's): past half the
    pressure threshold the kernel shrinks every buffer and the point measures its pressure, not a server."""
    return connections * size * in_flight * 2 <= budget


def cpu_list(text):
    """The CPUs of a list such as "8-14" or "0,2-3", in order."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def cpu_ranges(cpus):
    """The shortest list text of ascending CPUs: [8, 9, 10, 12] is "8-10,12"."""
    ranges = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)


def cpu_plan(threads, cpus):
    """The server on the first T of the CPUs, the client on those after them: twice the server's count
    where there are that many, never fewer than half of it. None when there are too few CPUs."""
    client = min(2 * threads, len(cpus) - threads)
    if client < 1 or 2 * client < threads:
        return None
    return cpu_ranges(cpus[:threads]), cpu_ranges(cpus[threads:threads + client]), client


# ---------------------------------------------------------------------------------------------------
# Servers


class Server:
    """One launcher running pinned, its output in a log file, stopped by closing its standard input."""

    def __init__(self, variant, path, threads, cpus, logdir):
        self.variant = variant
        self.log = os.path.join(logdir, f"{variant.name}-{threads}.log")
        env = dict(os.environ)
        if variant.java_opts:
            env["JAVA_OPTS"] = (env.get("JAVA_OPTS", "") + " " + variant.java_opts).strip()
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(["taskset", "-c", cpus, path, "0", str(threads)], stdin=subprocess.PIPE,
                                            stdout=log, stderr=subprocess.STDOUT, env=env)
        self.pid = self.process.pid
        self.port = None

    def wait_listening(self, seconds=60):
        """The port once the server listens; raises with the reason when it does not."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            match = re.search(r"^listening on 127\.0\.0\.1:(\d+)$", self.output(), re.M)
            if match:
                self.port = int(match.group(1))
                return self.port
            status = self.process.poll()
            if status is not None:
                raise ServerUnavailable(self.why_not(status))
            time.sleep(0.05)
        self.kill()
        raise ServerUnavailable(f"did not listen within {seconds} s")

    def why_not(self, status):
        output = self.output()
        unavailable = re.search(r"^unavailable: .*$", output, re.M)
        if status == UNAVAILABLE and unavailable:
            return unavailable.group(0)
        # A JVM's reason is its first exception line, not the last frames of the trace.
        exception = re.search(r"^(?:Error: |Exception |Caused by: ).*$", output, re.M)
        reason = exception.group(0) if exception else tail(output)
        return f"exited with status {status} before listening: {reason}"

    def output(self):
        with open(self.log, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Closes the server's input and waits for it; a note when it does not stop cleanly."""
        if self.process.stdin:
            self.process.stdin.close()
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()
            return f"{self.variant.name} did not stop within 20 s after its input ended; killed"
        if status != 0:
            return f"{self.variant.name} exited with status {status}: {tail(self.output())}"
        return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class ServerUnavailable(Exception):
    pass


def tail(text, lines=3):
    return " / ".join(text.strip().splitlines()[-lines:])


def cpu_ticks(pid):
    """User plus system time of every thread of the process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


# ---------------------------------------------------------------------------------------------------
# Recording


class Recorder:
    """The raw csv, written row by row so a stopped run keeps what it measured; notes as comment lines."""

    def __init__(self, path, header):
        self.file = open(path, "w", newline="")
        for key, value in header.items():
            self.file.write(f"# {key}: {value}\n")
        self.writer = csv.DictWriter(self.file, FIELDS)
        self.writer.writeheader()
        self.file.flush()

    def row(self, **values):
        self.writer.writerow({key: values.get(key, "") for key in FIELDS})
        self.file.flush()

    def note(self, text):
        print(f"   note: {text}", file=sys.stderr)
        self.file.write(f"# note: {text}\n")
        self.file.flush()

    def close(self):
        self.file.close()


def machine_header(command, build):
    return {
        "machine": machine_line(build),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "command": command,
    }


def machine_line(build):
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    line = f"nproc {os.cpu_count()}, {model}, Linux {platform.release()}, " + \
        java_version(os.path.join(os.environ.get("JAVA_HOME", "/usr"), "bin", "java"))
    new_jdk = os.path.join(build, "bench", "newjdk.txt")
    if os.path.exists(new_jdk):
        with open(new_jdk) as file:
            line += f"; {NEW_JDK} and vthread: " + java_version(file.read().strip())
    return line


def java_version(java):
    try:
        return subprocess.run([java, "-version"], capture_output=True, text=True).stderr.splitlines()[0]
    except (OSError, IndexError):
        return "no JDK found"


def command_line(env):
    names = sorted(k for k in env if k.startswith("BENCH_") and k != "BENCH_BUILD_FAILED"
                   or k in ("ASYNCIO_BUILD_DIR", "JAVA_OPTS"))
    return " ".join([f"{k}={shlex.quote(env[k])}" for k in names] + ["bench/run"])


# ---------------------------------------------------------------------------------------------------
# Running


def estimate_seconds(settings, available, build):
    """Rough wall time: measured plus warm-up per client run, its connections, servers and the rest."""
    echo = 0
    budget = tcp_memory_bytes()
    points = [p for p in settings.echo_points() if fits_tcp_memory(p[1], p[2], p[0], budget)]
    # Per client run: start-up, then about 150 µs per connection to connect, prime and drain.
    per_point = sum(settings.warmup + settings.seconds + 0.12 + c * 150e-6 for _, c, _ in points)
    for threads in settings.threads:
        if cpu_plan(threads, settings.cpus) is None or "echo" not in settings.parts:
            continue
        echo += per_point * settings.reps * len(available) + 3 + len(available) * (settings.server_warmup + 0.5)
    wrk = 0
    if "wrk" in settings.parts:
        runnable = [t for t in settings.wrk_threads if cpu_plan(t, settings.cpus)]
        wrk = len(runnable) * (settings.wrk_runs() * len(settings.http_variants) * (settings.wrk_seconds + 0.3) + 5)
    micro = 0
    if "micro" in settings.parts:
        micro = 40 + (480 if os.access(os.path.join(build, "bench", "micro-java"), os.X_OK) else 0)
    return echo + wrk + micro


def run_client(client, server, settings, in_flight, connections, size, client_cpus, client_threads,
               seconds=None, warmup=None):
    """One echo_client run against the server: (status, fields of its result line)."""
    seconds = settings.seconds if seconds is None else seconds
    warmup = settings.warmup if warmup is None else warmup
    command = ["taskset", "-c", client_cpus, client, "-p", str(server.port), "-c", str(connections),
               "-s", str(size), "-k", str(in_flight), "-d", str(seconds), "-w", str(warmup),
               "-t", str(client_threads), "-P", str(server.pid)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=warmup + seconds + 120)
    except subprocess.TimeoutExpired:
        return "failed: the client did not finish", {}
    fields = dict(re.findall(r"(\w+)=(\S+)", done.stdout))
    if done.returncode == 0:
        return "ok", fields
    if done.returncode == 3:
        return "stalled", fields
    return f"failed: {done.stderr.strip() or 'status ' + str(done.returncode)}", fields


def start_servers(variants, build, threads, server_cpus, logdir, recorder):
    servers = []
    for variant in variants:
        path = os.path.join(build, "bench", variant.launcher)
        if not os.access(path, os.X_OK):
            why = "the build found no JDK from 21 on" if variant.new_jdk else f"no launcher {path}"
            recorder.note(f"{variant.name}: skipped, {why}")
            continue
        servers.append(Server(variant, path, threads, server_cpus, logdir))
    listening = []
    for server in servers:
        try:
            server.wait_listening()
            listening.append(server)
        except ServerUnavailable as why:
            recorder.note(f"{server.variant.name}, T={threads}: skipped, {why}")
    return listening


def stop_servers(servers, recorder):
    for server in servers:
        note = server.stop()
        if note:
            recorder.note(note)


def rotated(items, by):
    by %= max(1, len(items))
    return items[by:] + items[:by]


def run_echo_threads(settings, build, threads, logdir, recorder):
    plan = cpu_plan(threads, settings.cpus)
    if plan is None:
        recorder.note(f"T={threads}: skipped, needs at least {threads + (threads + 1) // 2} CPUs ({threads} server, "
                      f"{(threads + 1) // 2} client), the run has {len(settings.cpus)}")
        return
    server_cpus, client_cpus, client_threads = plan
    print(f"== {elapsed()} echo, T={threads}: servers on CPUs {server_cpus}, client with {client_threads} threads on CPUs "
          f"{client_cpus}", file=sys.stderr)
    client = os.path.join(build, "bench", "echo_client")
    servers = start_servers(settings.variants, build, threads, server_cpus, logdir, recorder)
    try:
        for server in servers:
            status, _ = run_client(client, server, settings, 1, 100, 4096, client_cpus, client_threads,
                                   seconds=settings.server_warmup, warmup=0)
            if status.startswith("failed"):
                recorder.note(f"{server.variant.name}, T={threads}: warm-up {status}")
        budget = tcp_memory_bytes()
        for index, (in_flight, connections, size) in enumerate(settings.echo_points()):
            if not fits_tcp_memory(connections, size, in_flight, budget):
                recorder.note(f"{workload_name(in_flight)} T={threads} C={connections} S={size}: skipped, "
                              f"{connections * size * in_flight >> 20} MiB in flight is more than half the "
                              f"kernel's TCP memory pressure threshold ({budget >> 20} MiB)")
                continue
            run_point(settings, client, servers, (in_flight, threads, connections, size), index, client_cpus,
                      client_threads, recorder)
    finally:
        stop_servers(servers, recorder)


def run_point(settings, client, servers, point, index, client_cpus, client_threads, recorder):
    in_flight, threads, connections, size = point
    for rep in range(settings.reps):
        for server in rotated(servers, index * settings.reps + rep):
            if not server.alive():
                continue
            status, fields = run_client(client, server, settings, in_flight, connections, size, client_cpus,
                                        client_threads)
            recorder.row(kind="echo", workload=workload_name(in_flight), in_flight=in_flight, threads=threads,
                         connections=connections, size=size, rep=rep, variant=server.variant.name,
                         shape=server.variant.shape, status=status, rate=fields.get("rate", ""),
                         p50_us=fields.get("p50_us", ""), p99_us=fields.get("p99_us", ""),
                         server_cpu_us_per_rt=fields.get("server_cpu_us_per_rt", ""),
                         stalled=fields.get("stalled", ""), connect_s=fields.get("connect_s", ""))
            print(f"   {workload_name(in_flight)} T={threads} C={connections} S={size} #{rep} "
                  f"{server.variant.name}: {fields.get('rate', '-')} rt/s, p50 {fields.get('p50_us', '-')} us, "
                  f"{status}", file=sys.stderr)
            if not server.alive():
                recorder.note(f"{server.variant.name}, T={threads}: the server died: {tail(server.output())}")


# ---------------------------------------------------------------------------------------------------
# wrk


WRK_UNITS = {"us": 1.0, "ms": 1e3, "s": 1e6}


def parse_wrk(output):
    """Requests per second, p50 and p99 in µs, requests, and a problem line (errors, non-2xx) or None."""
    rate = float(re.search(r"^Requests/sec:\s+([\d.]+)", output, re.M).group(1))
    requests = int(re.search(r"^\s*(\d+) requests in", output, re.M).group(1))
    percentiles = {}
    for percent, value, unit in re.findall(r"^\s+(50|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s)\s*$", output, re.M):
        percentiles[percent] = float(value) * WRK_UNITS[unit]
    problems = [line.strip() for line in output.splitlines()
                if line.strip().startswith(("Socket errors", "Non-2xx"))]
    return rate, percentiles.get("50"), percentiles.get("99"), requests, "; ".join(problems) or None


def run_wrk(server, settings, connections, client_cpus, client_threads):
    command = ["taskset", "-c", client_cpus, "wrk", "-t", str(min(client_threads, connections)),
               "-c", str(connections), "-d", f"{settings.wrk_seconds}s", "--latency",
               f"http://127.0.0.1:{server.port}/"]
    ticks = cpu_ticks(server.pid)
    done = subprocess.run(command, capture_output=True, text=True, timeout=settings.wrk_seconds + 60)
    ticks = cpu_ticks(server.pid) - ticks
    if done.returncode != 0:
        return f"failed: {tail(done.stderr or done.stdout)}", {}
    rate, p50, p99, requests, problems = parse_wrk(done.stdout)
    cpu_us = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / requests if requests else None
    fields = {"rate": f"{rate:.0f}", "p50_us": fmt(p50), "p99_us": fmt(p99), "server_cpu_us_per_rt": fmt(cpu_us)}
    return (f"errors: {problems}" if problems else "ok"), fields


STARTED = time.monotonic()


def elapsed():
    seconds = int(time.monotonic() - STARTED)
    return f"[{seconds // 60}:{seconds % 60:02d}]"


def fmt(value):
    return "" if value is None else f"{value:.2f}"


def run_wrk_threads(settings, build, threads, logdir, recorder):
    plan = cpu_plan(threads, settings.cpus)
    if plan is None:
        recorder.note(f"wrk T={threads}: skipped, the run has {len(settings.cpus)} CPUs")
        return
    server_cpus, client_cpus, client_threads = plan
    print(f"== {elapsed()} wrk, T={threads}: servers on CPUs {server_cpus}, wrk with {client_threads} threads on CPUs "
          f"{client_cpus}", file=sys.stderr)
    servers = start_servers(settings.http_variants, build, threads, server_cpus, logdir, recorder)
    try:
        for index, connections in enumerate(settings.wrk_connections):
            for rep in range(settings.reps):
                for server in rotated(servers, index * settings.reps + rep):
                    if not server.alive():
                        continue
                    status, fields = run_wrk(server, settings, connections, client_cpus, client_threads)
                    recorder.row(kind="http", workload="http keep-alive", threads=threads, connections=connections,
                                 rep=rep, variant=server.variant.name, shape=server.variant.shape, status=status,
                                 **fields)
                    print(f"   http T={threads} C={connections} #{rep} {server.variant.name}: "
                          f"{fields.get('rate', '-')} req/s, {status}", file=sys.stderr)
    finally:
        stop_servers(servers, recorder)


# ---------------------------------------------------------------------------------------------------
# Per-operation tables


def run_micro(build, results, recorder):
    native = os.path.join(build, "bench", "micro_native")
    if os.access(native, os.X_OK):
        print(f"== {elapsed()} micro_native", file=sys.stderr)
        out = os.path.join(results, "micro_native.json")
        done = subprocess.run([native, "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                               f"--benchmark_out={out}", "--benchmark_out_format=json"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            recorder.note(f"micro_native failed: {tail(done.stderr)}")
    else:
        recorder.note(f"micro_native: skipped, not built in {build}/bench")
    java = os.path.join(build, "bench", "micro-java")
    if os.access(java, os.X_OK):
        print(f"== {elapsed()} micro-java", file=sys.stderr)
        done = subprocess.run([java], capture_output=True, text=True)
        if done.returncode == 0:
            with open(os.path.join(results, "micro_java.md"), "w") as out:
                out.write(done.stdout)
        else:
            recorder.note(f"micro-java failed: {tail(done.stderr)}")
    else:
        recorder.note(f"micro-java: skipped, not built in {build}/bench")


def run(build, results):
    settings = Settings(os.environ)
    if not os.access(os.path.join(build, "bench", "echo_client"), os.X_OK):
        sys.exit(f"no echo_client in {build}/bench: build it first")
    raise_descriptor_limit()
    os.makedirs(results, exist_ok=True)
    for stale in ("micro_native.json", "micro_java.md"):
        if os.path.exists(os.path.join(results, stale)):
            os.remove(os.path.join(results, stale))
    csv_path = os.path.join(results, "grid.csv")
    recorder = Recorder(csv_path, machine_header(command_line(os.environ), build))
    if os.environ.get("BENCH_BUILD_FAILED"):
        recorder.note(f"the build failed; the programs {build} held from an earlier build were run")
    available = [v for v in settings.variants if os.access(os.path.join(build, "bench", v.launcher), os.X_OK)]
    minutes = estimate_seconds(settings, available, build) / 60
    print(f"== estimated time: {minutes:.0f} min ({len(available)} echo variants with launchers, "
          f"{settings.reps} repetitions, {settings.warmup:g} s warm-up + {settings.seconds:g} s measured per run)",
          file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="bench-grid-") as logdir:
        if "echo" in settings.parts:
            for threads in settings.threads:
                run_echo_threads(settings, build, threads, logdir, recorder)
        if "wrk" in settings.parts:
            if subprocess.run(["sh", "-c", "command -v wrk"], capture_output=True).returncode == 0:
                for threads in settings.wrk_threads:
                    run_wrk_threads(settings, build, threads, logdir, recorder)
            else:
                recorder.note("wrk: skipped, wrk is not installed")
        if "micro" in settings.parts:
            run_micro(build, results, recorder)
        if "tomcat" in settings.parts:
            run_tomcat(build, results, recorder)
    recorder.close()
    print(f"== {elapsed()} done", file=sys.stderr)
    report(csv_path)
    print("== bench/figures.py write makes the documents' figures from bench/results", file=sys.stderr)


def run_tomcat(build, results, recorder):
    """Tomcat's connectors under wrk, by bench/nio2.py, into tomcat.md and tomcat.csv."""
    print(f"== {elapsed()} tomcat", file=sys.stderr)
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "nio2.py"), "tomcat", build, results])
    if done.returncode != 0:
        recorder.note(f"tomcat: bench/nio2.py failed with status {done.returncode}")


def raise_descriptor_limit():
    """To the hard limit, for this process and the servers it starts: 10000 connections need it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---------------------------------------------------------------------------------------------------
# Statistics


def read_csv(path):
    """(header comments as a dict, notes, rows) of a grid csv."""
    header, notes, lines = {}, [], []
    with open(path, newline="") as file:
        for line in file:
            if line.startswith("# note: "):
                notes.append(line[len("# note: "):].rstrip("\n"))
            elif line.startswith("# "):
                key, _, value = line[2:].rstrip("\n").partition(": ")
                header[key] = value
            else:
                lines.append(line)
    return header, notes, list(csv.DictReader(lines))


def measured(row):
    return row["status"] in ("ok", "stalled") or row["status"].startswith("errors")


def number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return None if value != value else value


class Cell:
    """The repetitions of one variant at one point."""

    def __init__(self, rows):
        self.rows = rows
        self.good = [r for r in rows if measured(r) and number(r["rate"]) is not None]
        self.failed = [r for r in rows if not measured(r)]
        self.stalled = any(r["status"] == "stalled" for r in rows)

    def median(self, field):
        values = [number(r[field]) for r in self.good if number(r[field]) is not None]
        return statistics.median(values) if values else None

    def spread(self, field="rate"):
        values = [number(r[field]) for r in self.good if number(r[field]) is not None]
        return (min(values), max(values)) if values else None

    def by_rep(self, field):
        return {r["rep"]: number(r[field]) for r in self.good if number(r[field]) is not None}


def rep_ratios(cell, other, field="rate"):
    """The cell's field over the other's in each repetition both measured."""
    if cell is None or other is None:
        return []
    mine, theirs = cell.by_rep(field), other.by_rep(field)
    return [mine[rep] / theirs[rep] for rep in mine if theirs.get(rep)]


def ratio_to(cell, floor, field="rate"):
    """Median over repetitions of the variant's field over the floor's in the same repetition."""
    ratios = rep_ratios(cell, floor, field)
    return statistics.median(ratios) if ratios else None


def summary(values):
    """(median, min, max) of the values, or None."""
    return (statistics.median(values), min(values), max(values)) if values else None


def cells(rows, kind):
    """{(workload, threads, connections, size): {variant: Cell}}, points in the order measured."""
    grouped = {}
    for row in rows:
        if row["kind"] != kind:
            continue
        point = (row["workload"], int(row["threads"]), int(row["connections"]), int(row["size"] or 0))
        grouped.setdefault(point, {}).setdefault(row["variant"], []).append(row)
    return {point: {v: Cell(rs) for v, rs in variants.items()} for point, variants in grouped.items()}


def variant_order(rows, kind):
    seen = []
    for row in rows:
        if row["kind"] == kind and row["variant"] not in seen:
            seen.append(row["variant"])
    table = [v.name for v in ECHO_VARIANTS + HTTP_VARIANTS]
    return sorted(seen, key=lambda name: table.index(name) if name in table else len(table))


def shape_of(name):
    return next((v.shape for v in ECHO_VARIANTS + HTTP_VARIANTS if v.name == name), "")


def point_ratio(point_cells, name, field="rate"):
    floor = floor_of(shape_of(name))
    return ratio_to(point_cells.get(name), point_cells.get(floor), field)


# ---------------------------------------------------------------------------------------------------
# Markdown


def human(value):
    if value is None:
        return "–"
    if value >= 1e6:
        return f"{value / 1e6:.2f}M"
    if value >= 1e4:
        return f"{value / 1e3:.0f}k"
    if value >= 1e3:
        return f"{value / 1e3:.1f}k"
    return f"{value:.0f}"


def short(value, digits=1):
    return "–" if value is None else f"{value:.{digits}f}"


def size_label(size):
    return f"{size // 1024} KiB" if size >= 1024 and size % 1024 == 0 else f"{size} B"


def compact_table(points, names, workload):
    """Rows = points; a variant's column is its ratio to its shape's floor, a floor's its round trips/s."""
    heads = [f"{n} ({'floor, rt/s' if is_floor(n) else shape_of(n)})" for n in names]
    lines = ["| T | C | S | " + " | ".join(heads) + " |", "|---:|---:|---:|" + "---:|" * len(names)]
    for point, point_cells in points.items():
        if point[0] != workload:
            continue
        values = []
        for name in names:
            cell = point_cells.get(name)
            if cell is None:
                values.append("")
            elif is_floor(name):
                values.append(human(cell.median("rate")) + marks(cell))
            else:
                values.append(short(point_ratio(point_cells, name), 2) + marks(cell))
        lines.append(f"| {point[1]} | {point[2]} | {size_label(point[3])} | " + " | ".join(values) + " |")
    return lines


def is_floor(name):
    return any(v.floor and v.name == name for v in ECHO_VARIANTS)


def marks(cell):
    return ("!" if cell.failed else "") + ("*" if cell.stalled else "")


def measured_cells(points, names):
    """(point, its cells, variant, cell) for every variant measured at every point, in table order."""
    for point, point_cells in points.items():
        for name in names:
            cell = point_cells.get(name)
            if cell is not None:
                yield point, point_cells, name, cell


def spread_label(cell):
    spread = cell.spread()
    return human(spread[0]) + "–" + human(spread[1]) if spread else "–"


def full_table(points, names):
    lines = ["| workload | T | C | S | variant | rt/s median | min–max | p50 µs | p99 µs | server CPU µs/rt | "
             "ratio to floor | failed |",
             "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for point, point_cells, name, cell in measured_cells(points, names):
        lines.append(
            f"| {point[0]} | {point[1]} | {point[2]} | {size_label(point[3])} | {name} | "
            f"{human(cell.median('rate'))}{marks(cell)} | {spread_label(cell)} | "
            f"{short(cell.median('p50_us'))} | {short(cell.median('p99_us'))} | "
            f"{short(cell.median('server_cpu_us_per_rt'), 2)} | "
            f"{'1 (floor)' if is_floor(name) else short(point_ratio(point_cells, name), 2)} | "
            f"{len(cell.failed)}/{len(cell.rows)} |")
    return lines


def http_table(points, names):
    lines = ["| T | C | variant | requests/s median | min–max | p50 µs | p99 µs | server CPU µs/request |",
             "|---:|---:|---|---:|---:|---:|---:|---:|"]
    for point, _, name, cell in measured_cells(points, names):
        lines.append(f"| {point[1]} | {point[2]} | {name} | {human(cell.median('rate'))}{marks(cell)} | "
                     f"{spread_label(cell)} | "
                     f"{short(cell.median('p50_us'))} | {short(cell.median('p99_us'))} | "
                     f"{short(cell.median('server_cpu_us_per_rt'), 2)} |")
    return lines


# The points the headline tables and the charts show.
HEADLINE_THREADS = (1, 4)
HEADLINE_CONNECTIONS = (100, 1000)
HEADLINE_SIZES = (64, 16384)


def headline(points, workload, size):
    """The headline points of one workload and size, in the order measured."""
    return {p: c for p, c in points.items() if p[0] == workload and p[3] == size and p[1] in HEADLINE_THREADS
            and p[2] in HEADLINE_CONNECTIONS}


def headline_table(points, names):
    """Rows = point and variant: the rate with its spread, both percentiles, and both over the floor's."""
    lines = ["| T | C | variant | rt/s median (min–max) | × floor | p50 µs | p99 µs | p99 × floor's |",
             "|---:|---:|---|---:|---:|---:|---:|---:|"]
    for point, point_cells, name, cell in measured_cells(points, names):
        floor = "floor" if is_floor(name) else short(point_ratio(point_cells, name), 2)
        p99 = "" if is_floor(name) else short(point_ratio(point_cells, name, "p99_us"), 2)
        lines.append(f"| {point[1]} | {point[2]} | {name} | {human(cell.median('rate'))}{marks(cell)} "
                     f"({spread_label(cell)}) | {floor} | {short(cell.median('p50_us'))} | "
                     f"{short(cell.median('p99_us'))} | {p99} |")
    return lines


def headline_matrix(points, names, unit="rt/s"):
    """Rows = variants, a column per point: the median rate, p50 and p99 in one cell."""
    heads = [f"T={p[1]} C={p[2]}" for p in points]
    lines = [f"| variant: {unit} · p50 / p99 ms | " + " | ".join(heads) + " |", "|---|" + "---:|" * len(heads)]
    for name in names:
        found = [point_cells.get(name) for point_cells in points.values()]
        if any(found):
            lines.append(f"| {name} | " + " | ".join(
                f"{human(c.median('rate'))}{marks(c)} · {ms(c.median('p50_us'))} / {ms(c.median('p99_us'))}"
                if c else "" for c in found) + " |")
    return lines


def ms(us):
    """Microseconds as milliseconds with two significant digits or more."""
    if us is None:
        return "–"
    value = us / 1000
    return f"{value:.2f}" if value < 1 else f"{value:.1f}" if value < 10 else f"{value:.0f}"


# (variant, what it is compared with, whether per T): the comparisons summed up over the grid.
COMPARISONS = [("asyncio-echo-ports", "epoll_echo", False), ("asyncio-echo-shared", "epoll-echo-shared", False),
               ("asyncio-echo-ports", "jdk-async-echo", True), ("asyncio-echo-shared", "jdk-async-echo", True),
               ("nio2-on-asyncio", "jdk-async-echo", True), ("asyncio-echo-ports", "jdk-nio-echo", False),
               ("asyncio-echo-ports", "netty-echo", False), ("asyncio-echo-ports", "vthread-echo", False),
               ("asyncio-echo-ports", "uring_echo", False)]


def point_ratios(points, mine, theirs, field):
    """Per point, the median same-repetition ratio of the two variants (each on the newest JDK where measured)."""
    ratios = {}
    for point, point_cells in points.items():
        ratio = ratio_to(point_cells.get(preferred(point_cells, mine)),
                         point_cells.get(preferred(point_cells, theirs)), field)
        if ratio:
            ratios[point] = ratio
    return ratios


def grid_summary(echo):
    """Rows = comparisons, per workload the median over the points (min–max, or per T) of the rate and p99."""
    workloads = list(dict.fromkeys(point[0] for point in echo))
    lines = ["| comparison | " + " | ".join(f"{w}: rt/s | {w}: p99" for w in workloads) + " |",
             "|---|" + "---|---|" * len(workloads)]
    for mine, theirs, per_threads in COMPARISONS:
        entries = []
        for workload in workloads:
            points = {p: c for p, c in echo.items() if p[0] == workload}
            for field in ("rate", "p99_us"):
                ratios = point_ratios(points, mine, theirs, field)
                if per_threads:
                    by_threads = {t: [r for p, r in ratios.items() if p[1] == t] for t in sorted({p[1] for p in ratios})}
                    entries.append(", ".join(f"T={t} {statistics.median(rs):.2f}" for t, rs in by_threads.items()))
                else:
                    found = summary(list(ratios.values()))
                    entries.append(f"{found[0]:.2f} ({found[1]:.2f}–{found[2]:.2f})" if found else "")
        if any(entries):
            lines.append(f"| {mine} / {theirs} | " + " | ".join(entries) + " |")
    return lines


MEDIAN_FIELDS = ["kind", "workload", "threads", "connections", "size", "variant", "shape", "measured", "failed",
                 "rate", "rate_min", "rate_max", "p50_us", "p99_us", "p99_min_us", "p99_max_us",
                 "server_cpu_us_per_rt", "ratio_to_floor", "p99_to_floor"]


def median_text(field, value):
    if value is None:
        return ""
    if not isinstance(value, float):
        return value
    digits = 0 if field.startswith("rate") else 1 if field.endswith("_us") else 2 if field.startswith("server") else 3
    return f"{value:.{digits}f}"


def median_rows(rows):
    """One row per point and variant: medians over its repetitions, spreads, ratios to its floor."""
    out = []
    for kind in ("echo", "http"):
        points = cells(rows, kind)
        for point, point_cells, name, cell in measured_cells(points, variant_order(rows, kind)):
            rate, p99 = cell.spread() or (None, None), cell.spread("p99_us") or (None, None)
            values = [kind, point[0], point[1], point[2], point[3] or "", name, shape_of(name), len(cell.good),
                      len(cell.failed), cell.median("rate"), rate[0], rate[1], cell.median("p50_us"),
                      cell.median("p99_us"), p99[0], p99[1], cell.median("server_cpu_us_per_rt"),
                      point_ratio(point_cells, name) if kind == "echo" else None,
                      point_ratio(point_cells, name, "p99_us") if kind == "echo" else None]
            out.append({k: median_text(k, v) for k, v in zip(MEDIAN_FIELDS, values)})
    return out


def failures(rows):
    return [f"{r['workload']} T={r['threads']} C={r['connections']} S={r['size']} #{r['rep']} {r['variant']}: "
            f"{r['status']}" for r in rows if not measured(r)]


def micro_native_table(path):
    """The medians, with the coefficient of variation of the real time."""
    with open(path) as file:
        benchmarks = json.load(file).get("benchmarks", [])
    cv = {b["run_name"]: b["real_time"] for b in benchmarks if b.get("aggregate_name") == "cv"}
    lines = ["| benchmark | real ns (median) | CPU ns (median) | spread (cv) | counters |", "|---|---:|---:|---:|---|"]
    for b in benchmarks:
        if b.get("aggregate_name") != "median":
            continue
        counters = ", ".join(f"{k} {v:g}" for k, v in b.items()
                             if isinstance(v, (int, float)) and k not in STANDARD_BENCHMARK_KEYS)
        spread = f"{cv[b['run_name']] * 100:.1f} %" if b["run_name"] in cv else "–"
        lines.append(f"| {b['run_name']} | {b['real_time']:.0f} | {b['cpu_time']:.0f} | {spread} | {counters} |")
    return lines


STANDARD_BENCHMARK_KEYS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index",
                           "threads", "iterations", "real_time", "cpu_time", "run_type"}


def markdown(header, notes, rows, results):
    echo = cells(rows, "echo")
    names = variant_order(rows, "echo")
    out = ["# Echo benchmark grid", "",
           f"Machine: {header.get('machine', '?')}. Date: {header.get('date', '?')}.", "",
           f"Command: `{header.get('command', '?')}`", "",
           "Server on the first T of the run's CPUs (T threads), client on the CPUs after them (twice T where the run "
           "has them, at least half T); "
           "loopback TCP, every echoed byte checked. A variant's cell is its round trips/s over the floor of its "
           "shape (epoll_echo for per-thread, epoll-echo-shared for shared): the median of the ratios of the same "
           "repetition, the variants run interleaved in rotated order. `!` = a repetition failed, `*` = some "
           "connection completed no round trip in a measured window.", ""]
    workloads = list(dict.fromkeys(point[0] for point in echo))
    for workload in workloads:
        for size in HEADLINE_SIZES:
            points = headline(echo, workload, size)
            if points:
                out += [f"## Headline: {workload}, {size_label(size)}", "", "Medians over repetitions:", ""]
                out += headline_matrix(points, names) + [""]
                out += ["Round trips/s and its min–max over repetitions; × floor: the median of same-repetition "
                        "ratios to the floor of the variant's shape, for the rate and for p99.", ""]
                out += headline_table(points, names) + [""]
    out += ["## Over the grid", "", "Per comparison, the median over the grid's points (min–max, or the median per T) "
            "of the per-point ratio: the median of same-repetition ratios of round trips/s, and of p99.", ""]
    out += grid_summary(echo) + [""]
    out += ["## Charts", ""] + [f"![{title}]({name})" for name, title, _ in CHARTS] + [""]
    for workload in workloads:
        out += [f"## {workload}: ratio to the floor", ""] + compact_table(echo, names, workload) + [""]
    if echo:
        out += ["## Absolute figures", "", "Medians over repetitions; min–max of round trips/s.", ""]
        out += full_table(echo, names) + [""]
    http = cells(rows, "http")
    if http:
        http_names = variant_order(rows, "http")
        out += ["## HTTP/1.1 keep-alive under wrk", "", "Medians over repetitions:", ""]
        out += headline_matrix(http, http_names, "requests/s") + [""] + http_table(http, http_names) + [""]
    native = os.path.join(results, "micro_native.json")
    if os.path.exists(native):
        out += ["## Per operation, native path (micro_native, 3 repetitions)", ""] + micro_native_table(native) + [""]
    java = os.path.join(results, "micro_java.md")
    if os.path.exists(java):
        with open(java) as file:
            out += ["## Per operation, Java (micro-java)", "", file.read().strip(), ""]
    problems = failures(rows)
    if notes or problems:
        out += ["## Notes", ""] + [f"- {line}" for line in notes + problems] + [""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------------
# SVG

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf", "#7f7f7f"]


def preferred(point_cells, name):
    """The variant on the newest JDK where the point has it (the peers on virtual threads run there only)."""
    return name + NEW_JDK if name + NEW_JDK in point_cells else name


def echo_panels(echo, bars):
    """A panel per workload, a group per headline point: bars(point_cells) gives {series: values}."""
    panels = []
    for workload in dict.fromkeys(point[0] for point in echo):
        groups = []
        for size in HEADLINE_SIZES:
            for point, point_cells in headline(echo, workload, size).items():
                values = {series: v for series, v in bars(point_cells).items() if v}
                if values:
                    groups.append((f"T={point[1]} C={point[2]} {size_label(point[3])}", values))
        if groups:
            panels.append((workload, groups))
    return panels


CPP_VARIANTS = ("epoll_echo", "epoll-echo-shared", "uring_echo")


def charted_jdks(header, variants):
    """The JDKs of the Java variants a chart draws, as its subtitle names them: the build's for a plain
    name, the newest one's for -newjdk and the virtual-thread variants."""
    versions = re.findall(r'version "([^"]+)"', header.get("machine", ""))
    marker = f"{NEW_JDK} and vthread: "
    newest = re.findall(r'version "([^"]+)"', header.get("machine", "").split(marker, 1)[1]) \
        if marker in header.get("machine", "") else []
    build = f"JDK {versions[0]}" if versions else "the build's JDK"
    new = f"JDK {newest[0]}" if newest else "the newest JDK"
    java = [v for v in dict.fromkeys(variants) if v.split(NEW_JDK)[0] not in CPP_VARIANTS]
    on_new = any(v.endswith(NEW_JDK) or v.startswith("vthread") for v in java)
    on_build = any(not (v.endswith(NEW_JDK) or v.startswith("vthread")) for v in java)
    if on_new and on_build:
        return f"Java servers on {build} and, as {NEW_JDK}, {new}"
    return f"Java servers on {new if on_new else build}" if java else "no Java server"


def used_variants(rows, names, kind="echo"):
    """The variants a chart takes for names at each point: the newest JDK's where the point has it."""
    used = []
    for point_cells in cells(rows, kind).values():
        used += [preferred(point_cells, name) for name in names if preferred(point_cells, name) in point_cells]
    return used


def floor_chart(title, header, rows):
    library = ["asyncio-echo-ports", "asyncio-echo-shared", "nio2-on-asyncio"]

    def bars(point_cells):
        out = {}
        for name in library:
            variant = preferred(point_cells, name)
            floor = floor_of(shape_of(variant))
            out[f"{name} / {floor}"] = summary(rep_ratios(point_cells.get(variant), point_cells.get(floor)))
        return out
    return chart(title, subtitle(header, used_variants(rows, library)), echo_panels(cells(rows, "echo"), bars),
                 "rt/s over the epoll floor of its shape", reference=1)


PEERS = [("jdk-async-echo", "JDK NIO.2"), ("jdk-nio-echo", "Selector"), ("netty-echo", "Netty"),
         ("vthread-echo", "virtual threads")]


def peers_chart(title, header, rows):
    def bars(point_cells):
        mine = point_cells.get(preferred(point_cells, "asyncio-echo-ports"))
        return {f"over {label}": summary(rep_ratios(mine, point_cells.get(preferred(point_cells, name))))
                for name, label in PEERS}
    names = ["asyncio-echo-ports"] + [name for name, _ in PEERS]
    return chart(title, subtitle(header, used_variants(rows, names)), echo_panels(cells(rows, "echo"), bars),
                 "asyncio-echo-ports' rt/s over the peer's", reference=1)


JDKS = (("", "the build's JDK"), (NEW_JDK, "the newest JDK"))


def nio2_chart(title, header, rows):
    def bars(point_cells):
        return {f"on {jdk}": summary(rep_ratios(point_cells.get("nio2-on-asyncio" + suffix),
                                                    point_cells.get("jdk-async-echo" + suffix)))
                for suffix, jdk in JDKS}
    panels = echo_panels(cells(rows, "echo"), bars)
    used = [f"nio2-on-asyncio{suffix}" for point_cells in cells(rows, "echo").values() for suffix, _ in JDKS
            if f"nio2-on-asyncio{suffix}" in point_cells]
    http = []
    for point, point_cells in cells(rows, "http").items():
        if point[1] in HEADLINE_THREADS and point[2] in HEADLINE_CONNECTIONS:
            values = {f"on {jdk}": summary(rep_ratios(point_cells.get("jdk-async-http-on-asyncio" + suffix),
                                                          point_cells.get("jdk-async-http" + suffix)))
                      for suffix, jdk in JDKS}
            values = {k: v for k, v in values.items() if v}
            if values:
                http.append((f"T={point[1]} C={point[2]}", values))
                used += [f"jdk-async-http-on-asyncio{suffix}" for suffix, jdk in JDKS if f"on {jdk}" in values]
    if http:
        panels.append(("HTTP keep-alive under wrk", http))
    return chart(title, subtitle(header, used), panels, "rate on this provider over the JDK's", reference=1)


P99_VARIANTS = ["asyncio-echo-ports", "asyncio-echo-shared", "nio2-on-asyncio", "jdk-async-echo", "jdk-nio-echo",
                "netty-echo", "vthread-echo", "epoll_echo"]


def p99_chart(title, header, rows):
    def bars(point_cells):
        out = {}
        for name in P99_VARIANTS:
            cell = point_cells.get(preferred(point_cells, name))
            spread = cell.spread("p99_us") if cell else None
            out[name] = (cell.median("p99_us") / 1000, spread[0] / 1000, spread[1] / 1000) if spread else None
        return out
    return chart(title, subtitle(header, used_variants(rows, P99_VARIANTS)), echo_panels(cells(rows, "echo"), bars),
                 "p99 round trip, ms", per_panel=True, label_all=True)


def subtitle(header, variants):
    """What a reader needs beside the chart: the JDK of its Java bars, the date, what bars and whiskers are.
    The command, with the machine, is in the document that shows the chart."""
    return f"{charted_jdks(header, variants)} · {header.get('date', '?')} · bars: medians; whiskers: min–max"


# File, title, the function that draws it.
CHARTS = [("chart-floor.svg", "Rate against the C++ epoll floor", floor_chart),
          ("chart-peers.svg", "The library's server against the JDK's servers", peers_chart),
          ("chart-nio2.svg", "Unmodified NIO.2 code: this provider against the JDK's", nio2_chart),
          ("chart-p99.svg", "p99 round trip", p99_chart)]


def chart(title, sub, panels, axis, reference=None, per_panel=False, label_all=False):
    """Grouped bars, a median with a min–max whisker each, one panel per entry of panels: (title, groups), a
    group (label, {series: (median, min, max)}). A short title and a subtitle; the value axis is linear,
    shared by the panels or, per_panel, one per panel; label_all puts each bar's median on it."""
    series = list(dict.fromkeys(name for _, groups in panels for _, values in groups for name in values))
    left, width, plot_height, panel_gap = 80, 1100, 240, 95
    legend_top = 62
    column = 40 + 7 * max([len(name) for name in series] + [10])
    columns = max(1, (width - left) // column)
    top = legend_top + 20 * -(-len(series) // columns) + 34
    height = top + (plot_height + panel_gap) * max(1, len(panels))
    every = [v for _, groups in panels for _, values in groups for v in values.values()]
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
             f"<title>{esc(title)}</title>",
             f'<rect width="{width}" height="{height}" fill="white"/>',
             f'<text x="{left}" y="26" font-size="20" font-weight="bold">{esc(title)}</text>',
             f'<text x="{left}" y="46" font-size="12" fill="#333">{esc(sub)}</text>']
    for index, name in enumerate(series):
        x, y = left + index % columns * column, legend_top + 12 + index // columns * 20
        parts.append(f'<rect x="{x}" y="{y - 10}" width="14" height="12" fill="{COLOURS[index % len(COLOURS)]}"/>'
                     f'<text x="{x + 20}" y="{y}">{esc(name)}</text>')
    if not panels:
        parts.append(f'<text x="{left}" y="{top + 20}">No measurement at these points.</text>')
    for index, (panel_title, groups) in enumerate(panels):
        values = [v for _, group in groups for v in group.values()] if per_panel else every
        parts += bar_panel(panel_title, groups, series, axis_scale(values, reference), axis, reference, left,
                           width - left - 20, top + index * (plot_height + panel_gap), plot_height,
                           label_all or len(series) <= 4)
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def axis_scale(values, reference):
    """(high, ticks) of a linear value axis from 0: room for every whisker and the reference line, at most
    about eight ticks of 1, 2 or 5 times a power of ten."""
    high = max([v[2] for v in values] + ([reference] if reference else []) + [0.5])
    step = 10 ** math.floor(math.log10(high / 8))
    step = next(m * step for m in (1, 2, 5, 10) if high / (m * step) <= 8)
    high = math.ceil(high * 1.08 / step) * step
    return high, [i * step for i in range(int(round(high / step)) + 1)]


def bar_panel(title, groups, series, scale, axis, reference, left, plot_width, top, plot_height, labelled):
    high, ticks = scale

    def y_of(value):
        return top + plot_height - min(value / high, 1) * plot_height

    right = left + plot_width
    parts = [f'<text x="{left}" y="{top - 10}" font-size="14" font-weight="bold">{esc(title)}</text>']
    for tick in ticks:
        y = y_of(tick)
        parts.append(f'<line x1="{left}" y1="{y:.1f}" x2="{right}" y2="{y:.1f}" stroke="#e3e3e3"/>'
                     f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{tick:g}</text>')
    parts.append(f'<text x="{left - 50}" y="{top + plot_height / 2}" text-anchor="middle" font-size="11" '
                 f'transform="rotate(-90 {left - 50} {top + plot_height / 2})">{esc(axis)}</text>')
    step = plot_width / len(groups)
    width = min(34, step * 0.84 / len(series))
    labels = []  # drawn last, over the reference line
    for index, (label, values) in enumerate(groups):
        centre = left + index * step + step / 2
        if index:
            parts.append(f'<line x1="{left + index * step:.1f}" y1="{top}" x2="{left + index * step:.1f}" '
                         f'y2="{top + plot_height}" stroke="#f0f0f0"/>')
        parts.append(f'<text x="{centre:.1f}" y="{top + plot_height + 16}" text-anchor="middle">{esc(label)}</text>')
        for series_index, name in enumerate(series):
            if name in values:
                x = centre + (series_index - len(series) / 2) * width
                bar, value = whiskered_bar(f"{name}, {label}", values[name], x, width, y_of, y_of(0),
                                           COLOURS[series_index % len(COLOURS)], vertical=width < 24)
                parts += bar
                if labelled:
                    labels.append(value)
    parts.append(f'<rect x="{left}" y="{top}" width="{plot_width}" height="{plot_height}" fill="none" '
                 f'stroke="#888"/>')
    if reference is not None:
        y = y_of(reference)
        parts.append(f'<line x1="{left}" y1="{y:.1f}" x2="{right}" y2="{y:.1f}" stroke="#000" stroke-width="1.5" '
                     f'stroke-dasharray="6,3"/>')
    return parts + labels


def figure(value):
    """A bar's label: two significant digits below 10, whole numbers above."""
    return f"{value:.0f}" if value >= 10 else f"{value:.2g}" if value < 1 else f"{value:.1f}"


def whiskered_bar(name, values, x, width, y_of, base, colour, vertical=False):
    """The bar of a median with its min–max whisker, and the median's label above the whisker (turned
    upright when the bar is too narrow for it)."""
    median, lowest, highest = values
    y, whisker = y_of(median), x + width / 2
    bar = [f'<rect x="{x + 1:.1f}" y="{y:.1f}" width="{width - 2:.1f}" height="{base - y:.1f}" fill="{colour}">'
           f'<title>{esc(name)}: {median:.3g} ({lowest:.3g}–{highest:.3g})</title></rect>',
           f'<line x1="{whisker:.1f}" y1="{y_of(lowest):.1f}" x2="{whisker:.1f}" y2="{y_of(highest):.1f}" '
           f'stroke="#222"/>']
    for end in (lowest, highest):
        bar.append(f'<line x1="{whisker - 3:.1f}" y1="{y_of(end):.1f}" x2="{whisker + 3:.1f}" y2="{y_of(end):.1f}" '
                   f'stroke="#222"/>')
    text = figure(median) if vertical else f"{median:.2f}"
    top = y_of(highest) - 4
    turn = f' transform="rotate(-90 {whisker + 3.5:.1f} {top:.1f})" text-anchor="start"' if vertical \
        else ' text-anchor="middle"'
    label = (f'<text x="{whisker + 3.5 if vertical else whisker:.1f}" y="{top:.1f}"{turn} font-size="10" '
             f'stroke="white" stroke-width="3" paint-order="stroke">{text}</text>')
    return bar, label


def wrapped(text, width):
    lines = [""]
    for word in text.split(" "):
        if lines[-1] and len(lines[-1]) + len(word) + 1 > width:
            lines.append("")
        lines[-1] = f"{lines[-1]} {word}".strip()
    return lines


def esc(text):
    return html.escape(str(text), quote=True)


# ---------------------------------------------------------------------------------------------------


def report(csv_path):
    header, notes, rows = read_csv(csv_path)
    results = os.path.dirname(os.path.abspath(csv_path))
    with open(os.path.join(results, "grid.md"), "w") as out:
        out.write(markdown(header, notes, rows, results))
    with open(os.path.join(results, "medians.csv"), "w", newline="") as out:
        writer = csv.DictWriter(out, MEDIAN_FIELDS)
        writer.writeheader()
        writer.writerows(median_rows(rows))
    for name, title, draw in CHARTS:
        with open(os.path.join(results, name), "w") as out:
            out.write(draw(title, header, rows))
    print(f"== wrote {results}/grid.md, medians.csv and the charts from {csv_path}", file=sys.stderr)


def main(argv):
    if len(argv) == 4 and argv[1] == "run":
        run(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "report":
        report(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
