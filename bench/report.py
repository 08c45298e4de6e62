#!/usr/bin/python3
"""Writes docs/benchmarks.md and its plots from the JSON output of
cluster_bench and cost_bench (see bench/run.sh).

Every figure is the median of the repetitions of one process run; ratios
are taken between benchmarks of that same run.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import tempfile

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SUFFIX = re.compile(r"/(real_time|manual_time|iterations:\d+|repeats:\d+|min_time:[0-9.]+)")


def key_of(run_name):
    return SUFFIX.sub("", run_name)


def load(paths):
    """{key: {"ns": median real time, "cv": spread, counters..., "error": text}}"""
    runs, medians, cvs, errors, context = {}, {}, {}, {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for name, value in data.get("context", {}).items():
            context.setdefault(name, value)
        for b in data["benchmarks"]:
            key = key_of(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                errors[key] = b.get("error_message", "failed")
                continue
            scale = UNIT_NS[b.get("time_unit", "ns")]
            if b.get("run_type") == "aggregate":
                if b["aggregate_name"] == "median":
                    medians[key] = (b["real_time"] * scale, b)
                elif b["aggregate_name"] == "cv":
                    cvs[key] = b
            else:
                runs.setdefault(key, []).append((b["real_time"] * scale, b))
    result = {}
    for key in set(runs) | set(medians) | set(errors):
        if key in medians:
            ns, b = medians[key]
        elif key in runs:
            ns = sum(r[0] for r in runs[key]) / len(runs[key])
            b = runs[key][-1][1]
        else:
            result[key] = {"error": errors[key]}
            continue
        cv = cvs.get(key, {})
        entry = {"ns": ns, "cv": cv.get("real_time"), "ratio_cv": cv.get("ratio")}
        for name in ("allocs", "allocs_plain_ctx", "messages", "ratio", "module_ns", "other_ns",
                     "above_ns", "direct_ns"):
            if name in b:
                entry[name] = b[name]
        result[key] = entry
    return result, context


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
    if r < 2:
        return f"{r:.4f}"
    return f"{r:.3f}" if r < 10 else f"{r:.1f}"


def spread(e):
    return f" (±{e['cv'] * 100:.0f}%)" if e and e.get("cv") is not None else ""


class Report:
    def __init__(self, cluster, cost, fuse_note, plots_dir, plots_rel):
        self.c = cluster
        self.cost = cost
        self.fuse_note = fuse_note
        self.plots_dir = plots_dir
        self.plots_rel = plots_rel
        self.lines = []
        self.goals = []
        self.compared = cluster.get("_context", {}).get("compared_listing", "10000")

    def out(self, text=""):
        self.lines.append(text)

    def get(self, key):
        e = self.c.get(key)
        return e if e and "ns" in e else None

    def cell(self, key, table=None):
        e = (table or self.c).get(key)
        if e is None:
            return "not run"
        if "error" in e:
            return f"failed: {e['error']}"
        return fmt_time(e["ns"]) + spread(e)

    def goal(self, section, what, value, target, higher=True, unit="x"):
        if value is None:
            status = "not measured"
        else:
            ok = value >= target if higher else value <= target
            status = "met" if ok else "not met"
        self.goals.append((section, what, target, higher, value, status, unit))
        return status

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

    def module_vs_raw(self):
        self.out("## 1. The module against raw libcephfs (same mount, same cluster)")
        self.out()
        self.out("`raw` makes the libcephfs calls that the module's slot makes, on the module's own mount "
                 "(the connection's handle data): the same client, caches and files. The two run in "
                 "alternating rounds of the same number of operations (about 1 ms of module operations "
                 "per round; the side that goes first changes every round) for at least 2 s per "
                 "repetition, so that both meet the same state of client and cluster. Ratio = module ops/s ÷ raw ops/s, "
                 "the median over the rounds of raw time ÷ module time (then the median over the "
                 "repetitions); the times are the mean per operation. Goal: ≥ 0.99.")
        self.out()
        self.out("| operation | module | raw | module / raw | spread of the ratio | goal ≥ 0.99 |")
        self.out("|---|---:|---:|---:|---:|---|")
        bars = []
        for op, label in self.OPS:
            if op == "readdir":
                label = f"readdir of {int(self.compared):,} entries"
            key = self.side(op, "alternating")
            e = self.c.get(key)
            if e and "ratio" in e:
                ratio = e["ratio"]
                m, r = fmt_time(e["module_ns"]), fmt_time(e["other_ns"])
            else:
                ratio = None
                m = r = self.cell(key)
            status = self.goal("1", label, ratio, 0.99)
            rcv = e.get("ratio_cv") if e else None
            self.out(f"| {label} | {m} | {r} | {fmt_ratio(ratio)} | "
                     f"{'n/a' if rcv is None else f'±{rcv * 100:.1f}%'} | {status} |")
            if ratio is not None:
                bars.append((op, ratio))
        self.out()
        self.out("The spread is the coefficient of variation of the ratio over the repetitions.")
        self.out()
        if bars:
            self.bar_plot("module_vs_raw.png", "module ops/s ÷ raw libcephfs ops/s", bars,
                          reference=0.99, log=False)
            self.out(f"![module / raw]({self.plots_rel}/module_vs_raw.png)")
            self.out()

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
        self.out("`posix` does the same operation with POSIX calls in a directory of a ceph-fuse mount of "
                 "the same cluster, in a tree of its own (so that the two clients do not recall each "
                 "other's capabilities). Module and FUSE run in alternating rounds as in part 1; "
                 "speed-up = module ops/s ÷ FUSE ops/s, the median over the rounds. *raw / FUSE* is "
                 "taken from the separate benchmarks of each side, as a check.")
        self.out()
        self.out("| operation | module | ceph-fuse | module / FUSE | raw / FUSE | goal |")
        self.out("|---|---:|---:|---:|---:|---|")
        rows = list(self.OPS)
        rows.insert(8, ("read_1m_cold", "1 MiB sequential read, FUSE page cache dropped"))
        bars = []
        losses = []
        for op, label in rows:
            if op == "readdir":
                label = f"readdir of {int(self.compared):,} entries"
            if op == "read_1m":
                label = "1 MiB sequential read, warm FUSE page cache (re-read)"
            base = "read_1m" if op == "read_1m_cold" else op
            key = self.side(op, "alternating_posix")
            e = self.c.get(key)
            if e and "ratio" in e:
                speedup = e["ratio"]
                m, p = fmt_time(e["module_ns"]), fmt_time(e["other_ns"])
            else:
                speedup = None
                m = p = self.cell(key)
            r, sep_p = self.get(self.side(base, "raw")), self.get(self.side(op, "posix"))
            raw_speedup = sep_p["ns"] / r["ns"] if r and sep_p else None
            target = self.FUSE_GOALS.get(op)
            if target is not None:
                status = f"≥ {target}x: {self.goal('2', label, speedup, target)}"
            elif op == "read_1m":
                status = "reported"
            else:
                status = "none"
            self.out(f"| {label} | {m} | {p} | {fmt_ratio(speedup)} | {fmt_ratio(raw_speedup)} | {status} |")
            if speedup is not None:
                bars.append((op, speedup))
                if speedup < 1:
                    losses.append((op, f"{label} ({fmt_ratio(speedup)}x)"))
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
            self.out(f"![module / FUSE]({self.plots_rel}/module_vs_fuse.png)")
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

    def own_cost(self):
        t = self.cost
        self.out("## 3. The module's own cost")
        self.out()
        self.out("Each slot runs against the recording libcephfs double with recording off (a libcephfs "
                 "that does next to nothing), logging at level 0, next to direct calls of the same "
                 "libcephfs functions on the double, in alternating rounds of 1,000 operations per side. "
                 "*Above direct* is the median over the rounds of the module's extra time per operation: "
                 "the host's record handling, the level tests of its trace lines, the stat conversion, "
                 "the result rule (for the ACL read also the host's module chain, the attribute "
                 "conversion and the result's allocation). Allocations are counted by replacing malloc, "
                 "calloc and realloc (operator new and talloc allocate through them). Goals: ≤ 20 ns "
                 "above direct; 0 allocations for stat, fstat, pread, pwrite and an ACL read of ≤ 20 "
                 "entries (counted at 3, 5, 10 and 20 entries, the result made on a talloc pool as on a "
                 "host's per-request frame).")
        self.out()
        self.out("| operation | module | direct | above direct | goal ≤ 20 ns | allocations / op | goal 0 |")
        self.out("|---|---:|---:|---:|---|---:|---|")
        for op, label, alloc_goal in self.COST:
            e = t.get(f"{op}/alternating")
            if e and "above_ns" in e:
                above = e["above_ns"]
                m, d = fmt_time(e["module_ns"]), fmt_time(e["direct_ns"])
            else:
                above = None
                m = d = self.cell(f"{op}/alternating", t)
            status = self.goal("3", f"{label}: ns above direct", above, 20, higher=False, unit=" ns")
            keys = [f"{op}/module"]
            if op == "acl_read":
                keys += [f"acl_read/module/{n}" for n in self.SMALL_ACLS]
            counts = [t[k].get("allocs") for k in keys if k in t and "ns" in t[k]]
            allocs = max(counts) if len(counts) == len(keys) else None
            if alloc_goal:
                what = "ACL read of 3 to 20 entries" if op == "acl_read" else label
                astatus = self.goal("3", f"{what}: allocations", allocs, 0, higher=False, unit="")
            else:
                astatus = "none"
            self.out(f"| {label} | {m} | {d} | {'n/a' if above is None else f'{above:.1f} ns'} "
                     f"| {status} | {'n/a' if allocs is None else f'{allocs:g}'} | {astatus} |")
        self.out()
        plain = [t.get(f"acl_read/module/{n}", {}).get("allocs_plain_ctx") for n in self.SMALL_ACLS]
        if all(p is not None for p in plain):
            self.out(f"The ACL read's result is two talloc objects (the ACL and its entry array), the "
                     f"caller's; given a plain talloc context instead of a pool they are {max(plain):g} "
                     f"heap allocations.")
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
                 "| raw per entry | module / raw (alternating) |")
        self.out("|---:|---:|---:|---:|---:|---:|")
        sizes = sorted({int(k.split("/")[2]) for k in self.c
                        if k.startswith("readdir/module/") and self.get(k)})
        pts = []
        previous = None
        for n in sizes:
            m, r = self.get(f"readdir/module/{n}"), self.get(f"readdir/raw/{n}")
            alt = self.c.get(f"readdir/alternating/{n}") or {}
            per_m = m["ns"] / n if m else None
            per_r = r["ns"] / n if r else None
            added = ((m["ns"] - previous[1]) / (n - previous[0])) if m and previous else None
            self.out(f"| {n:,} | {fmt_time(m['ns'] if m else None)} | {fmt_time(per_m)} | "
                     f"{fmt_time(added)} | {fmt_time(per_r)} | {fmt_ratio(alt.get('ratio'))} |")
            pts.append((n, per_m, per_r))
            if m:
                previous = (n, m["ns"])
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
            self.out(f"![readdir per entry]({self.plots_rel}/readdir_growth.png)")
            self.out()

        self.out("### Connections")
        self.out()
        first, later = self.get("connect/first"), self.get("connect/later")
        self.out("A connection through the host's connect (records, module chain, the module's connect). "
                 "The first one of a process creates, configures and mounts the libcephfs client; later "
                 "ones count up and reuse the mount.")
        self.out()
        self.out("| connection | time per connect |")
        self.out("|---|---:|")
        self.out(f"| first (mounts; mean of the mounting connects) | {self.cell('connect/first')} |")
        self.out(f"| 2nd to 1,000th (mean) | {self.cell('connect/later')} |")
        self.out()
        if first and later:
            self.out(f"The first connection costs {first['ns'] / later['ns']:,.0f} times a later one.")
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
                m, d = t.get(f"acl_{what}/module/{n}"), t.get(f"acl_{what}/direct/{n}")
                if m and d and "ns" in m and "ns" in d:
                    above = m["ns"] - d["ns"]
                    vals += [fmt_time(m["ns"]), fmt_time(above), fmt_time(above / n)]
                    pts.append((n, above))
                else:
                    vals += ["n/a"] * 3
            self.out(f"| {n:,} | " + " | ".join(vals) + " |")
        self.out()
        if read_pts or write_pts:
            self.line_plot("acl_growth.png", "ACL entries", "ns above the direct attribute call",
                           [("read", read_pts), ("write", write_pts)], logy=True)
            self.out(f"![ACL conversion]({self.plots_rel}/acl_growth.png)")
            self.out()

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
            lo, hi = t.get(f"{op}/level0"), t.get(f"{op}/level10")
            if lo and hi and "ns" in lo and "ns" in hi:
                msgs = hi.get("messages", 0)
                per = (hi["ns"] - lo["ns"]) / msgs if msgs else None
                self.out(f"| {label} | {fmt_time(lo['ns'])} | {fmt_time(hi['ns'])} | {msgs:g} | {fmt_time(per)} |")
            else:
                self.out(f"| {label} | {self.cell(op + '/level0', t)} | {self.cell(op + '/level10', t)} | n/a | n/a |")
        self.out()
        hi, real = t.get("log_stat/level10"), self.get("stat/module")
        lo = t.get("log_stat/level0")
        if hi and lo and real and "ns" in hi and "ns" in lo:
            extra = hi["ns"] - lo["ns"]
            self.out(f"On the cluster a stat through the module takes {fmt_time(real['ns'])}; level 10 adds "
                     f"{fmt_time(extra)} to each, {extra / real['ns'] * 100:.0f}% more.")
            self.out()

    # -------------------------------------------------------------- goals
    def goal_summary(self):
        met = sum(1 for g in self.goals if g[5] == "met")
        self.out(f"## Goals: {met} of {len(self.goals)} met")
        self.out()
        self.out("| part | goal | measured | status |")
        self.out("|---|---|---:|---|")
        for section, what, target, higher, value, status, unit in self.goals:
            sign = "≥" if higher else "≤"
            shown = "n/a" if value is None else (f"{value:.3g}{unit}" if unit != "x" else f"{fmt_ratio(value)}x")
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
        """Bars of bars' values; the y axis logarithmic, or else a close range around the values
        and the reference line, so that differences of a few percent show."""
        values = [v for _, v in bars] + [reference]
        low, high = min(values), max(values)
        pad = (high - low) * 0.15 or 0.05
        script = ("set style fill solid 0.7\nset boxwidth 0.6\nset grid ytics\n"
                  f"set ylabel '{ylabel}'\nset xtics rotate by -30\nset key off\n"
                  + ("set logscale y\n" if log else f"set yrange [{low - pad}:{high + pad}]\n")
                  + f"plot '{{0}}' using 0:2:xtic(1) with boxes lc rgb '#4477aa', "
                    f"{reference} with lines lc rgb '#cc3311' dt 2\n")
        self.gnuplot(name, script, [[(op, f"{v:.4f}") for op, v in bars]])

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
        "- Cluster: tools/minicluster.sh on 127.0.0.1: one monitor, one OSD with the in-memory store, "
        "one MDS; client and daemons on the same machine",
        "- Load average when the benchmarks started: "
        + "; ".join(f"{what}: " + ", ".join(f"{x:.2f}" for x in ctx.get("load_avg", []))
                    for what, ctx in contexts)
        + " (the machine is shared; other work may have run during the measurements)",
    ]


def network_section(plots, plots_rel):
    """A link to the report of bench/network.sh, when it has been written."""
    if not os.path.exists(os.path.join(plots, "network.md")):
        return []
    return [
        "## On a networked cluster",
        "",
        "Host processes in network namespaces of their own, behind links with 0 and 1 ms of "
        "one-way delay, against two active MDS ranks and three OSDs: how the module and "
        "ceph-fuse scale from 1 to 8 hosts, and asynchronous requests against inline "
        f"completion, in [{plots_rel}/network.md]({plots_rel}/network.md) (written by "
        "`bench/network.sh`).",
        "",
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cluster", nargs="+", required=True)
    ap.add_argument("--cost", required=True)
    ap.add_argument("--fuse-note", default="")
    ap.add_argument("--settings", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--plots", required=True)
    args = ap.parse_args()

    cluster, ccontext = load(args.cluster)
    cluster["_context"] = ccontext
    cost, cost_context = load([args.cost])
    plots_rel = os.path.relpath(args.plots, os.path.dirname(os.path.abspath(args.out)))
    r = Report(cluster, cost, args.fuse_note, args.plots, plots_rel)
    r.module_vs_raw()
    r.module_vs_fuse()
    r.own_cost()
    r.growth()
    r.logging()
    body = r.lines + network_section(args.plots, plots_rel)
    r.lines = []
    r.goal_summary()
    summary = r.lines

    head = [
        "# Benchmarks",
        "",
        "Written by `bench/run.sh` from one run on this machine "
        f"(cluster benchmarks started {ccontext.get('date', 'at an unknown time')}). "
        "Every comparison ran side by side in one process run, the benchmarks interleaved at random "
        "over the repetitions; figures are medians. The raw output of that run (JSON and text) is in "
        f"`{plots_rel}/`.",
        "",
        "## Machine",
        "",
        *machine([("cost_bench", cost_context), ("cluster_bench", ccontext)]),
    ]
    if args.settings:
        head.append(f"- Settings: {args.settings}")
    head.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(head + summary + body).rstrip() + "\n")


if __name__ == "__main__":
    main()
