#!/usr/bin/python3
"""Checks of the benchmark runner's arithmetic and report, and of echo_client against faulty servers.

    ASYNCIO_BUILD_DIR=build/h4 /usr/bin/python3 bench/grid_test.py

echo_client comes from ASYNCIO_BUILD_DIR (default build/default); its cases are skipped when it is not built.
"""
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


def row(variant, rep, rate, status="ok", threads=1, connections=100, size=64, workload="ping-pong", kind="echo"):
    shape = grid.shape_of(variant)
    return {"kind": kind, "workload": workload, "in_flight": "1", "threads": str(threads),
            "connections": str(connections), "size": str(size), "rep": str(rep), "variant": variant,
            "shape": shape, "status": status, "rate": str(rate), "p50_us": "10", "p99_us": "20",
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

    def test_every_shape_in_the_table_has_one_floor(self):
        for variant in grid.ECHO_VARIANTS:
            floors = [v for v in grid.ECHO_VARIANTS if v.floor and v.shape == variant.shape]
            self.assertEqual(len(floors), 1, variant.name)


class Plans(unittest.TestCase):
    def test_cpus(self):
        cases = [  # threads, machine CPUs, expected (server CPUs, client CPUs, client threads)
            (1, 16, ("0-0", "1-2", 2)),
            (4, 16, ("0-3", "4-11", 8)),
            (8, 16, ("0-7", "8-15", 8)),
            (4, 10, ("0-3", "4-9", 6)),
            (1, 2, ("0-0", "1-1", 1)),
            (2, 2, None),
            (8, 15, None),
        ]
        for threads, cpus, expected in cases:
            with self.subTest(threads=threads, cpus=cpus):
                self.assertEqual(grid.cpu_plan(threads, cpus), expected)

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
    def test_report_from_csv_alone(self):
        with tempfile.TemporaryDirectory() as results:
            path = os.path.join(results, "grid.csv")
            recorder = grid.Recorder(path, {"machine": "nproc 2, test CPU", "date": "today", "command": "bench/run"})
            for workload in ("ping-pong", "pipelined k=16"):
                for rep, (floor, nio) in enumerate([(100, 50), (100, 70), (200, 120)]):
                    recorder.row(**row("epoll_echo", rep, floor, workload=workload))
                    recorder.row(**row("jdk-nio-echo", rep, nio, workload=workload))
            recorder.row(**row("jdk-nio-echo", 0, 5, kind="http", workload="http keep-alive", size=""))
            recorder.note("uring_echo: skipped, unavailable: io_uring disabled")
            recorder.close()
            header, notes, rows = grid.read_csv(path)
            self.assertEqual(header["machine"], "nproc 2, test CPU")
            self.assertEqual(notes, ["uring_echo: skipped, unavailable: io_uring disabled"])
            grid.report(path)
            with open(os.path.join(results, "grid.md")) as file:
                md = file.read()
            svg = ElementTree.parse(os.path.join(results, "grid.svg")).getroot()
        self.assertIn("| 1 | 100 | 64 B | 0.60 | 100 |", md)  # ratios 0.5, 0.7, 0.6; floor's median rate
        self.assertIn("## pipelined k=16: ratio to the floor", md)
        self.assertIn("## HTTP/1.1 keep-alive under wrk", md)
        self.assertIn("io_uring disabled", md)
        self.assertIn("Command: `bench/run`", md)
        namespace = "{http://www.w3.org/2000/svg}"
        panels = [t.text for t in svg.iter(namespace + "text") if t.text in ("ping-pong", "pipelined k=16")]
        self.assertEqual(panels, ["ping-pong", "pipelined k=16"])
        points = [c.find(namespace + "title").text for c in svg.iter(namespace + "circle")
                  if c.find(namespace + "title") is not None]
        self.assertEqual(points, ["jdk-nio-echo: 0.60", "jdk-nio-echo: 0.60"])


def echo_client_path():
    build = os.environ.get("ASYNCIO_BUILD_DIR", os.path.join(ROOT, "build", "default"))
    return os.path.join(build, "bench", "echo_client")


class FaultyEchoServer:
    """A loopback echo server that hands each connection's bytes to transform(offset, data) before echoing:
    returning other bytes, or None to close the connection."""

    def __init__(self, transform):
        self.transform = transform
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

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
                    connection.sendall(reply)
                except OSError:
                    return
                offset += len(data)

    def close(self):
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
        server = FaultyEchoServer(lambda offset, data: data)
        self.addCleanup(server.close)
        for arguments in (["-c", "3", "-s", "1000", "-k", "1"], ["-c", "3", "-s", "1000", "-k", "16", "-t", "2"],
                          ["-c", "2", "-s", "70000", "-k", "4"]):
            with self.subTest(arguments=arguments):
                done = self.run_client(server, *arguments, "-P", str(os.getpid()))
                self.assertEqual(done.returncode, 0, done.stderr)
                fields = dict(field.split("=") for field in done.stdout.split()[1:])
                self.assertGreater(int(fields["round_trips"]), 0)
                self.assertEqual(fields["stalled"], "0")
                self.assertGreater(float(fields["server_cpu_us_per_rt"]), 0)

    def test_faults_are_reported(self):
        cases = [  # transform, client arguments, exit status, message
            (flip_byte_at(10), ["-s", "64"], 1, "first echo differs"),
            (flip_byte_at(64 * 40 + 5), ["-s", "64", "-k", "1"], 1, "byte 5 differs"),
            (flip_byte_at(64 * 40 + 5), ["-s", "64", "-k", "16"], 1, "byte 5 differs"),
            (flip_byte_at(70000 * 3 + 65537), ["-s", "70000", "-k", "8"], 1, "byte 65537 differs"),
            (close_after(64 * 20), ["-s", "64", "-k", "4"], 1, "closed by the server"),
            (close_after(0), ["-s", "64"], 2, "closed before its first echo"),
        ]
        for transform, arguments, status, message in cases:
            with self.subTest(arguments=arguments, message=message):
                server = FaultyEchoServer(transform)
                done = self.run_client(server, *arguments)
                server.close()
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)

    def test_a_server_pid_that_cannot_be_read_is_refused(self):
        server = FaultyEchoServer(lambda offset, data: data)
        self.addCleanup(server.close)
        done = self.run_client(server, "-P", "999999999")
        self.assertEqual(done.returncode, 2)
        self.assertIn("cannot read the CPU time", done.stderr)


if __name__ == "__main__":
    unittest.main()
