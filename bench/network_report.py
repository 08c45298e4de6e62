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


def aio_table(text, figures):
    if not os.path.exists(figures) or os.path.getsize(figures) == 0:
        return ["Not measured in this run (this build has no `async_io_bench`, or it failed).", ""]
    with open(figures) as f:
        j = json.load(f)
    threads = j["threads"] or "the share's default"
    out = [
        f"One host process, {j['depth']} outstanding 1 MiB requests through `pread_send` "
        f"(then `pwrite_send`, then one flush) over {j['file_mib']} MiB, on the share of "
        f"rank 1, with `ceph:async io = inline` and `= threads` (threads: {threads}) in "
        f"alternating rounds, each on a fresh connection; medians of {j['rounds']} rounds "
        "(`async_io_bench`):",
        "",
        "| | inline | threads | threads / inline |",
        "|---|---:|---:|---:|",
    ]
    for key, title in (("read_mibs", "read MiB/s"), ("write_mibs", "write+flush MiB/s")):
        i, t = j[key]["inline"], j[key]["threads"]
        out.append(f"| {title} | {i:.1f} | {t:.1f} | {t / i:.2f}x |")
    out += ["", "Every round:", "", "```text"]
    with open(text) as f:
        out += [l.rstrip() for l in f if l.startswith("round")]
    out += ["```", ""]
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--results", required=True)
    p.add_argument("--aio", nargs=2, metavar=("TEXT", "JSON"), required=True)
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
    out += ["## Asynchronous requests at 1 ms one-way delay", ""]
    out += aio_table(*a.aio)
    with open(a.out, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
