#!/usr/bin/python3
"""A thrashed soak: a share mounted through velto-fuse on a cluster of 3
monitors, 3 bluestore OSDs (pools of 2), 2 MDS and a manager; writers through
the mount while a thrasher kills and restarts a random OSD, the active MDS or
a monitor (or evicts every client) every MIN-MAX seconds; at the end every
file a writer was told is stored is read back through a libcephfs client of
its own and compared by sha256.

  soak.py --bridge VELTO_FUSE --modules-dir DIR [--minutes M] [--writers N]
          [--faults osd,mds,mon,evict] [--interval MIN-MAX] [--async-io MODE]
          [--bridge-options OPTIONS] [--work DIR] [--keep]

A writer writes a file of random size (1 byte to 1 MiB) under a temporary
name, fsyncs and closes it, renames it into place and only then records it
in its manifest; it reads back an earlier file now and then, and keeps at
most 32 files (a removal leaves the manifest only once it succeeded).  One
more worker churns directories (mkdir, rename, rmdir).  Every failed call
is counted by its errno.  One line per fault action and per minute (the
bridge's RSS and the load average); at the end the table: fault, count;
operations, errors by errno, worst stall, bytes verified, bytes lost, the
RSS per minute and its spread over the last five minutes (docs/faults.md,
"Memory").  Exit status 1 when a byte
was lost or a read-back differed, 0 otherwise: errors during faults are
reported, not judged.
"""
import argparse
import errno
import hashlib
import json
import multiprocessing
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MINICLUSTER = os.path.join(HERE, "..", "..", "tools", "minicluster.sh")
KEEP_FILES = 32


def log(start, text):
    print("%7.1fs %s" % (time.monotonic() - start, text), flush=True)


def content(seed, size):
    return random.Random(seed).randbytes(size)


class Stats:
    def __init__(self, path=None):
        self.path = path
        self.saved = 0.0
        self.busy_since = None
        self.operations = 0
        self.errors = {}
        self.worst = 0.0
        self.bytes_written = 0
        self.mismatches = 0
        self.first = []

    def save(self, force=False):
        """The figures so far, in the worker's file: a worker that hangs in
        a call still counts, its stall as long as it lasted."""
        if self.path is None or (not force and time.time() - self.saved < 2):
            return
        self.saved = time.time()
        figures = {k: v for k, v in self.__dict__.items() if k not in ("path", "saved")}
        with open(self.path + ".tmp", "w") as f:
            json.dump(figures, f)
        os.replace(self.path + ".tmp", self.path)

    def timed(self, call, *args):
        """One operation: its result (True for a call that answers None),
        or None after counting its errno."""
        self.save()
        begin = time.monotonic()
        self.busy_since = time.time()
        self.operations += 1
        try:
            result = call(*args)
            return True if result is None else result
        except OSError as e:
            name = errno.errorcode.get(e.errno, str(e.errno))
            self.errors[name] = self.errors.get(name, 0) + 1
            if len(self.first) < 5:
                self.first.append("%s %s %s" % (time.strftime("%H:%M:%S"), call.__name__, name))
            return None
        finally:
            self.worst = max(self.worst, time.monotonic() - begin)
            self.busy_since = None


