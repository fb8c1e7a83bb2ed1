#!/usr/bin/python3
"""Where a server's time goes, on both NIO.2 providers under the same load: Tomcat's NIO2 connector under
wrk (keep-alive, and a connection per request) and the NIO.2 echo server under echo_client.

    profile.py BUILD_DIR OUT_DIR [LOAD...]

LOAD is one of the names of LOADS (default all). For each load and provider one server runs, warmed up,
then through three windows of the same load, each measured alone:
  counts      perf stat on the server: system calls (total and the common ones by name), context
              switches, CPU migrations, task clock; the server's user and system time from /proc
  allocation  JFR's per-thread allocation statistics, at the window's start and end
  samples     perf record -g with the JIT's perf map; perf report by shared object and symbol
Everything is divided by the requests (round trips) of its window. OUT_DIR gets, per run, the raw perf
stat output, the top of perf report, and summary.md with the table.

Environment: BENCH_SERVER_CPUS ("0-3"), BENCH_CLIENT_CPUS ("4-7"), BENCH_JDKS, BENCH_PROFILE_SECONDS (5).
Needs perf with the kernel's syscall tracepoints. Standard library only.
"""
import contextlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nio2  # noqa: E402

PROVIDERS = [("asyncio", True), ("jdk", False)]
# name: (server, its arguments, threads the server may use, load)
LOADS = {
    "tomcat-keepalive-100": ("tomcat", ["nio2"], None, ("wrk", 100, False)),
    "tomcat-close-100": ("tomcat", ["nio2"], None, ("wrk", 100, True)),
    "echo-t1-c100": ("echo", ["0", "1"], 1, ("echo", 100)),
    "echo-t1-c1000": ("echo", ["0", "1"], 1, ("echo", 1000)),
    "echo-t4-c100": ("echo", ["0", "4"], 4, ("echo", 100)),
    "echo-t1-c100-each": ("echo", ["0", "1"], 1, ("echo", 100, True)),
    "echo-t4-c100-each": ("echo", ["0", "4"], 4, ("echo", 100, True)),
}
SYSCALLS = ["read", "write", "readv", "writev", "recvfrom", "sendto", "epoll_wait", "epoll_ctl", "accept",
            "accept4", "close", "shutdown", "futex", "setsockopt", "getsockopt", "getsockname", "getpeername",
            "fcntl", "ioctl", "sched_yield", "mprotect", "madvise"]
JVM_OPTIONS = ["-XX:+UnlockDiagnosticVMOptions", "-XX:+DumpPerfMapAtExit", "-XX:+PreserveFramePointer"]
ALLOCATION_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<configuration version="2.0">
  <event name="jdk.ThreadAllocationStatistics"><setting name="enabled">true</setting>
    <setting name="period">everyChunk</setting></event>
</configuration>
"""


def run_load(settings, load, port, seconds, client):
    """Runs the load for seconds; returns its requests (round trips) per second."""
    if load[0] == "wrk":
        rate, _, _, problems = nio2.wrk(settings, port, load[1], "/", int(seconds), load[2])
        if problems:
            print(f"      wrk: {problems}", file=sys.stderr)
        return rate
    command = ["taskset", "-c", settings.client_cpus, client, "-p", str(port), "-c", str(load[1]), "-s", "64",
               "-d", f"{seconds:g}", "-w", "0", "-t", str(min(4, nio2.cpu_count(settings.client_cpus))),
               *(["-n"] if load[2:] == (True,) else [])]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 120, check=True)
    return float(re.search(r"rate=(\S+)", done.stdout).group(1))


class Background:
    """The load in a thread of its own while a measurement runs beside it."""

    def __init__(self, settings, load, port, seconds, client):
        import threading
        self.rate = None
        self.thread = threading.Thread(target=self.run, args=(settings, load, port, seconds, client))
        self.thread.start()

    def run(self, *args):
        self.rate = run_load(*args)

    def join(self):
        self.thread.join()
        return self.rate


def user_system(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def per_thread(pid):
    """{thread name: [CPU seconds, context switches]} summed over the threads of that name, digits
    dropped (the pool's threads are one line)."""
    threads = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                text = stat.read()
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except FileNotFoundError:
            continue
        name = re.sub(r"\d+", "N", text[text.index("(") + 1:text.rindex(")")])
        after = text.rsplit(")", 1)[1].split()
        entry = threads.setdefault(name, [0.0, 0])
        entry[0] += (int(after[11]) + int(after[12])) / tick
        entry[1] += int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return threads


def threads_report(before, after, requests):
    lines = ["", "# per thread name over the window: CPU µs per request, context switches per request"]
    for name in sorted(after, key=lambda n: -(after[n][0] - before.get(n, [0, 0])[0])):
        cpu = (after[name][0] - before.get(name, [0, 0])[0]) * 1e6 / requests
        switches = (after[name][1] - before.get(name, [0, 0])[1]) / requests
        if cpu > 0 or switches > 0:
            lines.append(f"{name:32} {cpu:8.2f} {switches:8.3f}")
    return "\n".join(lines) + "\n"


def counts_window(settings, load, pid, port, seconds, client, raw):
    """perf stat over the middle of one load window; returns per-request figures."""
    events = ["raw_syscalls:sys_enter", "context-switches", "cpu-migrations", "task-clock"] + \
             [f"syscalls:sys_enter_{name}" for name in SYSCALLS]
    background = Background(settings, load, port, seconds + 1, client)
    time.sleep(0.5)
    user0, system0 = user_system(pid)
    threads0 = per_thread(pid)
    done = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(events), "-p", str(pid), "--", "sleep",
                           f"{seconds:g}"], capture_output=True, text=True)
    user1, system1 = user_system(pid)
    threads1 = per_thread(pid)
    rate = background.join()
    window = seconds  # perf counts while its sleep runs
    with open(raw, "w") as out:
        out.write(done.stderr)
        out.write(threads_report(threads0, threads1, rate * window))
    values = {}
    for line in done.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].replace(".", "").isdigit():
            values[fields[2]] = float(fields[0])
    requests = rate * window
    task_clock_us = values.get("task-clock", 0) * 1e3 / requests
    user_share = (user1 - user0) / max(user1 - user0 + system1 - system0, 1e-9)
    per = {"rate": rate, "requests": requests,
           "user_us": task_clock_us * user_share, "system_us": task_clock_us * (1 - user_share),
           "task_clock_us": task_clock_us,
           "syscalls": values.get("raw_syscalls:sys_enter", 0) / requests,
           "context_switches": values.get("context-switches", 0) / requests,
           "migrations": values.get("cpu-migrations", 0) / requests}
    per["by_syscall"] = {name: values.get(f"syscalls:sys_enter_{name}", 0) / requests for name in SYSCALLS
                         if values.get(f"syscalls:sys_enter_{name}", 0) > 0}
    return per


