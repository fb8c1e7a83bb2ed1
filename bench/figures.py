#!/usr/bin/python3
"""The figures a user reads, made from the results files: the README's "When to use it" section, the
summary of docs/benchmark.md and its NIO.2 echo and Tomcat tables, each between its markers, and the
report and charts beside every grid run in bench/results (grid.py report). Run `write` after a benchmark run has rewritten its results.

    figures.py write     rewrite the marked sections and the grid reports from bench/results
    figures.py check     exit 1, naming each, where a marked section or a grid report differs from them

Standard library only.
"""
import csv
import filecmp
import os
import re
import shutil
import statistics
import sys
import tempfile
import textwrap

import grid
import nio2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")
BEGIN = "<!-- figures: {} (written by bench/figures.py from bench/results; edit there) -->"
END = "<!-- end of figures: {} -->"


# ---------------------------------------------------------------------------------------------------
# Reading the results


def rows_of(name):
    with open(os.path.join(RESULTS, name), newline="") as file:
        return list(csv.DictReader(file))


def grid_run(directory):
    """(header, {point: {variant: Cell}}) of the echo points of a grid run under bench/results."""
    header, _, rows = grid.read_csv(os.path.join(RESULTS, directory, "grid.csv"))
    return header, grid.cells(rows, "echo")


def run_date(name):
    """The first date the results file names: the day of its run."""
    with open(os.path.join(RESULTS, name)) as file:
        return re.search(r"\d{4}-\d{2}-\d{2}", file.read()).group(0)


def run_of(name):
    """The day of a run and, where its results file names it, the commit of main it measured."""
    with open(os.path.join(RESULTS, name)) as file:
        text = file.read()
    commit = re.search(r"(?:main|the source) at ([0-9a-f]{7,}(?: with uncommitted changes)?)", text)
    return run_date(name) + (f", commit {commit.group(1)}" if commit else "")


def md_tables(name):
    """Every table of a markdown results file, each a list of {column: text}."""
    tables, current = [], None
    with open(os.path.join(RESULTS, name)) as file:
        for line in file:
            if not line.startswith("|"):
                current = None
                continue
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if current is None:
                current = {"columns": cells, "rows": []}
                tables.append(current)
            elif not all(set(cell) <= set("-:") for cell in cells):
                current["rows"].append(dict(zip(current["columns"], cells)))
    return [table["rows"] for table in tables]


# ---------------------------------------------------------------------------------------------------
# Formatting


def span(values, digits=2, unit=""):
    """'a–b' of the values as rounded, or 'a' when they round alike."""
    low, high = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return f"{low}{unit}" if low == high else f"{low}–{high}{unit}"


def ms(us):
    return f"{us / 1000:.2f}" if us < 1000 else f"{us / 1000:.1f}"


def by_jdk(values):
    """'x (JDK 17), y (JDK 25)' from {jdk: text}, or 'x (JDK 17 and 25)' when alike."""
    if len(set(values.values())) == 1:
        return f"{next(iter(values.values()))} (JDK {' and '.join(values)})"
    return ", ".join(f"{text} (JDK {jdk})" for jdk, text in values.items())


# ---------------------------------------------------------------------------------------------------
# The figures, one function per source


# The echo's headline thread count: as many threads as the runs' server CPUs (T = 8 puts 8 threads on 4).
ECHO_HEADLINE_THREADS = 4