def write_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        done = 0
        while done < len(data):
            done += os.write(fd, view[done:done + (1 << 20)])
        os.fsync(fd)
    finally:
        os.close(fd)
    return True


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def writer(number, top, manifest_path, stop_at, rate, stats_path):
    """rate: the bytes per second this writer keeps to at most, so that the
    MDS purges what is removed before the small OSDs fill."""
    stats = Stats(stats_path)
    begin = time.time()
    rng = random.Random(number)
    mine = os.path.join(top, "w%d" % number)
    stats.timed(os.makedirs, mine, 0o755, True)
    files = []
    count = 0
    with open(manifest_path, "a", buffering=1) as manifest:
        while time.time() < stop_at:
            count += 1
            name = "f%d" % count
            seed = number * 1000003 + count
            size = rng.randint(1, 1 << 20)
            data = content(seed, size)
            tmp = os.path.join(mine, ".tmp.%d" % count)
            if stats.timed(write_file, tmp, data) is None:
                continue
            if stats.timed(os.rename, tmp, os.path.join(mine, name)) is None:
                continue
            stats.bytes_written += size
            ahead = begin + stats.bytes_written / rate - time.time()
            if ahead > 0:
                time.sleep(min(ahead, max(0, stop_at - time.time())))
            manifest.write("+ w%d/%s %d %s\n" % (number, name, size, hashlib.sha256(data).hexdigest()))
            files.append((name, seed, size))
            if rng.random() < 0.3:
                old_name, old_seed, old_size = rng.choice(files)
                got = stats.timed(read_file, os.path.join(mine, old_name))
                if got is not None and got != content(old_seed, old_size):
                    stats.mismatches += 1
            if len(files) > KEEP_FILES:
                old = files.pop(0)
                if stats.timed(os.unlink, os.path.join(mine, old[0])) is not None:
                    manifest.write("- w%d/%s\n" % (number, old[0]))
    stats.save(True)


def churner(top, stop_at, stats_path):
    stats = Stats(stats_path)
    base = os.path.join(top, "churn")
    stats.timed(os.makedirs, base, 0o755, True)
    n = 0
    while time.time() < stop_at:
        n += 1
        a, b = os.path.join(base, "d%d" % n), os.path.join(base, "e%d" % n)
        if stats.timed(os.mkdir, a) is None:
            continue
        for i in range(5):
            stats.timed(write_file, os.path.join(a, "x%d" % i), b"x" * i)
        stats.timed(os.rename, a, b)
        stats.timed(os.listdir, b)
        for i in range(5):
            stats.timed(os.unlink, os.path.join(b, "x%d" % i))
        stats.timed(os.rmdir, b)
    stats.save(True)


def minicluster(*args, check=True):
    return subprocess.run([MINICLUSTER, *args], check=check, capture_output=True, text=True)


def ceph(cluster, *args):
    return subprocess.run(["timeout", "60", "ceph", "-c", cluster + "/ceph.conf", *args],
                          capture_output=True, text=True)


def evict_all(cluster):
    mds = minicluster("active-mds", cluster).stdout.strip()
    listed = ceph(cluster, "tell", mds, "client", "ls", "--format", "json")
    ids = [c["id"] for c in json.loads(listed.stdout or "[]")]
    for i in ids:
        ceph(cluster, "tell", mds, "client", "evict", "id=%d" % i)
    return "%s evicted %d clients" % (mds, len(ids))


def thrash(args, cluster, start, stop_at, counts):
    rng = random.Random(args.seed)
    low, high = args.interval
    faults = args.faults
    while faults:
        pause = rng.uniform(low, high)
        if time.time() + pause > stop_at - 10:
            return
        time.sleep(pause)
        fault = rng.choice(faults)
        begin = time.monotonic()
        try:
            what = fault_action(fault, cluster, rng)
        except (subprocess.SubprocessError, OSError, ValueError) as e:
            what = "failed: %s" % e
        counts[fault] = counts.get(fault, 0) + 1
        log(start, "fault %s: %s in %.1fs" % (fault, what, time.monotonic() - begin))


