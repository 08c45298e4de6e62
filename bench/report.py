#!/usr/bin/python3
"""Writes the benchmark report from the JSON output of cluster_bench and
cost_bench (see bench/run.sh).

A run's directory (docs/benchmarks/run-2/) holds the JSON and text output
of every benchmark; this script adds the run's plots, its figures
(figures.json: every figure with its interval) and its report
(report.md), and writes docs/benchmarks.md: the same report, the
agreement of the run with the one before it (--previous), and links to
the fragments other measurements keep beside it in docs/benchmarks/.

Every figure is the median over the repetitions of one process run and
comes with a distribution-free confidence interval of that median (order
statistics of the repetitions); ratios are taken between benchmarks of
the same run.  A goal is met when the whole interval is on its side of the
goal, not met when the whole interval is on the other side, and
inconclusive when the interval spans it.
"""

import argparse
import glob
import json
import math
import os
import platform
import re
import statistics
import subprocess
import tempfile

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SUFFIX = re.compile(r"/(real_time|manual_time|iterations:\d+|repeats:\d+|min_time:[0-9.]+)")
CONFIDENCE = 0.95
# The fragments of other measurements, in the order they are listed.
FRAGMENTS = ["network.md", "async-io.md", "fuse-tools.md", "metadata-floor.md"]


def key_of(run_name):
    return SUFFIX.sub("", run_name)


