#!/usr/bin/python3
"""Checks of figures.py's arithmetic on small results files whose figures are known, and of its markers.

Standard library only; run directly or through ctest (figures_arithmetic).
"""
import csv
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import figures  # noqa: E402


def write_csv(path, rows):
    with open(path, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


class Results(unittest.TestCase):
    """A results directory of one NIO.2 echo run and one Tomcat run, medians over two repetitions."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.addCleanup(setattr, figures, "RESULTS", figures.RESULTS)
        figures.RESULTS = self.dir

    def echo(self, ratios):
        """ratios: {(jdk, threads, connections): (rate ratio, p99 ratio)}; the JDK's provider at 1000 rt/s,
        1000 µs, the library's repetitions straddling the wanted median."""
        rows = []
        for (jdk, threads, connections), (rate, p99) in ratios.items():
            for rep, spread in enumerate((0.9, 1.1)):
                common = {"jdk": jdk, "threads": threads, "connections": connections, "rep": rep}
                rows.append({**common, "variant": "nio2-on-asyncio", "rate": 1000 * rate * spread,
                             "p50_us": 1, "p99_us": 1000 * p99 * spread})
                rows.append({**common, "variant": "nio2-on-jdk", "rate": 1000, "p50_us": 1, "p99_us": 1000})
        write_csv(os.path.join(self.dir, "nio2_echo.csv"), rows)
        with open(os.path.join(self.dir, "nio2_echo.md"), "w") as file:
            file.write("# echo\n\n2027-01-02 10:00 UTC; `bench/nio2.py echo`; the source at 0123abc; nproc 2.\n")

    def test_echo_ratios_per_thread_count_and_jdk(self):
        self.echo({("17", 1, 100): (0.80, 0.70), ("17", 1, 1000): (0.90, 0.60),
                   ("17", 4, 100): (1.50, 0.90), ("17", 4, 1000): (1.20, 0.50),
                   ("25", 1, 100): (1.00, 0.75), ("25", 1, 1000): (1.00, 0.65),
                   ("25", 4, 100): (1.10, 0.80), ("25", 4, 1000): (1.30, 0.55)})
        found = figures.nio2_echo()
        self.assertEqual(found["one"], "0.80–0.90× (JDK 17), 1.00× (JDK 25)")
        self.assertEqual(found["four"], "1.20–1.50× (JDK 17), 1.10–1.30× (JDK 25)")
        self.assertEqual(found["p99"], "0.50–0.90×")
        self.assertEqual((found["points"], found["threads"]), (8, 4))
        self.assertEqual(found["date"], "2027-01-02, commit 0123abc")

    def test_alike_jdks_are_named_once(self):
        self.echo({(jdk, t, c): (1.25, 0.5) for jdk in ("17", "25") for t in (1, 4) for c in (100, 1000)})
        self.assertEqual(figures.nio2_echo()["four"], "1.25× (JDK 17 and 25)")

    def test_tomcat_keep_alive_a_connection_per_request_and_the_weak_points(self):
        ratios = {(10, "/", "no"): 1.10, (100, "/", "no"): 1.00, (400, "/", "no"): 1.20,
                  (100, "/64k", "no"): 0.90, (100, "/", "yes"): 0.80}
        rows = []
        for (connections, path, each), ratio in ratios.items():
            common = {"jdk": "17", "connections": connections, "path": path, "connection_per_request": each,
                      "rep": 0, "p50_us": 1, "server_cpu_us_per_request": 1, "errors": ""}
            rows.append({**common, "variant": "nio2-on-asyncio", "rate": 1000 * ratio, "p99_us": 2000})
            rows.append({**common, "variant": "nio2-on-jdk", "rate": 1000, "p99_us": 40000})
            rows.append({**common, "variant": "nio-selector", "rate": 5, "p99_us": 1})
        write_csv(os.path.join(self.dir, "tomcat.csv"), rows)
        with open(os.path.join(self.dir, "tomcat.md"), "w") as file:
            file.write("# Tomcat\n\n2027-01-03, runs between 01:00 and 01:10 UTC; nproc 2.\n")
        found = figures.tomcat()
        self.assertEqual(found["keep_alive"], "1.00–1.20× (JDK 17)")
        self.assertEqual(found["connections"], "10, 100 and 400")
        self.assertEqual(found["widest_p99"], "2.0 against 40.0 ms (JDK 17)")
        self.assertEqual(found["each"], "0.80× (JDK 17)")
        self.assertEqual(found["weak"], "64 KiB at 100 connections on JDK 17: 0.90×")
        self.assertEqual(found["date"], "2027-01-03")


class Markers(unittest.TestCase):
    def test_the_section_between_the_markers_is_replaced_and_the_rest_kept(self):
        text = f"head\n{figures.BEGIN.format('x')}\nold\n{figures.END.format('x')}\ntail\n"
        self.assertEqual(figures.marked(text, "x", "new"),
                         f"head\n{figures.BEGIN.format('x')}\nnew\n{figures.END.format('x')}\ntail\n")

    def test_a_missing_or_doubled_marker_is_refused(self):
        begin, end = figures.BEGIN.format("x"), figures.END.format("x")
        for text in (f"{begin}\nold\n", f"old\n{end}\n", f"{begin}\n{end}\n{begin}\n{end}\n"):
            with self.subTest(text=text), self.assertRaises(SystemExit):
                figures.marked(text, "x", "new")

    def test_paragraphs_are_filled_and_tables_kept(self):
        table = "| a | b |\n|---|---|\n| " + "x " * 80 + "|"
        made = figures.wrapped("word " * 40 + "\n\n" + table, width=30)
        paragraph, kept = made.split("\n\n")
        self.assertEqual(kept, table)
        self.assertTrue(all(len(line) <= 30 for line in paragraph.splitlines()))
        self.assertEqual(paragraph.split(), ["word"] * 40)


if __name__ == "__main__":
    unittest.main()