def nio2_echo():
    """The NIO.2 echo server on both providers: the rate and p99 ratios per JDK, threads and connections."""
    rows = rows_of("nio2_echo.csv")
    points, fresh = {}, {}
    for jdk in sorted({r["jdk"] for r in rows}, key=int):
        for threads, connections, close in nio2.ECHO_POINTS:
            each = "yes" if close else "no"
            cell = {v: [r for r in rows if r["jdk"] == jdk and int(r["threads"]) == threads
                        and int(r["connections"]) == connections and r.get("connection_per_request", "no") == each
                        and r["variant"] == v] for v, _ in nio2.ECHO_VARIANTS}
            mine, theirs = (cell[v] for v, _ in nio2.ECHO_VARIANTS)
            if not mine or not theirs:
                continue
            ratios = (nio2.median(mine, "rate") / nio2.median(theirs, "rate"),
                      nio2.median(mine, "p99_us") / nio2.median(theirs, "p99_us"))
            (fresh if close else points)[(jdk, threads, connections)] = ratios
    jdks = list(dict.fromkeys(jdk for jdk, _, _ in points))

    def at(which, threads):
        return by_jdk({jdk: span([r for (j, th, _), (r, _) in which.items() if j == jdk and th == threads], unit="×")
                       for jdk in jdks})
    fresh_threads = sorted({t for _, t, _ in fresh})
    return {"date": run_of("nio2_echo.md"), "points": len(points),
            "one": at(points, 1), "four": at(points, ECHO_HEADLINE_THREADS), "threads": ECHO_HEADLINE_THREADS,
            "eight": at(points, max(t for _, t, _ in points)), "most": max(t for _, t, _ in points),
            "fresh": "; ".join(f"{t} thread{'s' if t > 1 else ''}: {at(fresh, t)}" for t in fresh_threads),
            "p99": span([p for _, p in points.values()], unit="×")}


def tomcat():
    """Tomcat's NIO2 connector on both providers: ratios and p99 per JDK and point."""
    rows = rows_of("tomcat.csv")
    ours, jdks_own = (name for name, _, _ in nio2.TOMCAT_VARIANTS[:2])
    points = {}
    for jdk in sorted({r["jdk"] for r in rows}, key=int):
        for connections, path, close in nio2.TOMCAT_POINTS:
            each = "yes" if close else "no"
            mine, theirs = ([r for r in rows if r["jdk"] == jdk and r["connections"] == str(connections)
                             and r["path"] == path and r["connection_per_request"] == each and r["variant"] == name]
                            for name in (ours, jdks_own))
            points[(jdk, connections, path, close)] = {
                "ratio": nio2.median(mine, "rate") / nio2.median(theirs, "rate"),
                "p99": (nio2.median(mine, "p99_us"), nio2.median(theirs, "p99_us"))}
    jdks = list(dict.fromkeys(p[0] for p in points))
    keep_alive = {p: v for p, v in points.items() if not p[3] and p[2] == "/"}
    widest = max(p[1] for p in keep_alive)
    each = {p: v for p, v in points.items() if p[3]}
    weak = [f"{'64 KiB' if p[2] == '/64k' else '13 B'} at {p[1]} connections on JDK {p[0]}: {v['ratio']:.2f}×"
            for p, v in points.items() if not p[3] and v["ratio"] < 0.95]
    return {
        "date": run_of("tomcat.md"),
        "connections": ", ".join(str(c) for c in sorted({p[1] for p in keep_alive})[:-1]) + f" and {widest}",
        "keep_alive": by_jdk({jdk: span([v["ratio"] for p, v in keep_alive.items() if p[0] == jdk], unit="×")
                              for jdk in jdks}),
        "widest": widest,
        "widest_p99": ", ".join(f"{ms(v['p99'][0])} against {ms(v['p99'][1])} ms (JDK {p[0]})"
                                for p, v in keep_alive.items() if p[1] == widest),
        "each": by_jdk({p[0]: f"{v['ratio']:.2f}×" for p, v in each.items()}),
        "each_p99": ", ".join(f"{ms(v['p99'][0])} against {ms(v['p99'][1])} ms on JDK {p[0]}" for p, v in each.items()),
        "weak": "; ".join(weak)}


def grid_medians(directory, mine, theirs, field):
    """Per workload, the median over a grid run's points of the same-repetition ratio."""
    _, echo = grid_run(directory)
    out = {}
    for workload in dict.fromkeys(point[0] for point in echo):
        ratios = grid.point_ratios({p: c for p, c in echo.items() if p[0] == workload}, mine, theirs, field)
        if ratios:
            out[workload] = statistics.median(ratios.values())
    return out


