#!/usr/bin/python3
"""Checks of the benchmark runner's arithmetic and report, and of echo_client against faulty servers.

    ASYNCIO_BUILD_DIR=build/h4 /usr/bin/python3 bench/grid_test.py

echo_client comes from ASYNCIO_BUILD_DIR (default build/default); its cases are skipped when it is not built.
"""
import csv
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grid  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def row(variant, rep, rate, status="ok", threads=1, connections=100, size=64, workload="ping-pong", kind="echo",
        p99=20):
    shape = grid.shape_of(variant)
    return {"kind": kind, "workload": workload, "in_flight": "1", "threads": str(threads),
            "connections": str(connections), "size": str(size), "rep": str(rep), "variant": variant,
            "shape": shape, "status": status, "rate": str(rate), "p50_us": "10", "p99_us": str(p99),
            "server_cpu_us_per_rt": "3", "stalled": "0", "connect_s": "0"}


class Statistics(unittest.TestCase):
    def test_ratio_pairs_the_same_repetition(self):
        # Ratios per repetition 0.5, 1.0, 1.0 (median 1.0); the ratio of the medians would be 90/100.
        variant = grid.Cell([row("jdk-nio-echo", 0, 100), row("jdk-nio-echo", 1, 90), row("jdk-nio-echo", 2, 60)])
        floor = grid.Cell([row("epoll_echo", 0, 200), row("epoll_echo", 1, 90), row("epoll_echo", 2, 60)])
        self.assertEqual(grid.ratio_to(variant, floor), 1.0)

    def test_failed_repetitions_count_on_neither_side(self):
        variant = grid.Cell([row("jdk-nio-echo", 0, 100), row("jdk-nio-echo", 1, 10, status="failed: echo mismatch")])
        floor = grid.Cell([row("epoll_echo", 0, 50), row("epoll_echo", 1, 40)])
        self.assertEqual(grid.ratio_to(variant, floor), 2.0)
        self.assertEqual(variant.median("rate"), 100)
        self.assertEqual(len(variant.failed), 1)
        floor_failed = grid.Cell([row("epoll_echo", 0, 0, status="failed: cannot connect")])
        self.assertIsNone(grid.ratio_to(variant, floor_failed))

    def test_each_variant_is_measured_against_the_floor_of_its_shape(self):
        point = {name: grid.Cell([row(name, 0, rate)]) for name, rate in
                 [("epoll_echo", 100), ("epoll-echo-shared", 50), ("jdk-nio-echo", 80), ("jdk-async-echo", 40),
                  ("nio2-on-asyncio", 120)]}
        self.assertEqual(grid.point_ratio(point, "jdk-nio-echo"), 0.8)
        self.assertEqual(grid.point_ratio(point, "jdk-async-echo"), 0.8)
        self.assertEqual(grid.point_ratio(point, "nio2-on-asyncio"), 1.2)
        del point["epoll-echo-shared"]
        self.assertIsNone(grid.point_ratio(point, "jdk-async-echo"))

    def test_p99_and_whiskers_pair_the_same_repetition(self):
        variant = grid.Cell([row("vthread-echo", 0, 100, p99=30), row("vthread-echo", 1, 100, p99=90),
                             row("vthread-echo", 2, 100, p99=40, status="failed: echo mismatch")])
        floor = grid.Cell([row("epoll_echo", 0, 50, p99=60), row("epoll_echo", 1, 200, p99=30),
                           row("epoll_echo", 2, 100, p99=10)])
        self.assertEqual(sorted(grid.rep_ratios(variant, floor, "p99_us")), [0.5, 3.0])
        self.assertEqual(grid.ratio_to(variant, floor, "p99_us"), 1.75)
        self.assertEqual(grid.summary(grid.rep_ratios(variant, floor)), (1.25, 0.5, 2.0))
        self.assertEqual(variant.spread("p99_us"), (30, 90))
        self.assertIsNone(grid.summary([]))

    def test_summary_over_the_grid(self):
        rates = {  # threads: variant: rate per repetition
            1: {"asyncio-echo-ports": [100, 200], "epoll_echo": [100, 100], "jdk-async-echo": [50, 100]},
            4: {"asyncio-echo-ports": [50], "epoll_echo": [100], "jdk-async-echo": [100]},
        }
        rows = [row(name, rep, rate, threads=threads, p99=rate) for threads, variants in rates.items()
                for name, reps in variants.items() for rep, rate in enumerate(reps)]
        lines = grid.grid_summary(grid.cells(rows, "echo"))
        # per point: 1.5 and 0.5 of the floor; 2.0 and 0.5 of the JDK's channels; p99 the same here
        self.assertIn("| asyncio-echo-ports / epoll_echo | 1.00 (0.50–1.50) | 1.00 (0.50–1.50) |", lines)
        self.assertIn("| asyncio-echo-ports / jdk-async-echo | T=1 2.00, T=4 0.50 | T=1 2.00, T=4 0.50 |", lines)
        self.assertEqual(len(lines), 4)  # comparisons without measurements are left out

    def test_variants_on_the_newest_jdk_are_the_same_servers(self):
        table = {v.name: v for v in grid.ECHO_VARIANTS + grid.HTTP_VARIANTS}
        twins = [v for v in table.values() if v.name.endswith(grid.NEW_JDK)]
        self.assertIn("nio2-on-asyncio-newjdk", table)
        for twin in twins:
            base = table[twin.name[:-len(grid.NEW_JDK)]]
            with self.subTest(twin=twin.name):
                self.assertTrue(twin.new_jdk)
                self.assertEqual((twin.launcher, twin.shape, twin.java_opts),
                                 (base.launcher + grid.NEW_JDK, base.shape, base.java_opts))
        self.assertEqual(len(twins), len([v for v in table.values() if v.java and not v.new_jdk]))

    def test_a_server_without_its_jdk_is_skipped_with_the_reason(self):
        with tempfile.TemporaryDirectory() as build:
            os.mkdir(os.path.join(build, "bench"))
            recorder = grid.Recorder(os.path.join(build, "grid.csv"), {})
            variants = [v for v in grid.ECHO_VARIANTS if v.name in ("vthread-echo", "epoll_echo")]
            self.assertEqual(grid.start_servers(variants, build, 1, "0", build, recorder), [])
            recorder.close()
            notes = grid.read_csv(os.path.join(build, "grid.csv"))[1]
        self.assertEqual(notes, ["vthread-echo: skipped, the build found no JDK from 21 on",
                                 f"epoll_echo: skipped, no launcher {build}/bench/epoll_echo"])

    def test_every_shape_in_the_table_has_one_floor(self):
        for variant in grid.ECHO_VARIANTS:
            floors = [v for v in grid.ECHO_VARIANTS if v.floor and v.shape == variant.shape]
            self.assertEqual(len(floors), 1, variant.name)