def allocation_window(settings, load, java, pid, port, seconds, client, workdir):
    """Bytes the server's threads allocated per request over one load window, from JFR."""
    jcmd = os.path.join(os.path.dirname(java), "jcmd")
    jfr = os.path.join(os.path.dirname(java), "jfr")
    jfc = os.path.join(workdir, "allocation.jfc")
    with open(jfc, "w") as out:
        out.write(ALLOCATION_SETTINGS)
    recording = os.path.join(workdir, f"allocation-{pid}.jfr")
    background = Background(settings, load, port, seconds + 1, client)
    time.sleep(0.5)
    subprocess.run([jcmd, str(pid), "JFR.start", "name=allocation", f"settings={jfc}"], capture_output=True,
                   check=True)
    started = time.monotonic()
    time.sleep(seconds)
    subprocess.run([jcmd, str(pid), "JFR.stop", "name=allocation", f"filename={recording}"], capture_output=True,
                   check=True)
    window = time.monotonic() - started
    rate = background.join()
    printed = subprocess.run([jfr, "print", "--json", "--events", "jdk.ThreadAllocationStatistics", recording],
                             capture_output=True, text=True, check=True).stdout
    per_thread = {}
    for event in json.loads(printed)["recording"]["events"]:
        values = event["values"]
        thread = values["thread"]["javaName"] if values.get("thread") else "?"
        per_thread.setdefault(thread, []).append(int(values["allocated"]))
    allocated = sum(max(v) - min(v) for v in per_thread.values())
    return allocated / (rate * window)


def samples_window(settings, load, pid, port, seconds, client, data):
    background = Background(settings, load, port, seconds + 1, client)
    time.sleep(0.5)
    subprocess.run(["perf", "record", "-q", "-F", "997", "-g", "-p", str(pid), "-o", data, "--", "sleep",
                    f"{seconds:g}"], capture_output=True, check=True)
    background.join()


def category(dso, symbol):
    """The layer a sample's own frame belongs to."""
    if dso.startswith("[kernel") or dso == "[unknown]" and symbol.startswith("0xffff"):
        return "kernel"
    if "org.apache" in symbol or "org/apache" in symbol or "jakarta" in symbol or "async.bench." in symbol:
        return "tomcat"  # or the echo server's own handler
    if dso == "libasyncio.so" or "velmora" in symbol:
        return "provider"
    if dso.startswith(("perf-", "[JIT]")):
        if symbol.startswith(("Interpreter", "StubRoutines", "I2C", "C2I", "Stub", "vtable", "itable")) \
                or " stub" in symbol or "Runtime1" in symbol:
            return "jvm"
        return "jdk-classes"
    if dso in ("libjvm.so",):
        return "jvm"
    if dso.startswith(("libc", "ld-linux", "libpthread")):
        return "libc"
    if dso.startswith(("libnio", "libnet", "libjava")):
        return "jdk-natives"
    return "other"