def grid_date(directory):
    header, _ = grid_run(directory)
    return header["date"][:10]


def peers():
    """The raw API's per-thread server against Selector and Netty, over the JDK 17 grid and the JDK 25 run."""
    runs = ("", "vthreads")
    rates, p99s = [], []
    for directory in runs:
        for peer in ("jdk-nio-echo", "netty-echo"):
            rates += grid_medians(directory, "asyncio-echo-ports", peer, "rate").values()
            p99s += grid_medians(directory, "asyncio-echo-ports", peer, "p99_us").values()
    return {"rate": span(rates, unit="×"), "p99": span(p99s, unit="×"),
            "below": f"below 1× in {sum(r < 1 for r in rates)} of the {len(rates)} medians",
            "grid_date": grid_date(""), "new_date": grid_date("vthreads")}


def floor():
    """The raw API's servers against the C++ epoll floors of their shape, over the JDK 17 grid."""
    pairs = (("asyncio-echo-ports", "epoll_echo"), ("asyncio-echo-shared", "epoll-echo-shared"))
    found = [grid_medians("", mine, theirs, "rate") for mine, theirs in pairs]
    return {"ping_pong": span([f["ping-pong"] for f in found]),
            "pipelined": span([v for f in found for w, v in f.items() if w.startswith("pipelined")])}


def virtual_threads():
    """The raw API's per-thread server against a virtual thread per connection, T = 4, 64 B, two runs."""
    runs = ("vthreads-target", "vthreads-target-2")
    ratios, cpu, p99 = {}, [], {}
    for directory in runs:
        _, echo = grid_run(directory)
        for point, cell in echo.items():
            mine, theirs = cell["asyncio-echo-ports-newjdk"], cell["vthread-echo"]
            ratios.setdefault(point[2], []).append(grid.ratio_to(mine, theirs))
            cpu.append(theirs.median("server_cpu_us_per_rt") / mine.median("server_cpu_us_per_rt"))
            p99.setdefault(point[2], []).append(f"{ms(mine.median('p99_us'))} against "
                                                f"{ms(theirs.median('p99_us'))} ms")
    threads = {p[1] for d in runs for p in grid_run(d)[1]}
    return {"threads": min(threads), "date": grid_date(runs[0]),
            "at": ", ".join(f"{span(r, unit='×')} at {c}" for c, r in ratios.items()),
            "cpu": span(cpu, digits=1, unit="×"),
            "p99": "; ".join(f"at {c} connections {', '.join(texts)}" for c, texts in p99.items()),
            "fewest": min(ratios), "fewest_at": span(ratios[min(ratios)], unit="×")}


MICRO = "micro/micro_java.md"


def allocation():
    """Bytes allocated per round trip through the provider, over its buffer kinds, from micro-java's table."""
    table = next(t for t in md_tables(MICRO) if t and next(iter(t[0])).startswith("NIO.2 provider"))
    name, column = (next(c for c in table[0] if c.startswith(prefix)) for prefix in ("NIO.2 provider", "bytes"))

    def of(provider):
        values = sorted({float(row[column]) for row in table if provider in row[name]})
        return f"{values[0]:.2f}" if len(values) == 1 else f"{values[0]:.2f}–{values[-1]:.2f}"
    return {"ours": of("Asyncio"), "jdk": of("sun.nio"), "date": run_date(MICRO)}


def idle():
    """Tomcat with idle keep-alive connections: direct and resident memory on either provider, per JDK."""
    rows = [r for r in rows_of("idle.csv") if r["shape"] == "tomcat"]
    jdks = sorted({r["jdk"] for r in rows}, key=int)
    of = {(r["jdk"], r["variant"]): r for r in rows}
    direct = {jdk: (float(of[(jdk, "nio2-on-asyncio")]["direct_kib"]) / 1024,
                    float(of[(jdk, "nio2-on-jdk")]["direct_kib"]) / 1024) for jdk in jdks}
    resident = [abs(float(of[(jdk, "nio2-on-asyncio")]["rss_kib"]) / float(of[(jdk, "nio2-on-jdk")]["rss_kib"]) - 1)
                for jdk in jdks]
    return {"connections": f"{int(rows[0]['idle_connections']):,}",
            "direct": by_jdk({jdk: f"{d[0]:.1f} against {d[1]:.1f} MiB" for jdk, d in direct.items()}),
            "resident": f"{max(resident) * 100:.1f} %", "date": run_date("idle.md")}