class Plans(unittest.TestCase):
    def test_cpus(self):
        cases = [  # threads, the run's CPUs, expected (server CPUs, client CPUs, client threads)
            (1, range(16), ("0", "1-2", 2)),
            (4, range(16), ("0-3", "4-11", 8)),
            (8, range(16), ("0-7", "8-15", 8)),
            (4, range(10), ("0-3", "4-9", 6)),
            (8, range(15), ("0-7", "8-14", 7)),
            (1, range(2), ("0", "1", 1)),
            (2, range(2), None),
            (1, range(8, 15), ("8", "9-10", 2)),
            (4, range(8, 15), ("8-11", "12-14", 3)),
            (8, range(8, 15), None),
            (2, [1, 3, 5, 6], ("1,3", "5-6", 2)),
        ]
        for threads, cpus, expected in cases:
            with self.subTest(threads=threads, cpus=cpus):
                self.assertEqual(grid.cpu_plan(threads, list(cpus)), expected)

    def test_cpu_lists(self):
        cases = [  # BENCH_CPUS, CPUs
            ("8-14", [8, 9, 10, 11, 12, 13, 14]),
            ("3", [3]),
            ("0,2-3,7", [0, 2, 3, 7]),
        ]
        for text, cpus in cases:
            with self.subTest(text=text):
                self.assertEqual(grid.cpu_list(text), cpus)
                self.assertEqual(grid.cpu_ranges(cpus), text)
        self.assertEqual(grid.Settings({"BENCH_CPUS": "8-14"}).cpus, list(range(8, 15)))
        self.assertEqual(grid.Settings({}).cpus, list(range(os.cpu_count())))

    def test_tcp_memory(self):
        budget = 3 << 29  # 1.5 GiB, about this machine's pressure threshold
        cases = [  # connections, size, in flight, fits
            (10000, 65536, 16, False),
            (1000, 65536, 16, False),
            (10000, 65536, 1, True),
            (10000, 4096, 16, True),
            (6144, 65536, 2, True),
            (6145, 65536, 2, False),
        ]
        for connections, size, in_flight, fits in cases:
            with self.subTest(connections=connections, size=size, in_flight=in_flight):
                self.assertEqual(grid.fits_tcp_memory(connections, size, in_flight, budget), fits)