def report_samples(data, out_top):
    """perf report by shared object and symbol (self time); writes its top lines, returns the split."""
    done = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio",
                           "-g", "none", "--percent-limit", "0.01"], capture_output=True, text=True)
    split = {}
    top = []
    for line in done.stdout.splitlines():
        found = re.match(r"\s+([\d.]+)%\s+(.+?)\s+\[[.kHg]\]\s+(.*)$", line)
        if not found:
            continue
        share, dso, symbol = float(found.group(1)), found.group(2), found.group(3).strip()
        kind = category(dso, symbol)
        split[kind] = split.get(kind, 0) + share
        if len(top) < 60:
            top.append(f"{share:6.2f}%  {kind:12} {dso:24} {symbol[:140]}")
    with open(out_top, "w") as out:
        out.write("\n".join(top) + "\n")
    return split


LAYERS = ["kernel", "jvm", "jdk-classes", "jdk-natives", "provider", "tomcat", "libc", "other"]


def profile(settings, out, loads):
    client = os.path.join(settings.build, "bench", "echo_client")
    tomcat = nio2.tomcat_classpath(settings.build)
    servers = settings.classpath(os.path.join(settings.build, "bench", "asyncio-bench-servers.jar"))
    seconds = float(os.environ.get("BENCH_PROFILE_SECONDS", "5"))
    first = min(nio2.expand(settings.server_cpus))
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-profile-") as workdir:
        for java, version in settings.jdks:
            for name in loads:
                kind, arguments, threads, load = LOADS[name]
                cpus = settings.server_cpus if threads is None else f"{first}-{first + threads - 1}"
                for provider, on_asyncio in PROVIDERS:
                    main, classpath = ("TomcatServer", tomcat) if kind == "tomcat" else ("JdkAsyncEchoServer", servers)
                    command = settings.java_command(java, version, classpath, main, arguments, on_asyncio, JVM_OPTIONS)
                    tag = f"{version}-{name}-{provider}{os.environ.get('BENCH_PROFILE_TAG', '')}"
                    data = os.path.join(workdir, f"{tag}.data")
                    with nio2.started([(tag, command, os.path.join(workdir, f"{tag}.log"))], cpus) as (server,):
                        pid, port = server.process.pid, server.port
                        run_load(settings, load, port, 5, client)
                        counted = counts_window(settings, load, pid, port, seconds, client,
                                                os.path.join(out, f"{tag}.perf-stat.txt"))
                        allocated = allocation_window(settings, load, java, pid, port, seconds, client, workdir)
                        samples_window(settings, load, pid, port, seconds, client, data)
                    split = report_samples(data, os.path.join(out, f"{tag}.perf-report.txt"))
                    os.remove(data)
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(f"/tmp/perf-{pid}.map")
                    row = {"jdk": version, "load": name, "provider": provider, **counted, "allocated": allocated,
                           "split": split}
                    rows.append(row)
                    print(f"   {tag}: {json.dumps(row)}", file=sys.stderr)
    with open(os.path.join(out, f"rows-{'-'.join(v for _, v in settings.jdks)}.json"), "w") as dump:
        json.dump(rows, dump, indent=1)
    return rows


def summary(rows):
    lines = ["| JDK | load | provider | req/s | CPU µs/req (user + sys) | " + " | ".join(LAYERS) +
             " | syscalls/req | ctx switches/req | migrations/req | bytes alloc/req | syscalls by name /req |",
             "|---|---|---|---:|---:|" + "---:|" * len(LAYERS) + "---:|---:|---:|---:|---|"]
    for r in rows:
        cpu = r["user_us"] + r["system_us"]
        layers = " | ".join(f"{r['split'].get(k, 0) * cpu / 100:.2f}" for k in LAYERS)
        names = ", ".join(f"{k} {v:.2f}" for k, v in sorted(r["by_syscall"].items(), key=lambda x: -x[1]) if v >= 0.01)
        lines.append(f"| {r['jdk']} | {r['load']} | {r['provider']} | {r['rate']:.0f} | {cpu:.2f} "
                     f"({r['user_us']:.2f} + {r['system_us']:.2f}) | {layers} | {r['syscalls']:.2f} | "
                     f"{r['context_switches']:.3f} | {r['migrations']:.3f} | {r['allocated']:.0f} | {names} |")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    build, out = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    loads = argv[3:] or list(LOADS)
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ)
    env.setdefault("BENCH_CLIENT_CPUS", "4-7")
    rows = profile(nio2.Settings(build, env), out, loads)
    text = (f"{nio2.machine(nio2.command_line().replace('nio2.py', 'profile.py'))}.\n\n"
            "Layers: the server's CPU per request split by perf's samples (self time) into the kernel, the JVM "
            "(libjvm, the interpreter and stubs), the JDK's classes (JIT code of java.*, sun.*, jdk.*), the JDK's "
            "natives, the provider (its JIT code and libasyncio), Tomcat and libc; µs per request.\n\n" + summary(rows))
    with open(os.path.join(out, f"summary-{'-'.join(v for _, v in nio2.Settings(build, env).jdks)}.md"), "a") as md:
        md.write(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv)