def startup():
    """A fresh JVM's first connection: the library's provider's lead over the JDK's, the latest table."""
    table = [t for t in md_tables("startup.md") if t and "more than jdk" in t[0]][-1]
    more = [float(row["more than jdk"]) for row in table if row["mode"] == "asyncio"]
    return {"more": span(more, digits=0, unit=" ms")}


# ---------------------------------------------------------------------------------------------------
# The sections


def when_to_use(docs, results):
    """The README's section: docs and results are the links to docs/benchmark.md and bench/results/."""
    n, t, p, f, v, a, i, s = nio2_echo(), tomcat(), peers(), floor(), virtual_threads(), allocation(), idle(), startup()
    echo = f"[nio2_echo.md]({results}nio2_echo.md), {n['date']}"
    return f"""What each choice gained on loopback TCP, every echoed byte checked, on a shared machine; each row
names the results file of its run and the run's date, and [{docs}]({docs}) has the commands and the
charts. Throughput and p99 are this library's over the alternative's (above 1 a
higher rate, below 1 a lower p99).

| you have | with this library | throughput | p99 | where it does not pay | run |
|---|---|---|---|---|---|
| NIO.2 code on the JDK's provider | the same code on the provider (the property above) | echo, 64 B, {n['threads']} threads on 4 CPUs: {n['four']}; 1 thread: {n['one']}; {n['most']} threads on 4 CPUs: {n['eight']} | {n['p99']} the JDK's at all {n['points']} ping-pong points | a new connection for every round trip (connect, one exchange, close), {n['fresh']} | {echo} |
| Tomcat 10.1's NIO2 connector on the JDK's provider | the same on the provider | keep-alive, 13 B responses, at {t['connections']} connections: {t['keep_alive']} | at {t['widest']} connections {t['widest_p99']} | a new connection per request: {t['each']} (p99 {t['each_p99']}){'; ' + t['weak'] if t['weak'] else ''} | [tomcat.md]({results}tomcat.md), {t['date']} |
| `Selector` or Netty | a rewrite to the raw API | {p['rate']} (medians over the points of the JDK 17 grid and of the JDK 25 run) | {p['p99']} | {p['below']}; the rewrite is the cost | [grid.md]({results}grid.md), {p['grid_date']}, 0.3 s windows; [vthreads/grid.md]({results}vthreads/grid.md), {p['new_date']}, 0.5 s windows |
| virtual threads, blocking sockets (JDK 21+) | a rewrite to the raw API | {v['threads']} threads, 64 B, JDK 25, two runs: {v['at']} connections; virtual threads take {v['cpu']} its server CPU per round trip | {v['p99']} | {v['fewest']} connections: {v['fewest_at']} | [vthreads-target/]({results}vthreads-target/grid.md) and [vthreads-target-2/]({results}vthreads-target-2/grid.md), {v['date']} |

The raw API runs at {f['ping_pong']} (ping-pong) and {f['pipelined']} (pipelined) of a C++ epoll server of
the same shape (medians over the JDK 17 grid, [grid.md]({results}grid.md)) and allocates nothing in Java per
request; the provider allocates {a['ours']} bytes per round trip against the JDK's {a['jdk']}
([micro_java.md]({results}micro/micro_java.md), {a['date']}), and an idle connection costs it no direct memory, as on the JDK's
(Tomcat with {i['connections']} idle keep-alive connections: {i['direct']}, resident memory within
{i['resident']}; [idle.md]({results}idle.md), {i['date']}). The gain is small, and the JDK's own classes are
the simpler choice, where the server is not where the time goes (the load is bound by its clients or by
the work per request), where it runs on one thread, or where the code uses `Selector`, Netty or virtual
threads and works.

What it costs: a native library (Linux on x86_64 and aarch64 only; no files, no other systems), the
property and, from JDK 22, the two options or manifest entries; the provider's [differences from the
JDK's](#where-the-provider-differs) (a time-out or a cancel leaves the channel usable, a heap buffer moves at
most 1 MiB per call, and the rest of that table); a fresh JVM's first connection {s['more']} later than on
the JDK's provider ([startup.md]({results}startup.md)); with the raw API, its rules: a handle used after it
was disposed can crash the JVM ([docs/natives.md](docs/natives.md)), which the provider keeps for you."""