WRK_OUTPUT = """Running 1s test @ http://127.0.0.1:41699/
  4 threads and 100 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency   812.00us    1.15ms  52.63ms   95.00%
    Req/Sec    30.15k    2.26k   40.00k    55.00%
  Latency Distribution
     50%  640.00us
     75%  900.00us
     90%    1.20ms
     99%    2.50ms
  120345 requests in 1.00s, 9.85MB read
  Socket errors: connect 0, read 12, write 0, timeout 0
  Non-2xx or 3xx responses: 3
Requests/sec: 120200.50
Transfer/sec:      9.84MB
"""


class Wrk(unittest.TestCase):
    def test_output_with_mixed_units_and_errors(self):
        rate, p50, p99, requests, problems = grid.parse_wrk(WRK_OUTPUT)
        self.assertEqual((rate, p50, p99, requests), (120200.5, 640.0, 2500.0, 120345))
        self.assertIn("read 12", problems)
        self.assertIn("Non-2xx", problems)

    def test_clean_output_has_no_problem(self):
        clean = "\n".join(line for line in WRK_OUTPUT.splitlines() if "errors" not in line and "Non-2xx" not in line)
        self.assertIsNone(grid.parse_wrk(clean)[4])


class Report(unittest.TestCase):
    # Per repetition: the floor, Selector, the library's server on JDK 17 and on the newest JDK, virtual
    # threads (rate, p99). The newest JDK's server is 2.0 (1.5-2.0) times the virtual threads; the JDK 17
    # one, 0.2, is the wrong comparison.
    REPS = [((100, 20), (50, 20), (10, 20), (100, 20), (50, 40)),
            ((100, 20), (70, 20), (10, 20), (140, 20), (70, 60)),
            ((200, 20), (120, 20), (10, 20), (180, 20), (120, 20))]
    NAMES = ["epoll_echo", "jdk-nio-echo", "asyncio-echo-ports", "asyncio-echo-ports-newjdk", "vthread-echo"]

    def write_results(self, results):
        path = os.path.join(results, "grid.csv")
        recorder = grid.Recorder(path, {"machine": 'nproc 2, test CPU, openjdk version "17.0.1"; -newjdk and vthread: '
                                                'openjdk version "25.0.1"', "date": "today", "command": "bench/run"})
        for workload in ("ping-pong", "pipelined k=16"):
            for rep, figures in enumerate(self.REPS):
                for name, (rate, p99) in zip(self.NAMES, figures):
                    recorder.row(**row(name, rep, rate, workload=workload, p99=p99))
        recorder.row(**row("jdk-nio-echo", 0, 5, kind="http", workload="http keep-alive", size=""))
        recorder.note("uring_echo: skipped, unavailable: io_uring disabled")
        recorder.close()
        return path

    def test_report_from_csv_alone(self):
        with tempfile.TemporaryDirectory() as results:
            path = self.write_results(results)
            header, notes, rows = grid.read_csv(path)
            self.assertTrue(header["machine"].startswith("nproc 2, test CPU"))
            self.assertEqual(notes, ["uring_echo: skipped, unavailable: io_uring disabled"])
            grid.report(path)
            with open(os.path.join(results, "grid.md")) as file:
                md = file.read()
            with open(os.path.join(results, "medians.csv"), newline="") as file:
                medians = list(csv.DictReader(file))
            charts = {name: ElementTree.parse(os.path.join(results, name)).getroot() for name, _, _ in grid.CHARTS}
        # ratios 0.1, 0.6, 1.0, 0.6 to the floor's median 100
        self.assertIn("| 1 | 100 | 64 B | 0.10 | 0.60 | 1.00 | 0.60 | 100 |", md)
        self.assertIn("## pipelined k=16: ratio to the floor", md)
        self.assertIn("## Headline: pipelined k=16, 64 B", md)
        # p99 40, 60, 20 against the floor's 20: median 40, ratios 2, 3, 1
        self.assertIn("| 1 | 100 | vthread-echo | 70 (50–120) | 0.60 | 10.0 | 40.0 | 2.00 |", md)
        self.assertIn("| vthread-echo | 70 · 0.01 / 0.04 |", md)
        self.assertIn("## HTTP/1.1 keep-alive under wrk", md)
        self.assertIn("io_uring disabled", md)
        self.assertIn("Command: `bench/run`", md)
        vthreads = [m for m in medians if m["variant"] == "vthread-echo" and m["workload"] == "ping-pong"]
        self.assertEqual([(m["rate"], m["rate_min"], m["rate_max"], m["p99_us"], m["p99_min_us"], m["p99_max_us"],
                           m["ratio_to_floor"], m["p99_to_floor"]) for m in vthreads],
                         [("70", "50", "120", "40.0", "20.0", "60.0", "0.600", "2.000")])
        self.assertEqual([m["variant"] for m in medians if m["kind"] == "http"], ["jdk-nio-echo"])
        namespace = "{http://www.w3.org/2000/svg}"

        def bars(chart):
            return [r.find(namespace + "title").text for r in charts[chart].iter(namespace + "rect")
                    if r.find(namespace + "title") is not None]
        titles = [chart.find(namespace + "title").text for chart in charts.values()]
        self.assertEqual(titles, ["Rate against the C++ epoll floor", "The library's server against the JDK's servers",
                                  "Unmodified NIO.2 code: this provider against the JDK's", "p99 round trip"])

        def texts(chart):
            return ["".join(t.itertext()) for t in charts[chart].iter(namespace + "text")]
        for name in charts:
            self.assertFalse([t for t in texts(name) if "bench/run" in t or t.startswith("Command")], name)
        # The subtitle names the JDK of the bars drawn: each chart takes the newest JDK's variant where a
        # point has one, so the floor chart draws only JDK 25's, the peers chart also the build's Selector.
        self.assertIn("Java servers on JDK 17.0.1 and, as -newjdk, JDK 25.0.1 · today · bars: medians; "
                      "whiskers: min–max", texts("chart-peers.svg"))
        self.assertIn("Java servers on JDK 25.0.1 · today · bars: medians; whiskers: min–max", texts("chart-floor.svg"))
        # p99 on a linear axis from 0, every bar labelled with its median in ms.
        p99_texts = texts("chart-p99.svg")
        self.assertIn("p99 round trip, ms", p99_texts)
        self.assertNotIn("p99 round trip, ms (log scale)", p99_texts)
        self.assertIn("0", p99_texts)
        self.assertIn("0.04", p99_texts)  # vthread-echo's median bar
        self.assertIn("over virtual threads, T=1 C=100 64 B: 2 (1.5–2)", bars("chart-peers.svg"))
        self.assertIn("over Selector, T=1 C=100 64 B: 2 (1.5–2)", bars("chart-peers.svg"))
        self.assertEqual(bars("chart-floor.svg"), ["asyncio-echo-ports / epoll_echo, T=1 C=100 64 B: 1 (0.9–1.4)"] * 2)
        self.assertIn("vthread-echo, T=1 C=100 64 B: 0.04 (0.02–0.06)", bars("chart-p99.svg"))
        panels = [t.text for t in charts["chart-peers.svg"].iter(namespace + "text")
                  if t.text in ("ping-pong", "pipelined k=16")]
        self.assertEqual(panels, ["ping-pong", "pipelined k=16"])
        self.assertEqual(bars("chart-nio2.svg"), [])


