#!/usr/bin/python3
"""Echo servers of different builds side by side in one run, for a change's before and after.

    compare_builds.py CONNECTIONS REPS SECONDS NAME=LAUNCHER... [--client ECHO_CLIENT]

Every LAUNCHER (a server launcher of a build's bench/ directory) starts at once with T threads on
BENCH_SERVER_CPUS (default 0-3, T their count); each repetition then runs echo_client (64 B ping-pong,
CONNECTIONS connections, SECONDS measured after 0.5 s) against every server in rotated order on
BENCH_CLIENT_CPUS (default 4-7, as many client threads). Prints each run, then per server the median
rate, CPU per round trip and p99, and the medians of the same-repetition ratios to the last server
named (the floor). The client is the first launcher's build's echo_client unless --client names one.
Standard library only; run it under the benchmark lock.
"""
import os
import re
import statistics
import subprocess
import sys


def cpu_count(cpus):
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def start(path, cpus, threads):
    server = subprocess.Popen(["taskset", "-c", cpus, path, "0", str(threads)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in server.stdout:
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)$", line.strip())
        if match:
            return server, int(match.group(1))
    sys.exit(f"{path} did not start listening")


def run_client(client, cpus, threads, server, port, connections, seconds, warmup):
    done = subprocess.run(["taskset", "-c", cpus, client, "-p", str(port), "-c", str(connections), "-s", "64",
                           "-k", "1", "-t", str(threads), "-d", str(seconds), "-w", str(warmup), "-P", str(server.pid)],
                          capture_output=True, text=True, check=True)
    return dict(re.findall(r"(\w+)=(\S+)", done.stdout))


def main(argv):
    client = None
    if "--client" in argv:
        i = argv.index("--client")
        client = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    connections, reps, seconds = int(argv[1]), int(argv[2]), argv[3]
    named = [a.split("=", 1) for a in argv[4:]]
    client = client or os.path.join(os.path.dirname(named[0][1]), "echo_client")
    server_cpus = os.environ.get("BENCH_SERVER_CPUS", "0-3")
    client_cpus = os.environ.get("BENCH_CLIENT_CPUS", "4-7")
    threads, client_threads = cpu_count(server_cpus), cpu_count(client_cpus)
    servers = [(name, *start(path, server_cpus, threads)) for name, path in named]
    results = {name: [] for name, _, _ in servers}
    try:
        for _, server, port in servers:
            run_client(client, client_cpus, client_threads, server, port, connections, 1, 0)
        for rep in range(reps):
            shift = rep % len(servers)
            for name, server, port in servers[shift:] + servers[:shift]:
                f = run_client(client, client_cpus, client_threads, server, port, connections, seconds, 0.5)
                results[name].append((float(f["rate"]), float(f["p99_us"]), float(f["server_cpu_us_per_rt"])))
                print(f"rep {rep} {name}: {f['rate']} rt/s, p50 {f['p50_us']} us, p99 {f['p99_us']} us, "
                      f"server CPU {f['server_cpu_us_per_rt']} us/rt", flush=True)
    finally:
        for _, server, _ in servers:
            server.stdin.close()
            server.wait()
    floor = servers[-1][0]
    print(f"C={connections}, T={threads}, {reps} repetitions of {seconds} s; medians, and medians of the "
          f"same-repetition ratios to {floor}:")
    for name in results:
        ratio = [results[name][i][0] / results[floor][i][0] for i in range(reps)]
        cpu = [results[name][i][2] / results[floor][i][2] for i in range(reps)]
        p99 = [results[name][i][1] / results[floor][i][1] for i in range(reps)]
        print(f"{name}: {statistics.median(r[0] for r in results[name]):.0f} rt/s x{statistics.median(ratio):.3f} "
              f"({min(ratio):.3f}-{max(ratio):.3f}), CPU {statistics.median(r[2] for r in results[name]):.2f} us/rt "
              f"x{statistics.median(cpu):.3f}, p99 {statistics.median(r[1] for r in results[name]):.0f} us "
              f"x{statistics.median(p99):.2f} (max x{max(p99):.2f})")


if __name__ == "__main__":
    main(sys.argv)
