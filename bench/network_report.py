#!/usr/bin/python3
"""Writes docs/benchmarks/network.md and its plot network.png from the
figures of bench/network.sh (a TSV file of steps, and the output lines of
the asynchronous-request benchmark)."""

import argparse
import csv
import json
import os
import subprocess
import tempfile

OPS = [
    ("create", "create+close+unlink"),
    ("stat", "stat"),
    ("write", "1 MiB write+fsync"),
    ("read", "1 MiB read"),
]
SIDES = [("module", "module"), ("fuse", "ceph-fuse")]


def load(path):
    rows = {}
    with open(path) as f:
        for r in csv.DictReader(f, delimiter="\t"):
            key = (r["delay_ms"], int(r["hosts"]), r["side"], r["op"])
            rows[key] = r
    return rows


def fmt_rate(v):
    v = float(v)
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def scaling_tables(rows, delays, counts):
    out = []
    for op, title in OPS:
        out.append(f"### {title}, aggregate ops/s")
        out.append("")
        head = ["hosts"]
        for d in delays:
            for _, side in SIDES:
                head.append(f"{side}, {d} ms")
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "---:|" * len(head))
        for n in counts:
            cells = [str(n)]
            for d in delays:
                for side, _ in SIDES:
                    r = rows.get((d, n, side, op))
                    if r is None:
                        cells.append("")
                    elif int(r["errors"]):
                        cells.append(f"{fmt_rate(r['ops_per_s'])} ({r['errors']} failed)")
                    else:
                        cells.append(fmt_rate(r["ops_per_s"]))
            out.append("| " + " | ".join(cells) + " |")
        if len(counts) > 1:
            lo, hi = counts[0], counts[-1]
            cells = [f"{hi} against {lo}"]
            for d in delays:
                for side, _ in SIDES:
                    a, b = rows.get((d, lo, side, op)), rows.get((d, hi, side, op))
                    ok = a and b and float(a["ops_per_s"]) > 0
                    cells.append(f"{float(b['ops_per_s']) / float(a['ops_per_s']):.1f}x"
                                 if ok else "")
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return out


def rtt_table(rows, delays, counts, idle):
    out = ["Round trip host to cluster (ping, ms), idle and while each step ran "
           "(the median over a step's four operations and both sides):", ""]
    out.append("| one-way delay | idle | " + " | ".join(f"{n} host(s)" for n in counts) + " |")
    out.append("|---:|---:|" + "---:|" * len(counts))
    for d, i in zip(delays, idle):
        cells = [f"{d} ms", i]
        for n in counts:
            vals = sorted(float(r["rtt_ms"]) for k, r in rows.items()
                          if k[0] == d and k[1] == n and r["rtt_ms"] != "nan")
            cells.append(f"{vals[len(vals) // 2]:.2f}" if vals else "")
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    return out