def echo_client_path():
    build = os.environ.get("ASYNCIO_BUILD_DIR", os.path.join(ROOT, "build", "default"))
    return os.path.join(build, "bench", "echo_client")


class FaultyEchoServer:
    """A loopback echo server that hands each connection's bytes to transform(offset, data) before echoing:
    returning other bytes, or None to close the connection. echoed counts the bytes sent back."""

    def __init__(self, transform):
        self.transform = transform
        self.echoed = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.acceptor = threading.Thread(target=self.accept, daemon=True)
        self.acceptor.start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(connection,), daemon=True).start()

    def echo(self, connection):
        offset = 0
        with connection:
            while True:
                try:
                    data = connection.recv(65536)
                    if not data:
                        return
                    reply = self.transform(offset, data)
                    if reply is None:
                        return
                    with self.lock:
                        self.echoed += len(reply)
                    connection.sendall(reply)
                except OSError:
                    return
                offset += len(data)

    def close(self):
        # The accept thread ends before the descriptor is freed: else it could accept on the next
        # server's listener, given the same descriptor number.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.acceptor.join()
        self.listener.close()


def flip_byte_at(position):
    def transform(offset, data):
        if offset <= position < offset + len(data):
            data = bytearray(data)
            data[position - offset] ^= 0x20
        return bytes(data)
    return transform