def summary():
    """docs/benchmark.md's summary: the README's table with the floor, linked from docs/."""
    n, t, p, f, v, a, i, s = nio2_echo(), tomcat(), peers(), floor(), virtual_threads(), allocation(), idle(), startup()
    raw = {(d, field): list(grid_medians(d, "asyncio-echo-ports", "jdk-async-echo", field).values())
           for d in ("", "vthreads") for field in ("rate", "p99_us")}
    return f"""| you use | and move to | throughput | p99 | where it does not pay | run |
|---|---|---|---|---|---|
| the JDK's asynchronous channels (NIO.2) | the same code on the library's provider: one system property | 64 B echo at T = {n['threads']}: {n['four']}; T = 1: {n['one']}; T = {n['most']} on 4 CPUs: {n['eight']} | {n['p99']} in the 64 B ping-pong, at all {n['points']} points | a new connection for every round trip, {n['fresh']} | [below](#unmodified-nio2-code-the-echo-server-on-both-providers), {n['date']} |
| Tomcat 10.1's NIO2 connector on the JDK's provider | the same connector on the library's provider | 13 B keep-alive at {t['connections']} connections: {t['keep_alive']} | at {t['widest']} connections {t['widest_p99']} | a new connection per request: {t['each']} (p99 {t['each_p99']}){'; ' + t['weak'] if t['weak'] else ''} | [below](#tomcat-on-both-providers), {t['date']} |
| `Selector` (a loop per thread) or Netty 4.1 | a rewrite to the raw API | {p['rate']} (medians over the JDK 17 grid and the JDK 25 points) | {p['p99']} | {p['below']}; the rewrite is the cost | [JDK 17 grid](#across-the-grid-on-jdk-17), {p['grid_date']}; [JDK 25](#the-raw-api-and-the-jdks-servers-with-virtual-threads-on-jdk-25), {p['new_date']} |
| virtual threads on blocking sockets (JDK 21+) | a rewrite to the raw API | T = {v['threads']}, 64 B, JDK 25, two runs: {v['at']} connections; a virtual thread per connection spends {v['cpu']} the server CPU per round trip | {v['p99']} | C = {v['fewest']}: {v['fewest_at']} | [longer runs](#four-threads-64-b-ping-pong-against-virtual-threads-longer-runs), {v['date']} |
| the JDK's asynchronous channels (NIO.2) | a rewrite to the raw API | medians over the points, ping-pong and pipelined: {span(raw['', 'rate'], unit='×')} (JDK 17 grid), {span(raw['vthreads', 'rate'], unit='×')} (JDK 25) | {span(raw['', 'p99_us'], unit='×')} (JDK 17 grid), {span(raw['vthreads', 'p99_us'], unit='×')} (JDK 25) | the first row: the same code gains on the provider without a rewrite | as for `Selector` |

The floor: the raw API's servers run at {f['ping_pong']} (ping-pong) and {f['pipelined']} (pipelined) of a C++
epoll server of the same shape over the JDK 17 grid. The provider allocates {a['ours']} bytes per round trip
against the JDK's {a['jdk']} ([per operation](#per-operation)); with {i['connections']} idle keep-alive
connections Tomcat holds {i['direct']} of direct memory, resident memory within {i['resident']} of the JDK
provider's ([idle connections](#many-idle-connections-a-few-busy-ones)); a fresh JVM's first connection
takes {s['more']} more than on the JDK's ([start-up](#a-jvms-first-connection)). The gain is small where the
server is not where the time goes (the load is bound by its clients or by the work per request)."""