def plot(rows, delays, counts, png):
    with tempfile.TemporaryDirectory() as tmp:
        script = [
            "set terminal pngcairo size 1200,860 font ',10'",
            f"set output '{png}'",
            "set multiplot layout 2,2 title 'Aggregate ops/s against host processes "
            "(each in its own namespace, its own connection)'",
            "set logscale xy 2", "set xtics (" + ", ".join(f"'{n}' {n}" for n in counts) + ")",
            "set xlabel 'host processes'", "set ylabel 'ops/s'", "set grid",
            "set key left top font ',9'", "set format y '%g'",
            f"set xrange [{counts[0] * 0.8}:{counts[-1] * 1.25}]",
        ]
        for op, title in OPS:
            series = []
            for d in delays:
                for side, label in SIDES:
                    name = os.path.join(tmp, f"{op}-{side}-{d}.dat")
                    with open(name, "w") as f:
                        for n in counts:
                            r = rows.get((d, n, side, op))
                            if r is not None and float(r["ops_per_s"]) > 0:
                                f.write(f"{n} {r['ops_per_s']}\n")
                    dash = "1" if d == delays[0] else "2"
                    series.append(f"'{name}' using 1:2 with linespoints dt {dash} "
                                  f"lw 2 title '{label}, {d} ms'")
            script.append(f"set title '{title}'")
            script.append("plot " + ", ".join(series))
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def late_note(rows):
    late = max(float(r.get("late_s") or 0) for r in rows.values())
    return (f"The last process of a step began its loop {late:.2f} s after the step's start "
            "at worst.")


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def read_floats(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [float(l) for l in f if l.strip() and l.strip() != "nan"]


def fmt_ratio(ratios):
    """The median of per-round ratios and their range."""
    if not ratios:
        return ""
    m, lo, hi = median(ratios), min(ratios), max(ratios)
    return f"{m:.1f}x ({lo:.1f}-{hi:.1f})" if len(ratios) > 1 else f"{m:.1f}x"


def aio_runs(path):
    with open(path) as f:
        j = json.load(f)
    runs = {}
    for r in j["runs"]:
        runs[(r["round"], r["depth"], r["mode"])] = r
    return j, runs


def aio_section(aio_dir, delays):
    """The tables of the asynchronous requests, one per one-way delay, and
    the verdicts of the goals at 1 ms with 16 outstanding."""
    out = []
    verdicts = []
    first = None
    for d in delays:
        path = os.path.join(aio_dir, f"{d}.json")
        out += [f"### {d} ms one-way", ""]
        if not os.path.exists(path):
            out += ["Not measured in this run (async_io_bench failed or was not built).", ""]
            continue
        j, runs = aio_runs(path)
        first = first or j
        modes = []
        for r in j["runs"]:
            if r["mode"] not in modes:
                modes.append(r["mode"])
        threads = [m for m in modes if m != "inline"]
        depths = sorted({r["depth"] for r in j["runs"]})
        rounds = sorted({r["round"] for r in j["runs"]})
        n = j["requests"]
        idle = read_floats(os.path.join(aio_dir, f"idle-rtt.{d}"))
        loaded = read_floats(os.path.join(aio_dir, f"rtt.{d}"))
        busy = [r["busy_cpus"] for r in j["runs"]]
        out.append(
            f"{n} requests per run. Round trip: {median(idle):.2f} ms idle before the runs, "
            f"{median(loaded):.2f} ms (median; {min(loaded, default=float('nan')):.2f} to "
            f"{max(loaded, default=float('nan')):.2f}) in {len(loaded)} measurements while "
            f"they ran; CPUs busy on the machine during a run: {min(busy):.1f} to "
            f"{max(busy):.1f} of {os.cpu_count()}.")
        out.append("")
        head = ["outstanding"]
        for kind in ("reads", "writes+flush"):
            head += [f"{kind} {m}" for m in modes]
            head += [f"{kind} {m} / inline" for m in threads]
        out.append("| " + " | ".join(head) + " |")
        out.append("|---:|" + "---:|" * (len(head) - 1))
        for depth in depths:
            cells = [str(depth)]
            for key in ("read_s", "write_s"):
                rate = {m: [n / runs[(r, depth, m)][key] for r in rounds if (r, depth, m) in runs]
                        for m in modes}
                cells += [fmt_rate(median(rate[m])) for m in modes]
                for m in threads:
                    ratios = [runs[(r, depth, "inline")][key] / runs[(r, depth, m)][key]
                              for r in rounds if (r, depth, m) in runs and (r, depth, "inline") in runs]
                    cells.append(fmt_ratio(ratios))
                    if d == "1" and depth == 16 and m == threads[-1]:
                        goal = 8 if key == "read_s" else 4
                        what = "reads" if key == "read_s" else "writes+flush"
                        held = sum(x >= goal for x in ratios)
                        busy = [runs[(r, depth, mode)]["busy_cpus"] for r in rounds
                                for mode in ("inline", m) if (r, depth, mode) in runs]
                        verdicts.append(
                            f"{what}, {m} against inline at 1 ms with 16 outstanding: "
                            f"{median(ratios):.1f}x against a goal of {goal}x, "
                            f"{'met' if median(ratios) >= goal else 'not met'} "
                            f"(at least {goal}x in {held} of {len(ratios)} rounds; "
                            f"{min(busy):.1f} to {max(busy):.1f} busy CPUs of "
                            f"{os.cpu_count()} during these runs)")
            out.append("| " + " | ".join(cells) + " |")
        flush = [r["flush_s"] / r["write_s"] for r in j["runs"] if r["mode"] == "inline"]
        out += ["", f"The final flush took {100 * median(flush):.0f} % (median) of an inline "
                "write run's time.", ""]
    head = []
    if first is not None:
        head = [
            "One host process at each one-way delay, on the share of rank 1: reads of "
            f"{first['io_kib']} KiB at random places of a {first['file_mib']} MiB file "
            "written and flushed by an earlier mount (larger than the client's cache of 200 MiB, "
            "and a fresh mount each run, so every read reaches the OSDs), then as many writes of "
            f"{first['io_kib']} KiB at the same places of a new file and one flush, timed "
            "together; `pread_send`/`pwrite_send` with the number of requests outstanding given, "
            "on one event loop (`async_io_bench`). Each run connects afresh, with `ceph:async io "
            "= inline` or `= threads` with a pool of 8 (the pool's size before this run) or 64 "
            f"(its default now) workers, in alternating order; {len(first['runs'])} runs per delay "
            f"in {first['rounds']} rounds. Figures are operations per second, medians over the "
            "rounds; a ratio is the median of the rounds' ratios, with their range. Every run is "
            "in `network-aio/D.txt` beside this file (D the delay), its figures in `D.json`, the "
            "round trips in `idle-rtt.D` and `rtt.D`.",
            "",
        ]
    if verdicts:
        head += ["Goals: " + "; ".join(verdicts) + ".", ""]
    return head + out + AIO_READING


# How the asynchronous tables read; what was measured to find the caps.
AIO_READING = [
    "### What limits the overlap",
    "",
    "Reads. Inline, each read waits for its round trip, so the rate is one per round trip "
    "whatever the depth. With threads, as many reads are in flight as the pool has workers: "
    "with 8 the rate stays at about 8 per round trip once the depth passes 8 (the threads/8 "
    "column at 16 and 64 outstanding), and the pool of 64 lets 16 outstanding reads overlap. "
    "Nothing in libcephfs serializes them (its client lock, a per-file lock, the objecter's "
    "in-flight limits of 1,024 operations and 100 MiB): while the machine has CPUs to spare, "
    "16 outstanding reads on 64 workers come within about 10 % of 16 times the inline rate at "
    "1 ms, and random 4 KiB reads start no readahead. What caps the deepest runs is the "
    "client's throughput of small reads, its CPU: about 5,000 to 7,000 reads/s at 0 ms on a "
    "machine with CPUs to spare, as much on the cluster's own network namespace without the "
    "link, and less when every CPU of the machine is busy (the busy CPUs of each delay's runs "
    "are given above its table): then the workers wait for a CPU, and the overlap falls. At "
    "5 ms, 64 outstanding reads stay well below that throughput; what holds them there was "
    "not identified.",
    "",
    "Writes. A client that holds the buffer capability of a file (the only client with it "
    "open, as here) copies a write into libcephfs's cache and returns: an inline write costs "
    "no round trip, and the final flush, which takes most of an inline run's time (the share "
    "below each table), sends all the cached writes at once, the same in both modes. There "
    "is no round trip for the threads to overlap, so threads cannot be 4x faster than "
    "inline here. They overlap writes where each write waits for the OSDs: when this "
    "benchmark reopened and truncated the file of an earlier run, the client wrote through "
    "(no buffer capability yet) in some runs, inline writes took a round trip each (200 to "
    "280/s at 1 ms) and threads ran 11 to 27 times faster.",
    "",
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--results", required=True)
    p.add_argument("--aio", required=True, help="the directory of the asynchronous runs")
    p.add_argument("--aio-delays", nargs="+", required=True)
    p.add_argument("--kept-scaling", action="store_true",
                   help="the scaling figures are those of an earlier run")
    p.add_argument("--out", required=True)
    p.add_argument("--seconds", required=True)
    p.add_argument("--idle-rtt", nargs=2, required=True)
    p.add_argument("--machine", required=True)
    a = p.parse_args()

    rows = load(a.results)
    delays = sorted({k[0] for k in rows}, key=float)
    counts = sorted({k[1] for k in rows})
    png = os.path.join(os.path.dirname(os.path.abspath(a.out)), "network.png")
    plot(rows, delays, counts, png)

    out = [
        "# The module on a networked cluster",
        "",
        "Written by `bench/network.sh` (figures in `network.tsv` beside this file). The cluster "
        "(`tools/netcluster.sh`): three monitors, three OSDs (in-memory stores, one replica), two "
        "active MDS ranks (`max_mds 2`) and a standby, in a network namespace on a bridge; "
        "`/rank0` and `/rank1` pinned to ranks 0 and 1 (`ceph.dir.pin`) and served as the shares "
        "`rank0` and `rank1`. Every host process runs in a network namespace of its own, behind "
        "a link of its own that delays each direction by the one-way delay given (vde_switch "
        "and wirefilter; the 0 ms link takes the same path without the delay). Host K works on "
        "share `rank{K mod 2}`, so both ranks serve at once.",
        "",
        f"Each step: N processes started together for {a.seconds} s, each with its own "
        "connection (the module, loaded by the host layer) or its own ceph-fuse mount, in a "
        "directory of its own; the figure is the sum of their rates. The read step reads a "
        "64 MiB file that another client wrote, one pass at most, so every read reaches the "
        "cluster (ceph-fuse mounts are made afresh for each N, and the kernel's copy is "
        "dropped before each read); write+fsync rewrites a 64 MiB file in 1 MiB pieces, each "
        "flushed. " + late_note(rows),
        "",
        f"Machine: {a.machine}. The machine is shared: other work ran beside this one, and the "
        "round trips below show how busy it was.",
        "",
        "![ops/s against host processes](network.png)",
        "",
        "## Scaling",
        "",
    ]
    if a.kept_scaling:
        out += ["The scaling figures below are those of the last full run of `bench/network.sh` "
                "(kept in `network.tsv`; this run, `--async-only`, measured only the asynchronous "
                "requests); the idle round trips in their last table are this run's.", ""]
    out += [
        "How to read it: every host brings its own link and its own client, so an aggregate "
        "that grows N-fold with N hosts is bound by the hosts (their round trips, their links); "
        "one that grows less is bound by what they share: the two MDS ranks for create and "
        "stat, the three OSDs for writes and reads. The last row of each table is that "
        "factor. One host's link forwards in user space (vde_switch, wirefilter) and carries "
        "about as much as the single-host 1 MiB reads at 0 ms show, which bounds one host's "
        "1 MiB I/O.",
        "",
    ]
    out += scaling_tables(rows, delays, counts)
    out += rtt_table(rows, delays, counts, a.idle_rtt)
    out += ["## Asynchronous 4 KiB requests", ""]
    out += aio_section(a.aio, a.aio_delays)
    with open(a.out, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