# ------------------------------------------------------------------ statistics
def median_interval(values):
    """(median, low, high, coverage): the interval between the k-th smallest and the k-th largest
    value, k the largest for which the interval holds the median with at least CONFIDENCE
    (binomial order statistics); with too few values, the extremes and their coverage."""
    xs = sorted(v for v in values if v is not None and not math.isnan(v))
    n = len(xs)
    if n == 0:
        return None
    med = statistics.median(xs)
    k, coverage = 1, 1 - 2 * 0.5 ** n
    tail = 0.0
    for j in range(1, n // 2 + 1):
        tail += math.comb(n, j - 1) * 0.5 ** n  # P(fewer than j values below the median)
        cov = 1 - 2 * tail
        if cov >= CONFIDENCE:
            k, coverage = j, cov
        else:
            break
    return med, xs[k - 1], xs[n - k], coverage


class Fig:
    """A figure: median and interval of per-repetition values."""

    def __init__(self, values):
        self.values = [v for v in values if v is not None]
        got = median_interval(self.values)
        self.ok = got is not None
        self.med, self.lo, self.hi, self.coverage = got if got else (None, None, None, 0)

    def rel_width(self):
        if not self.ok or not self.med:
            return None
        return (self.hi - self.lo) / abs(self.med)


def spearman(xs, ys):
    def ranks(v):
        order = sorted(range(len(v)), key=lambda i: v[i])
        r = [0.0] * len(v)
        i = 0
        while i < len(order):
            j = i
            while j + 1 < len(order) and v[order[j + 1]] == v[order[i]]:
                j += 1
            for t in range(i, j + 1):
                r[order[t]] = (i + j) / 2
            i = j + 1
        return r

    if len(xs) < 3:
        return None
    rx, ry = ranks(xs), ranks(ys)
    mx, my = statistics.mean(rx), statistics.mean(ry)
    num = sum((a - mx) * (b - my) for a, b in zip(rx, ry))
    den = math.sqrt(sum((a - mx) ** 2 for a in rx) * sum((b - my) ** 2 for b in ry))
    return num / den if den else None


# ------------------------------------------------------------------ loading
class Bench:
    """The repetitions of one benchmark: real time per iteration in ns and the counters."""

    def __init__(self):
        self.reps = []
        self.error = None

    def values(self, field):
        return [r.get(field) for r in self.reps if r.get(field) is not None]

    def fig(self, field="ns"):
        return Fig(self.values(field))


def load(paths):
    benches, context = {}, {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            data = json.load(f)
        for name, value in data.get("context", {}).items():
            context.setdefault(name, value)
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            key = key_of(b.get("run_name", b["name"]))
            e = benches.setdefault(key, Bench())
            if b.get("error_occurred"):
                e.error = b.get("error_message", "failed")
                continue
            rep = {k: v for k, v in b.items() if isinstance(v, (int, float))}
            rep["ns"] = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
            e.reps.append(rep)
    return benches, context


# ------------------------------------------------------------------ formatting
def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.1f} ns"


def fmt_ratio(r):
    if r is None:
        return "n/a"
    if abs(r) < 2:
        return f"{r:.3f}"
    return f"{r:.2f}" if abs(r) < 10 else f"{r:.1f}"


def fmt_ns_figure(ns):
    return "n/a" if ns is None else f"{ns:.1f} ns"


FORMATS = {"x": fmt_ratio, "time": fmt_time, "ns": fmt_ns_figure, "count": lambda v: f"{v:g}"}


def with_interval(fig, kind):
    f = FORMATS[kind]
    if fig is None or not fig.ok:
        return "n/a"
    if fig.lo == fig.hi:
        return f(fig.med)
    return f"{f(fig.med)} [{f(fig.lo)}, {f(fig.hi)}]"


def judge(fig, target, higher):
    if fig is None or not fig.ok:
        return "not measured"
    if higher:
        return "met" if fig.lo >= target else "not met" if fig.hi < target else "inconclusive"
    return "met" if fig.hi <= target else "not met" if fig.lo > target else "inconclusive"


# ------------------------------------------------------------------ load
class LoadSplit:
    """A figure of a benchmark against the machine's load: its repetitions split at their median
    busy CPUs into the less and the more loaded half, the figure of each half, and whether the
    two agree (their intervals overlap), that is whether the figure held against the load.  Only
    halves whose loads differ by LOAD_STEP busy CPUs or more tell anything: below that the load
    was steady over the run."""

    LOAD_STEP = 1.0

    def __init__(self, e, field):
        reps = sorted((r for r in e.reps if "busy_cpus" in r and field in r),
                      key=lambda r: r["busy_cpus"])
        self.busy = Fig([r["busy_cpus"] for r in reps])
        half = len(reps) // 2
        self.ok = half >= 3
        if not self.ok:
            return
        self.low_reps, self.high_reps = reps[:half], reps[len(reps) - half:]
        self.low = Fig([r[field] for r in self.low_reps])
        self.high = Fig([r[field] for r in self.high_reps])
        self.steady = (statistics.median(r["busy_cpus"] for r in self.high_reps) -
                       statistics.median(r["busy_cpus"] for r in self.low_reps)) < self.LOAD_STEP
        self.held = self.steady or max(self.low.lo, self.high.lo) <= min(self.low.hi, self.high.hi)

    def busy_text(self):
        """The busy CPUs of the repetitions: median and range."""
        if not self.busy.ok:
            return "n/a"
        return f"{self.busy.med:.1f} ({min(self.busy.values):.1f}-{max(self.busy.values):.1f})"

    def held_text(self, kind="x"):
        if not self.ok:
            return "n/a"
        if self.steady:
            return "steady load"
        if self.held:
            return "held"
        f = FORMATS[kind]
        top = max(r["busy_cpus"] for r in self.low_reps)
        bottom = min(r["busy_cpus"] for r in self.high_reps)
        return (f"moved: {f(self.low.med)} at ≤ {top:.1f} busy, {f(self.high.med)} at "
                f"≥ {bottom:.1f}")


# ------------------------------------------------------------------ report
class Report:
    def __init__(self, cluster, cost, fuse_note, plots_dir):
        self.c = cluster
        self.cost = cost
        self.fuse_note = fuse_note
        self.plots_dir = plots_dir
        self.plots_rel = "."
        self.lines = []
        self.goals = []
        self.figures = {}
        self.compared = cluster.get("_context", {}).get("compared_listing", "10000")

    def out(self, text=""):
        self.lines.append(text)

    def plot(self, name, alt):
        self.out(f"![{alt}]({self.plots_rel}/{name})")
        self.out()

    def bench(self, key, table=None):
        e = (table if table is not None else self.c).get(key)
        return e if isinstance(e, Bench) and e.reps else None

    def failure(self, key, table=None):
        e = (table if table is not None else self.c).get(key)
        if isinstance(e, Bench) and e.error:
            return f"failed: {e.error}"
        return "not run"

    def figure(self, fid, label, fig, kind, e=None):
        """Records a figure for the agreement of runs, with the busy CPUs of the benchmark e
        it comes from; answers its text."""
        if fig is not None and fig.ok:
            self.figures[fid] = {"label": label, "kind": kind, "median": fig.med, "low": fig.lo,
                                 "high": fig.hi, "coverage": fig.coverage, "n": len(fig.values)}
            busy = e.fig("busy_cpus") if e is not None else None
            if busy is not None and busy.ok:
                self.figures[fid]["busy_cpus"] = busy.med
        return with_interval(fig, kind)

    def goal(self, section, what, fig, target, higher=True, kind="x"):
        status = judge(fig, target, higher)
        self.goals.append((section, what, target, higher, fig, status, kind))
        return status

    def paired(self, a, b, fn):
        """A figure of fn(a_i, b_i) over the repetitions of two separate benchmarks (paired in
        order; the repetitions of both are interleaved at random over the run)."""
        if a is None or b is None:
            return None
        return Fig([fn(x["ns"], y["ns"]) for x, y in zip(a.reps, b.reps)])

    # -------------------------------------------------------------- 1
    OPS = [
        ("stat", "stat"),
        ("lstat", "lstat"),
        ("fstat", "fstat"),
        ("open_close", "open + close"),
        ("create_unlink", "create + close + unlink"),
        ("pread_4k", "4 KiB pread, random offsets"),
        ("pwrite_4k", "4 KiB pwrite, random offsets"),
        ("read_1m", "1 MiB sequential read"),
        ("write_1m_fsync", "1 MiB sequential write + fsync"),
        ("readdir", "readdir of all entries"),
        ("acl_read", "ACL read (5 entries)"),
        ("setxattr", "setxattr (16 bytes)"),
        ("dfs_check", "DFS check-only read"),
    ]

    def side(self, op, side):
        if op == "readdir":
            return f"readdir/{side}/{self.compared}"
        return f"{op}/{side}"

    def label_of(self, op, label):
        return f"readdir of {int(self.compared):,} entries" if op == "readdir" else label

    def module_vs_raw(self):
        self.out("## 1. The module against raw libcephfs (same mount, same cluster)")
        self.out()
        self.out("`raw` makes the libcephfs calls that the module's slot makes, on the module's own mount "
                 "(the connection's handle data): the same client and caches; reads and writes go to a "
                 "file and descriptor of each side's own, and buffered writes are flushed, untimed, "
                 "between rounds. The two run in alternating rounds of the same number of operations "
                 "(about 1 ms of module operations per round; the side that goes first changes every "
                 "round), so that both meet the same state of client and cluster. A repetition's ratio "
                 "is the median over its rounds of raw time ÷ module time (= module ops/s ÷ raw ops/s); "
                 "the table gives the median over the repetitions and its interval; the times are the "
                 "medians of each side's mean time per operation. Goal: ≥ 0.99. *Busy CPUs*: the "
                 "whole machine's, median and range over the repetitions. *Against the load*: the "
                 "repetitions split at their median busy CPUs; *held* when the ratio's intervals of "
                 "the two halves overlap, otherwise the median of each half; *steady load* when the "
                 f"halves' busy CPUs differ by less than {LoadSplit.LOAD_STEP:g}, so that the run "
                 "cannot tell.")
        self.out()
        self.out("| operation | module | raw | module / raw [interval] | busy CPUs | against the load "
                 "| goal ≥ 0.99 |")
        self.out("|---|---:|---:|---:|---:|---|---|")
        bars = []
        for op, label in self.OPS:
            label = self.label_of(op, label)
            e = self.bench(self.side(op, "alternating"))
            if e:
                fig = e.fig("ratio")
                m, r = fmt_time(e.fig("module_ns").med), fmt_time(e.fig("other_ns").med)
                split = LoadSplit(e, "ratio")
                busy, held = split.busy_text(), split.held_text()
            else:
                fig = None
                m = r = self.failure(self.side(op, "alternating"))
                busy = held = "n/a"
            text = self.figure(f"raw/{op}", f"module / raw, {label}", fig, "x", e)
            status = self.goal("1", label, fig, 0.99)
            self.out(f"| {label} | {m} | {r} | {text} | {busy} | {held} | {status} |")
            if fig and fig.ok:
                bars.append((op, fig))
        self.out()
        if bars:
            self.bar_plot("module_vs_raw.png", "module ops/s ÷ raw libcephfs ops/s", bars,
                          reference=0.99, log=False)
            self.plot("module_vs_raw.png", "module / raw")

    # -------------------------------------------------------------- 2
    FUSE_GOALS = {
        "stat": 40, "lstat": 40, "open_close": 40, "acl_read": 40,
        "create_unlink": 1.8, "setxattr": 1.8,
        "write_1m_fsync": 3, "read_1m_cold": 3, "pwrite_4k": 10,
    }

    def module_vs_fuse(self):
        self.out("## 2. The module against a ceph-fuse re-export")
        self.out()
        if self.fuse_note:
            self.out(f"**ceph-fuse:** {self.fuse_note}")
            self.out()
        if not any(k.endswith("/posix") or "/posix/" in k for k in self.c):
            self.out("No POSIX-side figures: the comparison did not run.")
            self.out()
            return
        self.out("`posix` does the same operation with POSIX calls on a ceph-fuse mount of a second "
                 "cluster of its own (one monitor, OSD and MDS, like the module's), so that the two "
                 "clients share no MDS and recall no capabilities from each other. Module and FUSE run in "
                 "alternating rounds as in part 1; speed-up = module ops/s ÷ FUSE ops/s. *raw / FUSE* "
                 "pairs the separate benchmarks of each side, as a check. ceph-fuse slows down when the "
                 "machine is busy, much more than the module does, so these ratios are figures at the "
                 "load they were measured at (*busy CPUs*, as in part 1). A goal is judged only where "
                 "the ratio held against the load of its run (*against the load*, as in part 1); "
                 "where it moved with the load, its interval says more about the machine than about "
                 "the module, and the goal is left *load-dependent*. Under a steady load a goal is "
                 "judged at that load only: a run at another load may find another ratio.")
        self.out()
        self.out("| operation | module | ceph-fuse | module / FUSE [interval] | busy CPUs | against the "
                 "load | raw / FUSE [interval] | goal |")
        self.out("|---|---:|---:|---:|---:|---|---:|---|")
        rows = list(self.OPS)
        rows.insert(8, ("read_1m_cold", "1 MiB sequential read, FUSE page cache dropped"))
        bars = []
        losses = []
        for op, label in rows:
            label = self.label_of(op, label)
            if op == "read_1m":
                label = "1 MiB sequential read, warm FUSE page cache (re-read)"
            base = "read_1m" if op == "read_1m_cold" else op
            key = self.side(op, "alternating_posix")
            e = self.bench(key)
            split = None
            if e:
                fig = e.fig("ratio")
                m, p = fmt_time(e.fig("module_ns").med), fmt_time(e.fig("other_ns").med)
                split = LoadSplit(e, "ratio")
                busy, held = split.busy_text(), split.held_text()
            else:
                fig = None
                m = p = self.failure(key)
                busy = held = "n/a"
            check = self.paired(self.bench(self.side(op, "posix")), self.bench(self.side(base, "raw")),
                                lambda posix, raw: posix / raw)
            text = self.figure(f"fuse/{op}", f"module / FUSE, {label}", fig, "x", e)
            check_text = self.figure(f"rawfuse/{op}", f"raw / FUSE, {label}", check, "x")
            target = self.FUSE_GOALS.get(op)
            if target is not None and split is not None and split.ok and not split.held:
                self.goals.append(("2", label, target, True, fig, "load-dependent", "x"))
                status = f"≥ {target}x: load-dependent"
            elif target is not None:
                status = f"≥ {target}x: {self.goal('2', label, fig, target)}"
            elif op == "read_1m":
                status = "reported"
            else:
                status = "none"
            self.out(f"| {label} | {m} | {p} | {text} | {busy} | {held} | {check_text} | {status} |")
            if fig and fig.ok:
                bars.append((op, fig))
                if fig.med < 1:
                    losses.append((op, f"{label} ({fmt_ratio(fig.med)}x)"))
        self.out()
        reads = [text for op, text in losses if op in ("pread_4k", "read_1m")]
        others = [text for op, text in losses if op not in ("pread_4k", "read_1m")]
        if reads:
            self.out("Where the re-export wins: " + "; ".join(reads) + ". These are re-reads of data "
                     "that the kernel's page cache holds for the FUSE mount, served without a trip to "
                     "the FUSE daemon; the module reads through libcephfs's own cache, in user space.")
        if others:
            self.out("The re-export was also faster in: " + "; ".join(others) + ".")
        if not losses:
            self.out("In this run the module was faster than the re-export in every operation, warm "
                     "re-reads from the kernel's page cache included.")
        self.out()
        if bars:
            self.bar_plot("module_vs_fuse.png", "module ops/s ÷ ceph-fuse ops/s (log scale)", bars,
                          reference=1.0, log=True)
            self.plot("module_vs_fuse.png", "module / FUSE")

    # -------------------------------------------------------------- causes
    def causes(self, findings):
        self.out("## Why earlier figures moved, and what the benchmarks do about it")
        self.out()
        self.out("Each suspected cause is measured in the run itself: a few comparisons also run the way "
                 "earlier reports measured them, next to the way they are measured now. *Width* is the "
                 "interval's width relative to its median; *spread* the coefficient of variation over "
                 "the repetitions.")
        self.out()
        self.out("| cause tested | comparison | as measured before | as measured now |")
        self.out("|---|---|---:|---:|")
        found = []

        def cell(e, field="ratio"):
            if not e:
                return "not run"
            f = e.fig(field)
            vals = f.values
            cv = statistics.pstdev(vals) / statistics.mean(vals) if len(vals) > 1 else 0
            return f"{fmt_ratio(f.med)} [{fmt_ratio(f.lo)}, {fmt_ratio(f.hi)}], width {f.rel_width() * 100:.0f}%, spread {cv * 100:.0f}%"

        for cause, old_key, new_key, what in [
            ("buffered writes: both sides writing one file, dirty data flushed on whichever side "
             "triggers it", "pwrite_4k_shared/alternating", "pwrite_4k/alternating",
             "module / raw, 4 KiB pwrite"),
            ("readahead: both sides reading through one descriptor", "read_1m_shared/alternating",
             "read_1m/alternating", "module / raw, 1 MiB sequential read"),
        ]:
            old, new = self.bench(old_key), self.bench(new_key)
            self.out(f"| {cause} | {what} | {cell(old)} | {cell(new)} |")
            if old and new:
                wo, wn = old.fig("ratio").rel_width(), new.fig("ratio").rel_width()
                found.append((cause.split(":")[0], wo, wn, old.fig("ratio").med, new.fig("ratio").med))
        shared_rows = []
        for op, label in self.OPS:
            old = self.bench(f"{op}/alternating_posix_shared")
            new = self.bench(f"{op}/alternating_posix")
            if not old:
                continue
            self.out(f"| one cluster for the module's client and ceph-fuse's (same MDS, same root) | "
                     f"module / FUSE, {label} | {cell(old)} | {cell(new)} |")
            beside_raw = self.bench(f"{op}/alternating")
            shared_rows.append((label, old, new, beside_raw))
        self.out()
        for name, wo, wn, mo, mn in found:
            self.out(f"- {name}: the interval of the ratio is {wo * 100:.0f}% wide measured as before and "
                     f"{wn * 100:.0f}% as now (median {fmt_ratio(mo)} before, {fmt_ratio(mn)} now).")
        if shared_rows:
            self.out("- One cluster for both clients: the module's own time per operation beside ceph-fuse, "
                     "on the shared cluster and on separate ones, against its time beside raw calls:")
            self.out()
            self.out("  | operation | module beside raw | module beside FUSE, separate clusters "
                     "| module beside FUSE, one cluster | FUSE, separate | FUSE, one cluster |")
            self.out("  |---|---:|---:|---:|---:|---:|")
            for label, old, new, raw in shared_rows:
                self.out(f"  | {label} | {fmt_time(raw.fig('module_ns').med) if raw else 'n/a'} | "
                         f"{fmt_time(new.fig('module_ns').med)} | {fmt_time(old.fig('module_ns').med)} | "
                         f"{fmt_time(new.fig('other_ns').med)} | {fmt_time(old.fig('other_ns').med)} |")
        self.out()
        self.load_effect()
        if findings:
            self.out(findings)
            self.out()

    def load_effect(self):
        """How the machine's load moved the repetitions: every alternating comparison's repetitions,
        their deviation from the comparison's median, against the busy CPUs of the repetition."""
        busy, ratio_dev, time_dev = [], [], []
        for key, e in self.c.items():
            if not isinstance(e, Bench) or "/alternating" not in key or not e.reps:
                continue
            r_med = e.fig("ratio").med
            t_med = e.fig("module_ns").med
            for rep in e.reps:
                if "busy_cpus" not in rep or not r_med or not t_med:
                    continue
                busy.append(rep["busy_cpus"])
                ratio_dev.append(abs(math.log(rep["ratio"] / r_med)))
                time_dev.append(math.log(rep["module_ns"] / t_med))
        self.out("### The machine's load")
        self.out()
        if len(busy) < 6:
            self.out("No load figures were recorded.")
            self.out()
            return
        loads = [rep["load1"] for e in self.c.values() if isinstance(e, Bench) for rep in e.reps
                 if "load1" in rep]
        cut = statistics.median(busy)
        by_load = sorted(range(len(busy)), key=lambda i: busy[i])
        low, high = by_load[:len(by_load) // 2], by_load[len(by_load) // 2:]

        def pct(xs):
            return f"{(math.exp(statistics.median(xs)) - 1) * 100:.1f}%" if xs else "n/a"

        self.out(f"Every repetition records the machine's load (`busy_cpus`: CPUs busy over the "
                 f"repetition, the whole machine; `load1`: the 1-minute load average at its end). Over "
                 f"this run's {len(busy)} repetitions of the cluster comparisons the machine had "
                 f"{min(busy):.1f} to {max(busy):.1f} busy CPUs (median {cut:.1f}) of "
                 f"{len(os.sched_getaffinity(0))}, the load average ranged from {min(loads):.1f} to "
                 f"{max(loads):.1f}.")
        self.out()
        self.out("| repetitions | busy CPUs | median deviation of the ratio from its median | "
                 "median deviation of the module's time from its median |")
        self.out("|---|---:|---:|---:|")
        for name, idx in (("quieter half", low), ("busier half", high)):
            if idx:
                self.out(f"| {name} | {min(busy[i] for i in idx):.1f} to {max(busy[i] for i in idx):.1f} "
                         f"| {pct([ratio_dev[i] for i in idx])} | "
                         f"{(math.exp(statistics.median([time_dev[i] for i in idx])) - 1) * 100:+.1f}% |")
        self.out()
        rho_t = spearman(busy, time_dev)
        rho_r = spearman(busy, ratio_dev)
        if rho_t is not None and rho_r is not None:
            def relation(rho):
                if rho >= 0.3:
                    return "grows with the load"
                if rho <= -0.3:
                    return "falls as the load grows"
                return "shows little relation to the load"

            self.out(f"Rank correlation with the busy CPUs over these repetitions: the module's time per "
                     f"operation {rho_t:+.2f} (it {relation(rho_t)}), the deviation of the ratio from its "
                     f"median {rho_r:+.2f} (it {relation(rho_r)}).")
            self.out()
        self.out("Per comparison, the rank correlation over its repetitions of each side's time per "
                 "operation and of the ratio with the busy CPUs:")
        self.out()
        self.out("| comparison | busy CPUs | module's time | other side's time | ratio |")
        self.out("|---|---:|---:|---:|---:|")
        for key in sorted(k for k, e in self.c.items() if isinstance(e, Bench) and "/alternating" in k):
            reps = [r for r in self.c[key].reps if "busy_cpus" in r]
            if len(reps) < 3:
                continue
            b = [r["busy_cpus"] for r in reps]
            cells = [spearman(b, [r[f] for r in reps]) for f in ("module_ns", "other_ns", "ratio")]
            other = "FUSE" if "posix" in key else "raw"
            where = ", one cluster" if key.endswith("_shared") else ""
            self.out(f"| {key.split('/')[0]}{'/' + key.split('/')[2] if key.count('/') > 1 else ''}: module / "
                     f"{other}{where} | {min(b):.1f} to {max(b):.1f} | "
                     + " | ".join("n/a" if c is None else f"{c:+.2f}" for c in cells) + " |")
        self.out()

    # -------------------------------------------------------------- 3
    COST = [
        ("stat", "stat", True),
        ("lstat", "lstat", False),
        ("fstat", "fstat", True),
        ("open_close", "open + close", False),
        ("pread_4k", "4 KiB pread", True),
        ("pwrite_4k", "4 KiB pwrite", True),
        ("readdir_entry", "readdir, one entry", False),
        ("acl_read", "ACL read, 5 entries", True),
        ("setxattr", "setxattr", False),
        ("dfs_check", "DFS check-only read", False),
    ]
    SMALL_ACLS = (3, 5, 10, 20)

    def own_cost(self, profile):
        t = self.cost
        self.out("## 3. The module's own cost")
        self.out()
        self.out("Each slot runs against the recording libcephfs double with recording off (a libcephfs "
                 "that does next to nothing), logging at level 0, next to direct calls of the same "
                 "libcephfs functions on the double, in alternating rounds of 1,000 operations per side. "
                 "*Above direct* is, per repetition, the median over the rounds of the module's extra "
                 "time per operation: the host's record handling, the level tests of its trace lines, the "
                 "stat conversion, the result rule (for the ACL read also the host's module chain, the "
                 "attribute conversion and the result's allocation); the table gives the median over the "
                 "repetitions and its interval. Allocations are counted by replacing malloc, calloc and "
                 "realloc (operator new and talloc allocate through them). Goals: ≤ 20 ns above direct; "
                 "0 allocations for stat, fstat, pread, pwrite and an ACL read of ≤ 20 entries (counted "
                 "at 3, 5, 10 and 20 entries, the result made on a talloc pool as on a host's "
                 "per-request frame).")
        self.out()
        self.out("| operation | module | direct | above direct [interval] | goal ≤ 20 ns | allocations / op | goal 0 |")
        self.out("|---|---:|---:|---:|---|---:|---|")
        for op, label, alloc_goal in self.COST:
            e = self.bench(f"{op}/alternating", t)
            if e:
                fig = e.fig("above_ns")
                m, d = fmt_time(e.fig("module_ns").med), fmt_time(e.fig("direct_ns").med)
            else:
                fig = None
                m = d = self.failure(f"{op}/alternating", t)
            text = self.figure(f"cost/{op}", f"above direct, {label}", fig, "ns", e)
            status = self.goal("3", f"{label}: ns above direct", fig, 20, higher=False, kind="ns")
            keys = [f"{op}/module"]
            if op == "acl_read":
                keys += [f"acl_read/module/{n}" for n in self.SMALL_ACLS]
            counts = [max(self.bench(k, t).values("allocs")) for k in keys if self.bench(k, t)]
            allocs = Fig([max(counts)]) if len(counts) == len(keys) else None
            if alloc_goal:
                what = "ACL read of 3 to 20 entries" if op == "acl_read" else label
                astatus = self.goal("3", f"{what}: allocations", allocs, 0, higher=False, kind="count")
            else:
                astatus = "none"
            shown = "n/a" if allocs is None else f"{allocs.med:g}"
            self.out(f"| {label} | {m} | {d} | {text} | {status} | {shown} | {astatus} |")
        self.out()
        plain = [self.bench(f"acl_read/module/{n}", t) for n in self.SMALL_ACLS]
        if all(plain):
            most = max(max(p.values("allocs_plain_ctx") or [0]) for p in plain)
            self.out(f"The ACL read's result is two talloc objects (the ACL and its entry array), the "
                     f"caller's; given a plain talloc context instead of a pool they are {most:g} "
                     f"heap allocations.")
            self.out()
        if profile:
            self.out(profile.rstrip())
            self.out()

    # -------------------------------------------------------------- 4
    def growth(self):
        self.out("## 4. Growth")
        self.out()
        self.out("### readdir per entry")
        self.out()
        self.out("One operation lists the whole directory: open, read every entry, close.")
        self.out()
        self.out("| entries | module, whole listing | module per entry | module per added entry "
                 "| raw per entry | module / raw (alternating) [interval] |")
        self.out("|---:|---:|---:|---:|---:|---:|")
        sizes = sorted({int(k.split("/")[2]) for k in self.c
                        if k.startswith("readdir/module/") and self.bench(k)})
        pts = []
        previous = None
        for n in sizes:
            m, r = self.bench(f"readdir/module/{n}"), self.bench(f"readdir/raw/{n}")
            alt = self.bench(f"readdir/alternating/{n}")
            m_ns = m.fig().med if m else None
            per_m = m_ns / n if m else None
            per_r = r.fig().med / n if r else None
            added = ((m_ns - previous[1]) / (n - previous[0])) if m and previous else None
            ratio = self.figure(f"readdir/{n}", f"module / raw, readdir of {n:,} entries",
                                alt.fig("ratio") if alt else None, "x")
            self.out(f"| {n:,} | {fmt_time(m_ns)} | {fmt_time(per_m)} | "
                     f"{fmt_time(added)} | {fmt_time(per_r)} | {ratio} |")
            pts.append((n, per_m, per_r))
            if m:
                previous = (n, m_ns)
        self.out()
        self.out("*Per added entry* is the growth of the listing time from the size above, divided by "
                 "the entries added: the cost of one more entry without the fixed cost of opening and "
                 "closing the directory.")
        per = {n: a for n, a, _ in pts if a}
        if 10000 in per and 100000 in per and per[100000] > 3 * per[10000]:
            self.out(f"The step from 10,000 to 100,000 entries ({fmt_time(per[10000])} to "
                     f"{fmt_time(per[100000])} per entry) is libcephfs's: raw calls pay it too. A "
                     f"directory of 100,000 entries holds more inodes than the client keeps cached "
                     f"(`client_cache_size`, 16,384 by default), which is the likely cause.")
        self.out()
        if pts:
            self.line_plot("readdir_growth.png", "entries in the directory", "ns per entry",
                           [("module", [(n, a) for n, a, _ in pts if a]),
                            ("raw libcephfs", [(n, b) for n, _, b in pts if b])], logy=False)
            self.plot("readdir_growth.png", "readdir per entry")

        self.out("### Connections")
        self.out()
        first, later = self.bench("connect/first"), self.bench("connect/later")
        self.out("A connection through the host's connect (records, module chain, the module's connect). "
                 "The first one of a process creates, configures and mounts the libcephfs client; later "
                 "ones count up and reuse the mount.")
        self.out()
        self.out("| connection | time per connect [interval] |")
        self.out("|---|---:|")
        first_text = self.figure("connect/first", "first connect", first.fig() if first else None, "time")
        later_text = self.figure("connect/later", "later connect", later.fig() if later else None, "time")
        self.out(f"| first (mounts; mean of the mounting connects of a repetition) | {first_text} |")
        self.out(f"| 2nd to 1,000th (mean of a repetition) | {later_text} |")
        self.out()
        if first and later:
            self.out(f"The first connection costs {first.fig().med / later.fig().med:,.0f} times a later one.")
            self.out()

        self.out("### ACL conversion")
        self.out()
        self.out("ACL read (`sys_acl_get_file`) and write (`sys_acl_set_fd`) through the module over the "
                 "double, against reading or writing the attribute value directly; the difference is the "
                 "conversion (plus, above 20 entries, the size query and second read).")
        self.out()
        self.out("| entries | read | read above direct | per entry | write | write above direct | per entry |")
        self.out("|---:|---:|---:|---:|---:|---:|---:|")
        t = self.cost
        sizes = sorted({int(k.split("/")[2]) for k in t if k.startswith("acl_read/module/")})
        read_pts, write_pts = [], []
        for n in sizes:
            vals = []
            for what, pts in (("read", read_pts), ("write", write_pts)):
                m, d = self.bench(f"acl_{what}/module/{n}", t), self.bench(f"acl_{what}/direct/{n}", t)
                if m and d:
                    above = m.fig().med - d.fig().med
                    vals += [fmt_time(m.fig().med), fmt_time(above), fmt_time(above / n)]
                    pts.append((n, above))
                else:
                    vals += ["n/a"] * 3
            self.out(f"| {n:,} | " + " | ".join(vals) + " |")
        self.out()
        if read_pts or write_pts:
            self.line_plot("acl_growth.png", "ACL entries", "ns above the direct attribute call",
                           [("read", read_pts), ("write", write_pts)], logy=True)
            self.plot("acl_growth.png", "ACL conversion")

    # -------------------------------------------------------------- 5
    def logging(self):
        t = self.cost
        self.out("## 5. What logging costs")
        self.out()
        self.out("Trace-heavy slots over the double at log level 0 and at level 10, every message written "
                 "to /dev/null (header and text formatted, one write per message).")
        self.out()
        self.out("| operation | level 0 | level 10 | messages / op | per message |")
        self.out("|---|---:|---:|---:|---:|")
        for op, label in (("log_stat", "stat"), ("log_pread_4k", "4 KiB pread")):
            lo, hi = self.bench(f"{op}/level0", t), self.bench(f"{op}/level10", t)
            if lo and hi:
                msgs = statistics.median(hi.values("messages") or [0])
                per = (hi.fig().med - lo.fig().med) / msgs if msgs else None
                self.out(f"| {label} | {fmt_time(lo.fig().med)} | {fmt_time(hi.fig().med)} | {msgs:g} | "
                         f"{fmt_time(per)} |")
            else:
                self.out(f"| {label} | {self.failure(op + '/level0', t)} | "
                         f"{self.failure(op + '/level10', t)} | n/a | n/a |")
        self.out()
        hi, lo, real = self.bench("log_stat/level10", t), self.bench("log_stat/level0", t), self.bench("stat/module")
        if hi and lo and real:
            extra = hi.fig().med - lo.fig().med
            self.out(f"On the cluster a stat through the module takes {fmt_time(real.fig().med)}; level 10 "
                     f"adds {fmt_time(extra)} to each, {extra / real.fig().med * 100:.0f}% more.")
            self.out()

    # -------------------------------------------------------------- goals
    def goal_summary(self):
        count = {s: sum(1 for g in self.goals if g[5] == s)
                 for s in ("met", "not met", "inconclusive", "load-dependent")}
        self.out(f"## Goals: {count['met']} met, {count['not met']} not met, {count['inconclusive']} "
                 f"inconclusive, {count['load-dependent']} load-dependent of {len(self.goals)}")
        self.out()
        self.out("A goal is *met* when the whole interval of its figure lies on the goal's side, *not met* "
                 "when the whole interval lies on the other side, and *inconclusive* when the interval "
                 "spans the goal. Intervals are confidence intervals of the median over the repetitions "
                 "(order statistics, at least 95% where the repetitions allow it). A module/FUSE goal "
                 "whose ratio moved with the machine's load within its run is *load-dependent*, not "
                 "judged (part 2).")
        self.out()
        self.out("| part | goal | measured [interval] | status |")
        self.out("|---|---|---:|---|")
        for section, what, target, higher, fig, status, kind in self.goals:
            sign = "≥" if higher else "≤"
            unit = {"x": "x", "ns": " ns", "count": ""}[kind]
            shown = with_interval(fig, kind) + ("x" if kind == "x" and fig and fig.ok else "")
            self.out(f"| {section} | {what}: {sign} {target:g}{unit} | {shown} | {status} |")
        self.out()

    # -------------------------------------------------------------- plots
    def gnuplot(self, name, script, data):
        os.makedirs(self.plots_dir, exist_ok=True)
        with tempfile.TemporaryDirectory() as tmp:
            files = []
            for i, rows in enumerate(data):
                path = os.path.join(tmp, f"{i}.dat")
                with open(path, "w") as f:
                    for row in rows:
                        f.write(" ".join(str(x) for x in row) + "\n")
                files.append(path)
            full = (f"set terminal pngcairo size 900,480 font 'sans,10' noenhanced\n"
                    f"set output '{os.path.join(self.plots_dir, name)}'\n" + script.format(*files))
            subprocess.run(["gnuplot"], input=full, text=True, check=True)

    def bar_plot(self, name, ylabel, bars, reference, log):
        """Bars of the medians with their intervals; the y axis logarithmic, or else a close range
        around the intervals and the reference line, so that differences of a few percent show."""
        values = [f.lo for _, f in bars] + [f.hi for _, f in bars] + [reference]
        low, high = min(values), max(values)
        pad = (high - low) * 0.15 or 0.05
        script = ("set style fill solid 0.7\nset boxwidth 0.6\nset grid ytics\n"
                  f"set ylabel '{ylabel}'\nset xtics rotate by -30\nset key off\n"
                  + ("set logscale y\n" if log else f"set yrange [{low - pad}:{high + pad}]\n")
                  + f"plot '{{0}}' using 0:2:xtic(1) with boxes lc rgb '#4477aa', "
                    f"'{{0}}' using 0:2:3:4 with yerrorbars lc rgb '#222222' pt 0, "
                    f"{reference} with lines lc rgb '#cc3311' dt 2\n")
        self.gnuplot(name, script, [[(op, f"{f.med:.4f}", f"{f.lo:.4f}", f"{f.hi:.4f}") for op, f in bars]])

    def line_plot(self, name, xlabel, ylabel, series, logy):
        series = [(title, pts) for title, pts in series if pts]
        script = (f"set logscale x\n{'set logscale y' if logy else 'set yrange [0:*]'}\nset grid\n"
                  f"set xlabel '{xlabel}'\nset ylabel '{ylabel}'\nset key top left\n"
                  "plot " + ", ".join(f"'{{{i}}}' using 1:2 with linespoints title '{title}'"
                                      for i, (title, _) in enumerate(series)) + "\n")
        self.gnuplot(name, script, [pts for _, pts in series])


def machine(contexts):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
    try:
        ceph = subprocess.run(["ceph", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        ceph = "unknown"
    mhz = next((c["mhz_per_cpu"] for _, c in contexts if "mhz_per_cpu" in c), None)
    if mhz:
        model += f" at {mhz} MHz"
    try:
        virt = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        vendor = re.search(r"Hypervisor vendor:\s*(\S.*)", virt)
        if vendor:
            model += f", a virtual machine ({vendor.group(1).strip()} hypervisor)"
    except OSError:
        pass
    return [
        f"- CPUs available (nproc): {len(os.sched_getaffinity(0))}, model: {model}",
        f"- Memory: {mem}; kernel {platform.release()}; {ceph.split('(')[0].strip()}",
        "- Clusters: two of tools/minicluster.sh on 127.0.0.1, one for the module and one for ceph-fuse, "
        "each with one monitor, one OSD with the in-memory store and one MDS (a ceph-fuse mount of the "
        "module's cluster serves only the shared-cluster comparisons); clients and daemons on the same "
        "machine",
        "- Load average when the benchmarks started: "
        + "; ".join(f"{what}: " + ", ".join(f"{x:.2f}" for x in ctx.get("load_avg", []))
                    for what, ctx in contexts)
        + " (the machine is shared; the load during every repetition is recorded, see below)",
    ]


# ------------------------------------------------------------------ runs
def agreement(previous, current, prev_meta, cur_meta):
    """The agreement table of two runs' figures: lines of markdown."""
    lines = ["## Two runs", ""]
    same = prev_meta.get("commit") == cur_meta.get("commit")
    changed = ""
    if not same:
        commits = [m.get("commit", "").split("+")[0] for m in (prev_meta, cur_meta)]
        try:
            root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            names = subprocess.run(["git", "-C", root, "diff", "--name-only", *commits, "--", ".",
                                    ":!docs"], capture_output=True, text=True, check=True).stdout.split()
            changed = f": between them {', '.join(names) if names else 'nothing'} changed"
        except (OSError, subprocess.CalledProcessError):
            changed = ""
    lines.append(f"The run before this one ([run 1](benchmarks/run-1/report.md), started "
                 f"{prev_meta.get('date', '?')}, commit {prev_meta.get('commit', '?')}) against this run "
                 f"([run 2](benchmarks/run-2/report.md), started {cur_meta.get('date', '?')}, commit "
                 f"{cur_meta.get('commit', '?')}){'' if same else ' (different commits' + changed + ')'}. Two figures "
                 f"agree when their intervals overlap; *within* tells whether each run's median lies "
                 f"inside the other run's interval. Beside each figure, where the run recorded it: the "
                 f"median busy CPUs of its repetitions; intervals describe one run's repetitions, so "
                 f"two runs at different loads (or on different machine instances) may disagree "
                 f"where the figure depends on the load.")
    lines.append("")
    lines.append("| figure | run 1 [interval] | run 2 [interval] | agree | within |")
    lines.append("|---|---:|---:|---|---|")
    agree = total = 0
    disagreeing = []
    for fid, cur in current.items():
        prev = previous.get(fid)
        if prev is None:
            continue
        total += 1
        f = FORMATS[cur["kind"]]
        overlap = max(prev["low"], cur["low"]) <= min(prev["high"], cur["high"])
        within = (prev["low"] <= cur["median"] <= prev["high"]) and (cur["low"] <= prev["median"] <= cur["high"])
        agree += overlap
        if not overlap:
            loads = ""
            if "busy_cpus" in prev and "busy_cpus" in cur:
                loads = f" (at {prev['busy_cpus']:.1f} and {cur['busy_cpus']:.1f} busy CPUs)"
            disagreeing.append(cur["label"] + loads)

        def show(x):
            busy = f", {x['busy_cpus']:.1f} busy" if "busy_cpus" in x else ""
            return f"{f(x['median'])} [{f(x['low'])}, {f(x['high'])}]{busy}"

        lines.append(f"| {cur['label']} | {show(prev)} | {show(cur)} | {'yes' if overlap else '**no**'} | "
                     f"{'yes' if within else 'no'} |")
    lines.append("")
    lines.insert(4, f"**{agree} of {total} figures agree.**" + (
        " Those that do not: " + "; ".join(disagreeing) + "." if disagreeing else ""))
    lines.insert(5, "")
    return lines


def included(docs_dir, name):
    """The text of a fragment of docs/benchmarks/ that the report includes, without its title."""
    path = os.path.join(docs_dir, "benchmarks", name)
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return re.sub(r"^#.*\n", "", f.read(), count=1).strip()


def fragments(docs_dir):
    """Links to the fragments other measurements keep in docs/benchmarks/."""
    found = [name for name in FRAGMENTS if os.path.exists(os.path.join(docs_dir, "benchmarks", name))]
    if not found:
        return []
    lines = ["## Other measurements", ""]
    for name in found:
        title = name
        with open(os.path.join(docs_dir, "benchmarks", name)) as f:
            for line in f:
                if line.startswith("#"):
                    title = line.lstrip("#").strip()
                    break
        lines.append(f"- [{title}](benchmarks/{name})")
    lines.append("")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True, help="the run's directory (JSON and text output)")
    ap.add_argument("--previous", help="the directory of the run before it")
    ap.add_argument("--out", required=True, help="docs/benchmarks.md")
    args = ap.parse_args()

    run = args.run
    # What run.sh noted about the run: the ceph-fuse mount, the settings, the commit measured.
    noted = {"fuse_note": "", "settings": "", "commit": "unknown"}
    if os.path.exists(os.path.join(run, "run.json")):
        with open(os.path.join(run, "run.json")) as f:
            noted.update(json.load(f))
    args.fuse_note, args.settings, args.commit = noted["fuse_note"], noted["settings"], noted["commit"]
    cluster, ccontext = load([os.path.join(run, "cluster.json"), os.path.join(run, "connect.json")])
    cluster["_context"] = ccontext
    cost, cost_context = load([os.path.join(run, "cost.json")])
    docs_dir = os.path.dirname(os.path.abspath(args.out))
    profile = included(docs_dir, "own-cost-profile.md")
    findings = included(docs_dir, "causes.md")

    def body(plots_rel):
        r = Report(cluster, cost, args.fuse_note, run)
        r.plots_rel = plots_rel
        r.module_vs_raw()
        r.module_vs_fuse()
        r.causes(findings)
        r.own_cost(profile)
        r.growth()
        r.logging()
        lines = r.lines
        r.lines = []
        r.goal_summary()
        return r.lines + lines, r.figures

    meta = {"date": ccontext.get("date", "at an unknown time"), "commit": args.commit,
            "settings": args.settings}
    head = [
        f"Run of `bench/run.sh` on this machine (cluster benchmarks started {meta['date']}, commit "
        f"{args.commit}). Every comparison ran side by side in one process run, the benchmarks "
        "interleaved at random over the repetitions; every figure is the median over the repetitions "
        "with its confidence interval in brackets.",
        "",
        "## Machine",
        "",
        *machine([("cost_bench", cost_context), ("cluster_bench", ccontext)]),
    ]
    if args.settings:
        head.append(f"- Settings: {args.settings}")
    head.append("")

    run_lines, figures = body(".")
    with open(os.path.join(run, "report.md"), "w") as f:
        f.write("\n".join(["# Benchmarks: one run", ""] + head + run_lines).rstrip() + "\n")
    with open(os.path.join(run, "figures.json"), "w") as f:
        json.dump({"meta": meta, "figures": figures}, f, indent=1)

    rel = os.path.relpath(run, docs_dir)
    doc_lines, _ = body(rel)
    runs = []
    if args.previous and os.path.exists(os.path.join(args.previous, "figures.json")):
        with open(os.path.join(args.previous, "figures.json")) as f:
            prev = json.load(f)
        runs = agreement(prev["figures"], figures, prev["meta"], meta)
    intro = ["# Benchmarks", "",
             f"Written by `bench/run.sh`. This is the report of its latest run; the raw output and the "
             f"report of that run and of the run before it are in `{os.path.dirname(rel)}/` "
             f"(`run-2/`, `run-1/`).", ""]
    with open(args.out, "w") as f:
        f.write("\n".join(intro + head + runs + doc_lines + fragments(docs_dir)).rstrip() + "\n")


if __name__ == "__main__":
    main()