def report_table(name):
    """The table of a results file's report, as its run wrote it."""
    with open(os.path.join(RESULTS, name)) as file:
        return "\n".join(line for line in file.read().splitlines() if line.startswith("|"))


DOCUMENTS = {"README.md": {"when to use it": lambda: when_to_use("docs/benchmark.md", "bench/results/")},
             "docs/benchmark.md": {"summary": summary, "nio2 echo table": lambda: report_table("nio2_echo.md"),
                                   "tomcat table": lambda: report_table("tomcat.md")}}


# ---------------------------------------------------------------------------------------------------
# Writing and checking


def wrapped(body, width=105):
    """The body with its paragraphs filled to width; tables as they are."""
    return "\n\n".join(part if part.startswith("|") else
                       textwrap.fill(" ".join(part.split()), width, break_long_words=False, break_on_hyphens=False)
                       for part in body.split("\n\n"))


def marked(text, name, body):
    """text with the section between name's markers replaced by body."""
    begin, end = BEGIN.format(name), END.format(name)
    if text.count(begin) != 1 or text.count(end) != 1:
        raise SystemExit(f"no single '{begin}' ... '{end}' pair")
    head, rest = text.split(begin)
    _, tail = rest.split(end)
    return f"{head}{begin}\n{body}\n{end}{tail}"


def documents():
    """{path: (the text as it is, the text with its sections from the results)}."""
    out = {}
    for path, sections in DOCUMENTS.items():
        with open(os.path.join(ROOT, path)) as file:
            text = file.read()
        made = text
        for name, body in sections.items():
            made = marked(made, name, wrapped(body()))
        out[path] = (text, made)
    return out


def grid_dirs():
    """The directories of bench/results that hold a grid run, "" for bench/results itself."""
    return sorted(os.path.relpath(d, RESULTS).lstrip(".") for d, _, files in os.walk(RESULTS) if "grid.csv" in files)


def files_of(directory):
    path = os.path.join(RESULTS, directory)
    return sorted(name for name in os.listdir(path) if os.path.isfile(os.path.join(path, name)))


def regenerated(directory, into):
    """grid.py's report of a run, written into a copy of the run's files."""
    copy = os.path.join(into, directory.replace(os.sep, "_") or "results")
    os.makedirs(copy)
    for name in files_of(directory):
        shutil.copy(os.path.join(RESULTS, directory, name), copy)
    grid.report(os.path.join(copy, "grid.csv"))
    return copy


def check():
    stale = [path for path, (text, made) in documents().items() if text != made]
    with tempfile.TemporaryDirectory() as scratch:
        for directory in grid_dirs():
            copy = regenerated(directory, scratch)
            stale += [os.path.join("bench/results", directory, name) for name in sorted(os.listdir(copy))
                      if name not in files_of(directory)
                      or not filecmp.cmp(os.path.join(copy, name), os.path.join(RESULTS, directory, name), False)]
    for path in stale:
        print(f"differs from the results: {path}")
    if stale:
        print("run bench/figures.py write, and commit what it changed")
        return 1
    print(f"ok: {', '.join(DOCUMENTS)} and the reports of {len(grid_dirs())} grid runs are what the results give")
    return 0


def write():
    for path, (text, made) in documents().items():
        if text != made:
            with open(os.path.join(ROOT, path), "w") as file:
                file.write(made)
            print(f"wrote {path}")
    for directory in grid_dirs():
        grid.report(os.path.join(RESULTS, directory, "grid.csv"))
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] in ("write", "check"):
        return {"write": write, "check": check}[argv[1]]()
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