def fault_action(fault, cluster, rng):
    if fault == "evict":
        return evict_all(cluster)
    daemon = {"osd": lambda: "osd.%d" % rng.randrange(3),
              "mon": lambda: "mon.%s" % rng.choice("abc"),
              "mds": lambda: minicluster("active-mds", cluster).stdout.strip()}[fault]()
    minicluster("kill", cluster, daemon, check=False)
    time.sleep(rng.uniform(3, 10))
    done = minicluster("restart", cluster, daemon, "--timeout", "120", check=False)
    return "%s killed, restarted%s" % (daemon, "" if done.returncode == 0 else
                                       " (restart failed: %s)" % done.stderr.strip()[-300:])


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def verify(cluster, manifests):
    """Bytes verified and lost: each file still in a manifest, read through a
    libcephfs client of this script's own."""
    import cephfs
    expected = {}
    for path in manifests:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if parts[0] == "+":
                    expected[parts[1]] = (int(parts[2]), parts[3])
                elif parts[0] == "-":
                    expected.pop(parts[1], None)
    fs = cephfs.LibCephFS(conffile=cluster + "/client.conf", auth_id="velto")
    fs.mount()
    verified = lost = 0
    notes = []
    try:
        for name, (size, digest) in sorted(expected.items()):
            try:
                fd = fs.open("/soak/" + name, "r")
                data = b""
                while chunk := fs.read(fd, len(data), 1 << 20):
                    data += chunk
                fs.close(fd)
            except cephfs.Error as e:
                data = None
                notes.append("%s: %s" % (name, e))
            if data is not None and len(data) == size and hashlib.sha256(data).hexdigest() == digest:
                verified += size
            else:
                lost += size
                if data is not None:
                    notes.append("%s: %d bytes, not as written" % (name, len(data)))
    finally:
        fs.shutdown()
    return verified, lost, len(expected), notes


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bridge", required=True)
    p.add_argument("--modules-dir", required=True)
    p.add_argument("--minutes", type=float, default=3)
    p.add_argument("--writers", type=int, default=8)
    p.add_argument("--faults", default="osd,mds,mon")
    p.add_argument("--interval", default="20-60")
    p.add_argument("--async-io", default="inline")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rate", type=float, default=2.0, help="MB/s of all writers together")
    p.add_argument("--bridge-options", default="",
                   help="more options for the bridge, e.g. '--malloc-arenas 0'")
    p.add_argument("--work")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    # --faults '': no thrasher (a soak of the workload alone).
    args.faults = [f for f in args.faults.split(",") if f]
    args.interval = tuple(float(x) for x in args.interval.split("-"))

    # A soak ended early (ctest's time-out, an admin) still stops its
    # bridge, its mount and its cluster.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = args.work or tempfile.mkdtemp(prefix="velto-soak.")
    os.makedirs(work, exist_ok=True)
    cluster = os.path.join(work, "cluster")
    mnt = os.path.join(work, "mnt")
    start = time.monotonic()
    bridge = None
    status = 1
    try:
        log(start, "starting the cluster in " + cluster)
        minicluster("start", cluster, "--mons", "3", "--osds", "3", "--mds", "2",
                    "--pool-size", "2", "--mgr", "--bluestore", "--timeout", "300")
        conf = minicluster("share-config", cluster, args.modules_dir).stdout
        conf += "ceph:async io = %s\n" % args.async_io
        with open(os.path.join(work, "share.conf"), "w") as f:
            f.write(conf)
        os.makedirs(mnt, exist_ok=True)
        bridge = subprocess.Popen([args.bridge, "-f", "-c", os.path.join(work, "share.conf"),
                                   "-s", "data", *shlex.split(args.bridge_options), mnt],
                                  stdout=open(os.path.join(work, "bridge.log"), "w"),
                                  stderr=subprocess.STDOUT)
        for _ in range(300):
            if os.path.ismount(mnt):
                break
            time.sleep(0.1)
        if not os.path.ismount(mnt):
            raise RuntimeError("the bridge did not mount")
        top = os.path.join(mnt, "soak")
        os.makedirs(top, exist_ok=True)
        log(start, "bridge %d mounted on %s (async io %s%s), %d writers for %g minutes, faults %s"
            % (bridge.pid, mnt, args.async_io,
               ", options " + args.bridge_options if args.bridge_options else "",
               args.writers, args.minutes, ",".join(args.faults) or "none"))

        stop_at = time.time() + args.minutes * 60
        manifests = [os.path.join(work, "manifest.%d" % i) for i in range(args.writers)]
        stats_files = [os.path.join(work, "stats.%d" % i) for i in range(args.writers + 1)]
        workers = [multiprocessing.Process(target=writer, args=(i, top, manifests[i], stop_at,
                                                                   args.rate * 1e6 / args.writers,
                                                                   stats_files[i]))
                   for i in range(args.writers)]
        workers.append(multiprocessing.Process(target=churner, args=(top, stop_at, stats_files[-1])))
        for w in workers:
            w.start()
        counts = {}
        thrasher = multiprocessing.Manager().dict()
        t = multiprocessing.Process(target=thrash, args=(args, cluster, start, stop_at, thrasher))
        t.start()
        rss = []
        while time.time() < stop_at:
            time.sleep(min(60, max(1, stop_at - time.time())))
            rss.append(rss_kib(bridge.pid))
            log(start, "bridge RSS %d MiB, load average %.2f %.2f %.2f"
                % ((rss[-1] // 1024,) + os.getloadavg()))
        # A worker still in a call a minute after the end has hung: it is
        # counted with what it saved, its stall up to now.
        for w in workers:
            w.join(max(1, stop_at + 60 - time.time()))
        t.join()
        counts = dict(thrasher)
        hung = [w for w in workers if w.is_alive()]
        results = []
        for path in stats_files:
            try:
                with open(path) as f:
                    r = json.load(f)
            except (OSError, ValueError):
                continue
            if r.get("busy_since"):
                r["worst"] = max(r["worst"], time.time() - r["busy_since"])
            results.append(r)

        total = Stats()
        for r in results:
            total.operations += r["operations"]
            total.worst = max(total.worst, r["worst"])
            total.bytes_written += r["bytes_written"]
            total.mismatches += r["mismatches"]
            for k, v in r["errors"].items():
                total.errors[k] = total.errors.get(k, 0) + v
        if hung:
            log(start, "%d workers hung in a call; the bridge is killed" % len(hung))
            bridge.kill()
        else:
            bridge.send_signal(signal.SIGTERM)
        try:
            bridge.wait(60)
        except subprocess.TimeoutExpired:
            bridge.kill()
            bridge.wait()
        bridge = None
        subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)
        for w in hung:
            w.kill()
            w.join(10)
        verified, lost, files, notes = verify(cluster, manifests)

        print("\n| fault | count |\n|---|---|")
        for fault in args.faults:
            print("| %s | %d |" % (fault, counts.get(fault, 0)))
        print("\n| figure | value |\n|---|---|")
        print("| async io | %s |" % args.async_io)
        print("| minutes | %g |" % args.minutes)
        print("| operations | %d |" % total.operations)
        print("| errors by errno | %s |" % (", ".join("%s %d" % kv for kv in sorted(total.errors.items()))
                                         or "none"))
        print("| worst stall | %.1f s |" % total.worst)
        print("| bytes written (fsynced) | %d |" % total.bytes_written)
        print("| files read back | %d |" % files)
        print("| bytes verified | %d |" % verified)
        print("| bytes lost | %d |" % lost)
        print("| read-back mismatches during the run | %d |" % total.mismatches)
        print("| workers hung at the end | %d |" % len(hung))
        print("| bridge RSS per minute (MiB) | %s |" % " ".join(str(r // 1024) for r in rss))
        # Flat after warm-up: the spread of the last five samples.
        last = [r // 1024 for r in rss[-5:]]
        print("| bridge RSS spread, last %d minutes | %d MiB (%d to %d) |"
              % (len(last), max(last) - min(last), min(last), max(last)) if last else
              "| bridge RSS spread | no sample |")
        for r in results:
            for n in r["first"]:
                print("error: " + n)
        for n in notes[:10]:
            print("lost: " + n)
        status = 1 if lost or total.mismatches or hung else 0
    finally:
        if bridge is not None:
            bridge.kill()
            bridge.wait()
        subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)
        minicluster("stop", cluster, check=False)
        # Never through a mount that is still there.
        if not args.keep and status == 0 and not os.path.ismount(mnt):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept " + work)
    return status


if __name__ == "__main__":
    sys.exit(main())