def close_after(count):
    return lambda offset, data: None if offset + len(data) > count else data


@unittest.skipUnless(os.access(echo_client_path(), os.X_OK), "echo_client is not built")
class EchoClient(unittest.TestCase):
    def run_client(self, server, *arguments):
        command = [echo_client_path(), "-p", str(server.port), "-d", "0.3", "-w", "0.1", *arguments]
        return subprocess.run(command, capture_output=True, text=True, timeout=60)

    def test_faithful_server_in_both_workloads(self):
        for connections, size, arguments in ((3, 1000, ["-k", "1"]), (3, 1000, ["-k", "16", "-t", "2"]),
                                             (2, 70000, ["-k", "4"]), (3, 1000, ["-n"]),
                                             (4, 70000, ["-n", "-t", "2"])):
            with self.subTest(connections=connections, size=size, arguments=arguments):
                server = FaultyEchoServer(lambda offset, data: data)
                self.addCleanup(server.close)
                done = self.run_client(server, "-c", str(connections), "-s", str(size), *arguments,
                                       "-P", str(os.getpid()))
                self.assertEqual(done.returncode, 0, done.stderr)
                result, passed = done.stdout.splitlines()
                fields = dict(field.split("=") for field in result.split()[1:])
                self.assertGreater(int(fields["round_trips"]), 0)
                self.assertEqual(fields["stalled"], "0")
                self.assertGreater(float(fields["server_cpu_us_per_rt"]), 0)
                # The pass line counts every byte the server sent back, in whole messages.
                echoed = server.echoed
                self.assertEqual(passed, f"pass: {connections} connections, {echoed // size} messages of {size} B "
                                         f"echoed, {echoed} bytes, each as sent")
                self.assertEqual(echoed % size, 0)
                self.assertGreaterEqual(echoed // size, int(fields["round_trips"]))

    def test_faults_are_reported(self):
        cases = [  # transform, client arguments, exit status, message
            (flip_byte_at(10), ["-s", "64"], 1, "first echo differs"),
            (flip_byte_at(64 * 40 + 5), ["-s", "64", "-k", "1"], 1, "byte 5 differs"),
            (flip_byte_at(64 * 40 + 5), ["-s", "64", "-k", "16"], 1, "byte 5 differs"),
            (flip_byte_at(70000 * 3 + 65537), ["-s", "70000", "-k", "8"], 1, "byte 65537 differs"),
            (close_after(64 * 20), ["-s", "64", "-k", "4"], 1, "closed by the server"),
            (close_after(0), ["-s", "64"], 2, "closed before its first echo"),
            (flip_byte_at(5), ["-s", "64", "-n"], 1, "byte 5 differs"),
            (flip_byte_at(65537), ["-s", "70000", "-n"], 1, "byte 65537 differs"),
            (close_after(0), ["-s", "64", "-n"], 1, "closed by the server"),
        ]
        for transform, arguments, status, message in cases:
            with self.subTest(arguments=arguments, message=message):
                server = FaultyEchoServer(transform)
                done = self.run_client(server, *arguments)
                server.close()
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("pass:", done.stdout)

    def test_a_server_pid_that_cannot_be_read_is_refused(self):
        server = FaultyEchoServer(lambda offset, data: data)
        self.addCleanup(server.close)
        done = self.run_client(server, "-P", "999999999")
        self.assertEqual(done.returncode, 2)
        self.assertIn("cannot read the CPU time", done.stderr)


if __name__ == "__main__":
    unittest.main()
