"""The sections of bench/run.py for the shapes that sharing takes: trees of
many files, one folder of a large share, many clients at once and idle
connections. Each puts qbxshare side by side with the programs people use for
the same work (peers.py), alternating them round by round; a client that
fails or brings a copy that is not whole counts as a failed round, never as
a failed run."""

import concurrent.futures
import hashlib
import os
import selectors
import shutil
import socket
import time
from pathlib import Path

import peers
from benchkit import MiB, Proc, Report, med, same_file, section, start_listener

KiB = 1 << 10

TARGET_SMALL_OF_WGET = 1.0    # 10,000 files of 4 KiB: qbxshare's rate over wget's from nginx
TARGET_SMALL_OF_RSYNC = 0.5   # ... over an rsync daemon's
TARGET_MIB_OF_WGET = 1.0      # 1,000 files of 1 MiB
TARGET_MIB_OF_RSYNC = 0.7
TARGET_FOLDER_SLOWER = 1.5    # one folder of a large share against the same folder alone
TARGET_SPREAD = 0.5           # the slowest of N clients against the fastest
TARGET_AGGREGATE = 0.9        # N clients in all against one client alone
TARGET_IDLE_KIB = 64          # server memory per idle connection
PER_ADDRESS = 8               # connections one address may hold; the rest cost nothing

STILL_OPEN_S = 0.5            # after which a connection the server closed shows it


def seconds_for(args, size, clients=1):
    """A bound for a client run that only a hung program reaches."""
    return args.run_timeout + clients * size / (20 * MiB)


def on_cpu_seconds(pid):
    """CPU time of every thread of `pid` so far, in nanoseconds' precision
    (the tick-based utime of /proc/PID/stat is 10 ms coarse)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# --------------------------------------------------------------------------
# Trees of files

class Tree:
    """FILES files of KIB KiB spread over FOLDERS folders: d00/f0000.bin, ..."""

    def __init__(self, root, files, folders, kib):
        self.root = Path(root)
        self.files = files
        self.folders = folders
        self.size = kib * KiB
        self.bytes = files * self.size

    def make(self, empty_but=None):
        """Writes the files, each different in its first 8 bytes. With
        `empty_but` every other folder's files are empty: only their names
        count for what is measured."""
        block = os.urandom(self.size)
        per = -(-self.files // self.folders)
        width = len(str(self.folders - 1))
        n = 0
        for d in range(self.folders):
            folder = self.root / f"d{d:0{width}}"
            folder.mkdir(parents=True)
            for f in range(min(per, self.files - n)):
                sized = empty_but is None or d == empty_but
                data = (n.to_bytes(8, "little") + block[8:])[:self.size] if sized else b""
                (folder / f"f{f:04}.bin").write_bytes(data)
                n += 1
        return self

    def folder(self, d):
        return self.root / f"d{d:0{len(str(self.folders - 1))}}"

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def relative_files(root, ignore=()):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            if name not in ignore:
                found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def tree_difference(src, copy, ignore=()):
    """Why `copy` is not a whole copy of the tree `src`, or None."""
    want = relative_files(src)
    got = relative_files(copy, ignore)
    if want != got:
        lost, extra = sorted(want - got), sorted(got - want)
        return (f"{len(lost)} files missing{' (' + lost[0] + ', ...)' if lost else ''}, "
                f"{len(extra)} not shared{' (' + extra[0] + ', ...)' if extra else ''}")
    for rel in sorted(want):
        if not same_file(Path(src) / rel, Path(copy) / rel):
            return f"{rel} differs"
    return None


# --------------------------------------------------------------------------
# One client run, and the contenders that make them

class Attempt:
    """One client run: its seconds, or why it does not count."""

    def __init__(self, seconds=None, failure=None, server_cpu=None, per_request=None):
        self.seconds = seconds
        self.failure = failure
        self.server_cpu = server_cpu    # rusage of the server's whole run
        self.per_request = per_request  # server CPU seconds per file request

    @property
    def ok(self):
        return self.failure is None


def run_client(argv, timeout):
    """(process, None) for a run that exited 0, else (process, why not)."""
    proc = Proc(argv, sample=False)
    if not proc.finished(timeout):
        proc.kill()
        return proc, f"still running after {timeout:.0f} s"
    if proc.status != 0:
        last = proc.stderr.strip().splitlines()[-1:] or ["no message"]
        return proc, f"exited {proc.status}: {last[0]}"
    return proc, None


def start_qbxshare(bench, path):
    return start_listener(lambda p: [bench.tools.qbxshare, "serve", "--port", p, path])


def stop_server(server, failure):
    """Stops a server of one attempt; a server that ends badly spoils it."""
    status = server.stop()
    if failure is None and status != 0:
        last = server.stderr.strip().splitlines()[-1:] or ["no message"]
        return f"the server exited {status}: {last[0]}"
    return failure


class QbxTree:
    """`qbxshare serve ROOT` and `qbxshare get --all` (with `--under`),
    a server per attempt. With `count_requests` the server's CPU time per
    file request is taken as the CPU that the get costs it minus what a
    `list` costs it, so start-up and the list drop out."""

    def __init__(self, bench, name, root, under=None, count_requests=0):
        self.bench = bench
        self.name = name
        self.root = root
        self.under = under
        self.count_requests = count_requests
        self.ignore = ()

    def fetch(self, out, timeout):
        qbx = self.bench.tools.qbxshare
        server, port = start_qbxshare(self.bench, self.root)
        failure = per_request = None
        try:
            before = on_cpu_seconds(server.pid)
            if self.count_requests:
                _, failure = run_client([qbx, "list", "--port", port, "127.0.0.1"], timeout)
                listed = on_cpu_seconds(server.pid)
            if failure is None:
                argv = [qbx, "get", "--port", port, "--to", out, "--all"]
                argv += (["--under", self.under] if self.under else []) + ["127.0.0.1"]
                client, failure = run_client(argv, timeout)
            if self.count_requests and failure is None:
                got = on_cpu_seconds(server.pid)
                per_request = ((got - listed) - (listed - before)) / self.count_requests
        finally:
            failure = stop_server(server, failure)
        if failure:
            return Attempt(failure=failure)
        return Attempt(client.end - client.start, server_cpu=server.cpu(), per_request=per_request)


class PeerTree:
    """A peer's client fetching the whole tree from a peer's server that
    runs for the whole section."""

    def __init__(self, name, argv_for_out, ignore=()):
        self.name = name
        self.argv_for_out = argv_for_out
        self.ignore = ignore

    def fetch(self, out, timeout):
        client, failure = run_client(self.argv_for_out(out), timeout)
        if failure:
            return Attempt(failure=failure)
        return Attempt(client.end - client.start)


def tree_peers(bench, tree, report):
    """The peers that fetch a whole tree, each with its server started, and
    those servers; a missing peer is reported and left out."""
    contenders, servers = [], []
    if peers.missing("nginx", "wget"):
        report.skip(f"wget from nginx: {', '.join(peers.missing('nginx', 'wget'))} not installed "
                    "(bench/install-peers.sh)")
    else:
        proc, port = peers.Nginx(bench.tmp / "nginx", tree.root).start()
        servers.append(proc)
        contenders.append(PeerTree("wget -r from nginx", lambda out: peers.wget_tree(port, out),
                                   ignore=(peers.WGET_PAGE,)))
    if peers.missing("rsync"):
        report.skip("the rsync daemon: rsync not installed (bench/install-peers.sh)")
    else:
        proc, rport = peers.RsyncDaemon(bench.tmp / "rsyncd", tree.root).start()
        servers.append(proc)
        contenders.append(PeerTree("rsync daemon", lambda out: peers.rsync_tree(rport, out)))
    return contenders, servers


def alternate(bench, args, contenders, expected, timeout):
    """Every contender once per round, in order, each into an empty folder
    that is checked against `expected` and removed. Returns the attempts
    per contender."""
    results = [[] for _ in contenders]
    for n in range(args.share_runs):
        for i, c in enumerate(contenders):
            out = bench.tmp / "tree-out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            attempt = c.fetch(out, timeout)
            if attempt.ok:
                why = tree_difference(expected, out, c.ignore)
                if why:
                    attempt = Attempt(failure=f"the copy is not whole: {why}")
            shutil.rmtree(out, ignore_errors=True)
            if not attempt.ok:
                print(f"  round {n + 1}, {c.name}: {attempt.failure}")
            results[i].append(attempt)
    return results


def paired_ratio(ours, theirs):
    """Median over the rounds where both copies were whole of their time
    over ours (our rate over theirs); None without such a round."""
    pairs = [b.seconds / a.seconds for a, b in zip(ours, theirs) if a.ok and b.ok]
    return med(pairs) if pairs else None


def times_row(name, attempts, files, size):
    good = [a.seconds for a in attempts if a.ok]
    if not good:
        return [name, "-", "-", "-", "-", f"0/{len(attempts)}"]
    s = med(good)
    return [name, f"{s:.2f}", f"{min(good):.2f}-{max(good):.2f}", f"{files / s:.0f}",
            f"{size / MiB / s:.1f}", f"{len(good)}/{len(attempts)}"]


def tree_race(bench, args, report, tree, label, targets):
    """qbxshare get --all against the tree peers on `tree`; `targets`: the
    least rate over each peer's, by the peer's position."""
    title = (f"{label}: {tree.files:,} files of {tree.size // KiB} KiB in {tree.folders} folders, "
             f"{args.share_runs} rounds, alternated")
    section(title)
    if bench.candidate.name != "qbxshare":
        report.skip(f"{label}: needs qbxshare")
        return
    tree.make()
    contenders, servers = [QbxTree(bench, "qbxshare get --all", tree.root)], []
    try:
        more, servers = tree_peers(bench, tree, report)
        contenders += more
        results = alternate(bench, args, contenders, tree.root, seconds_for(args, tree.bytes))
    finally:
        for s in servers:
            s.stop()
        tree.remove()
    rows = []
    for c, rs in zip(contenders, results):
        ratio = paired_ratio(results[0], rs) if c is not contenders[0] else 1.0
        rows.append(times_row(c.name, rs, tree.files, tree.bytes)
                    + ["-" if ratio is None else f"{ratio:.2f}"])
    Report.table(["program", "s", "range", "files/s", "MiB/s", "whole copies",
                  "qbxshare's rate over its"], rows)
    for c, rs in zip(contenders[1:], results[1:]):
        target = targets[c.name]
        ratio = paired_ratio(results[0], rs)
        if ratio is None:
            report.target(f"{label}: qbxshare against {c.name} not judged, no round with both "
                          f"copies whole (>= {target})", False)
        else:
            report.target(f"{label}: qbxshare at {ratio:.2f} of {c.name}'s rate (>= {target})",
                          ratio >= target)


def many_small(bench, args, report):
    files, folders, kib = args.small_tree
    tree_race(bench, args, report, Tree(bench.tmp / "small", files, folders, kib), "many small files",
              {"wget -r from nginx": TARGET_SMALL_OF_WGET, "rsync daemon": TARGET_SMALL_OF_RSYNC})


def many_mib(bench, args, report):
    files, folders, kib = args.mib_tree
    tree_race(bench, args, report, Tree(bench.tmp / "mib", files, folders, kib), "many 1 MiB files",
              {"wget -r from nginx": TARGET_MIB_OF_WGET, "rsync daemon": TARGET_MIB_OF_RSYNC})


# --------------------------------------------------------------------------
# One folder of a large share

def one_folder(bench, args, report):
    files, folders, kib = args.folder_tree
    tree = Tree(bench.tmp / "large-share", files, folders, kib)
    wanted = folders // 2
    section(f"one folder of a large share: the {tree.files // folders:,} files of one folder out of "
            f"{files:,} shared against that folder shared alone, {args.share_runs} rounds, alternated")
    if bench.candidate.name != "qbxshare":
        report.skip("one folder of a large share: needs qbxshare")
        return
    tree.make(empty_but=wanted)
    folder = tree.folder(wanted)
    count = len(relative_files(folder))
    contenders = [
        QbxTree(bench, f"get --all --under, {files:,} shared", tree.root, under=str(folder),
                count_requests=count),
        QbxTree(bench, f"get --all, {count:,} shared", folder, count_requests=count)]
    try:
        results = alternate(bench, args, contenders, folder,
                            seconds_for(args, count * tree.size))
    finally:
        tree.remove()
    big, alone = results
    rows = []
    for c, rs in zip(contenders, results):
        good = [a for a in rs if a.ok]
        rows.append(times_row(c.name, rs, count, count * tree.size)[:3] + [
            f"{med([a.per_request for a in good]) * 1e6:.1f}" if good else "-",
            f"{med([a.server_cpu for a in good]):.2f}" if good else "-",
            f"{len(good)}/{len(rs)}"])
    Report.table(["share", "s", "range", "server CPU us per file request",
                  "server CPU s, whole run", "whole copies"], rows)
    print("  per file request: the server's CPU for the get minus that for a `list`, over the "
          "files; the whole run includes reading the share at start")
    slower = paired_ratio(big, alone)
    cpu = [a.per_request / b.per_request for a, b in zip(big, alone)
           if a.ok and b.ok and b.per_request > 0]
    if slower is None:
        report.target(f"one folder of {files:,}: not judged, no round with both copies whole", False)
        return
    slower = 1 / slower
    report.target(f"one folder of {files:,} shared takes {slower:.2f}x the time of it alone "
                  f"(<= {TARGET_FOLDER_SLOWER})", slower <= TARGET_FOLDER_SLOWER)
    if cpu:
        report.target(f"server CPU per file request with {files:,} shared at {med(cpu):.2f}x that "
                      f"of the folder alone (<= {TARGET_FOLDER_SLOWER})",
                      med(cpu) <= TARGET_FOLDER_SLOWER)


# --------------------------------------------------------------------------
# Many clients at once

class Crowd:
    """What N clients started together made of one round."""

    def __init__(self, n, size, runs, start):
        self.n = n
        self.size = size
        self.start = start
        self.runs = runs  # (process, failure) per client
        self.failures = [f for _, f in runs if f]

    @property
    def served(self):
        return self.n - len(self.failures)

    def rates(self):
        """MiB/s of each client, 0 for one that did not get its copy."""
        return [0.0 if f else self.size / MiB / (p.end - p.start) for p, f in self.runs]

    def spread(self):
        rates = self.rates()
        return min(rates) / max(rates) if max(rates) > 0 else 0.0

    def aggregate(self):
        ends = [p.end for p, f in self.runs if not f]
        return self.served * self.size / MiB / (max(ends) - self.start) if ends else 0.0


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def run_crowd(args, n, src, digest, out_root, argv_for, timeout):
    """Starts `n` clients together, `argv_for(folder, target)` each, then
    checks every copy's SHA-256 against `digest` (after all have ended, so
    that checking slows no client) and removes it."""
    folders = [out_root / f"c{i:02}" for i in range(n)]
    for d in folders:
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
    start = time.monotonic()
    procs = [Proc(argv_for(d, d / src.name), sample=False) for d in folders]
    deadline = start + timeout
    runs = []
    for p in procs:
        if not p.finished(max(0.0, deadline - time.monotonic())):
            p.kill()
            runs.append((p, f"still running after {timeout:.0f} s"))
        elif p.status != 0:
            last = p.stderr.strip().splitlines()[-1:] or ["no message"]
            runs.append((p, f"exited {p.status}: {last[0]}"))
        else:
            runs.append((p, None))

    def check(i):
        target = folders[i] / src.name
        try:
            return None if sha256_of(target) == digest else "the copy's SHA-256 differs"
        except OSError as e:
            return f"no copy: {e.strerror}"
        finally:
            shutil.rmtree(folders[i], ignore_errors=True)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        checked = list(pool.map(check, range(n)))
    runs = [(p, f or c) for (p, f), c in zip(runs, checked)]
    return Crowd(n, src.stat().st_size, runs, start)


def clients(bench, args, report):
    size = args.clients_mib * MiB
    counts = args.clients
    section(f"many clients at once: one server of a {args.clients_mib} MiB file, "
            f"{' and '.join(map(str, counts))} clients started together, {args.share_runs} rounds, "
            "alternated with nginx (one worker) and one client alone")
    if bench.candidate.name != "qbxshare":
        report.skip("many clients at once: needs qbxshare")
        return
    src = bench.file(size)
    digest = sha256_of(src)
    qbx = bench.tools.qbxshare
    out_root = bench.tmp / "crowd"

    def qbx_get(port):
        return lambda d, target: [qbx, "get", "--port", port, "--to", d, "127.0.0.1", src.name]

    def serving(name, start):
        """A contender whose server runs for one round: start() -> (proc, port)."""
        def round_of(n):
            server, port = start()
            try:
                crowd = run_crowd(args, n, src, digest, out_root, qbx_get(port),
                                  seconds_for(args, size, n))
            finally:
                server.stop()
            return crowd
        return name, round_of

    contenders = [serving("qbxshare serve", lambda: start_qbxshare(bench, src))]
    driver = bench.tools.window_driver
    if driver:
        contenders.append(serving("server window",
                                  lambda: start_listener(lambda _: [driver, "--serve", src])))
    else:
        report.skip("many clients on the server window: no window driver "
                    "(build qbxshare_window_bench or give --window-driver)")
    nginx = None
    if peers.missing("nginx", "curl"):
        report.skip(f"nginx with curls: {', '.join(peers.missing('nginx', 'curl'))} not installed "
                    "(bench/install-peers.sh)")
    else:
        nginx, nport = peers.Nginx(bench.tmp / "nginx-crowd", src.parent).start()
        contenders.append(("nginx, one worker + curl", lambda n: run_crowd(
            args, n, src, digest, out_root, lambda d, target: peers.curl_file(nport, src.name, target),
            seconds_for(args, size, n))))
    alone_name, alone = serving("qbxshare, one client alone", lambda: start_qbxshare(bench, src))

    rows, judged = [], []
    try:
        for n in counts:
            results = {name: [] for name, _ in contenders}
            singles = []
            for r in range(args.share_runs):
                for name, round_of in contenders:
                    crowd = round_of(n)
                    results[name].append(crowd)
                    if crowd.failures:
                        print(f"  {n} clients, round {r + 1}, {name}: {crowd.served} of {n} served; "
                              f"{len(crowd.failures)} failed, e.g. {crowd.failures[0]}")
                single = alone(1)
                singles.append(single)
                if single.failures:
                    print(f"  round {r + 1}, {alone_name}: {single.failures[0]}")
            one = [c.aggregate() for c in singles]
            for name, crowds in results.items():
                # What some clients did not get is no part of a rate in all.
                of_one = [c.aggregate() / o for c, o in zip(crowds, one) if o > 0 and c.served == n]
                fewest, most = min(c.served for c in crowds), max(c.served for c in crowds)
                rows.append([f"{n}", name, f"{fewest}{'' if fewest == most else f'-{most}'} of {n}",
                             f"{med([c.spread() for c in crowds]):.2f}",
                             f"{med([c.aggregate() for c in crowds]):.0f}",
                             f"{med(of_one):.2f}" if of_one else "-"])
                if name != "nginx, one worker + curl":
                    judged.append((n, name, crowds, of_one))
            rows.append([f"{n}", alone_name, f"{sum(c.served for c in singles)} of {len(singles)} runs",
                         "-", f"{med(one):.0f}", "1.00"])
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(out_root, ignore_errors=True)
        bench.drop_file(size)
    Report.table(["clients", "server", "served", "slowest/fastest", "MiB/s in all",
                  "of one client alone"], rows)
    print("  served: fewest-most of the rounds; a client that failed counts as 0 MiB/s; "
          "MiB/s in all: the whole copies over the time from the start to the last one; "
          "of one client alone: rounds that served every client")
    for n, name, crowds, of_one in judged:
        served = min(c.served for c in crowds)
        report.target(f"{n} clients on {name}: {served} of {n} served in every round (all)",
                      served == n)
        spread = med([c.spread() for c in crowds])
        report.target(f"{n} clients on {name}: slowest at {spread:.2f} of the fastest "
                      f"(>= {TARGET_SPREAD})", spread >= TARGET_SPREAD)
        if of_one:
            agg = med(of_one)
            report.target(f"{n} clients on {name}: {agg:.2f} of one client alone in all "
                          f"(>= {TARGET_AGGREGATE})", agg >= TARGET_AGGREGATE)
        else:
            report.target(f"{n} clients on {name}: in all against one client alone not judged, "
                          f"no round served all {n} (>= {TARGET_AGGREGATE})", False)


# --------------------------------------------------------------------------
# Idle connections

STRING, BUFFER = 10, 11
NEW_CLASS = 0xFFFF


def _le(buf, pos, n):
    if pos + n > len(buf):
        raise IndexError
    return int.from_bytes(buf[pos:pos + n], "little")


def message_at(buf, pos):
    """(id, end) of the message that starts at buf[pos], None while it has
    not all arrived. Follows the byte form as bench/BaselineWire.h reads it."""
    try:
        if _le(buf, pos, 2) == NEW_CLASS:
            pos += 6 + _le(buf, pos + 4, 2)
        else:
            pos += 2
        mid, count = _le(buf, pos, 4), _le(buf, pos + 4, 4)
        pos += 8
        for _ in range(count):
            kind = _le(buf, pos, 1)
            pos += 1
            n = 8
            if kind == STRING:
                n = _le(buf, pos, 1)
                pos += 1
                if n == 0xFF:
                    n, pos = _le(buf, pos, 2), pos + 2
                    if n == 0xFFFF:
                        n, pos = _le(buf, pos, 4), pos + 4
                        if n == 0xFFFFFFFF:
                            n, pos = _le(buf, pos, 8), pos + 8
            elif kind == BUFFER:
                n, pos = _le(buf, pos, 4), pos + 4
            pos += n
        return (mid, pos) if pos <= len(buf) else None
    except IndexError:
        return None


def has_file_list(buf):
    pos = 0
    while (m := message_at(buf, pos)) is not None:
        if m[0] == 0:
            return True
        pos = m[1]
    return False


class IdleCrowd:
    """Connections, one per source address given, that read the file list
    and then say nothing. `kept`: those that got their list and were still
    open when the rest had settled; `closed`: closed by the server before or
    after the list; `unanswered`: neither, within `settle` seconds (which
    must allow for connection attempts that a full backlog made the system
    repeat after 1, 3 and 7 s)."""

    def __init__(self, port, sources, settle):
        self.socks = []
        self.kept = self.closed = self.unanswered = 0
        sel = selectors.DefaultSelector()
        bufs = {}
        for src in sources:
            s = socket.socket()
            s.setblocking(False)
            s.bind((src, 0))
            s.connect_ex(("127.0.0.1", port))
            bufs[s] = bytearray()
            sel.register(s, selectors.EVENT_READ)
        listed = []
        deadline = time.monotonic() + settle
        while bufs and time.monotonic() < deadline:
            for key, _ in sel.select(0.1):
                s = key.fileobj
                try:
                    data = s.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    bufs[s] += data
                    if not has_file_list(bufs[s]):
                        continue
                    listed.append(s)
                else:
                    self.closed += 1
                    s.close()
                sel.unregister(s)
                del bufs[s]
        self.unanswered = len(bufs)
        for s in bufs:
            sel.unregister(s)
            self.socks.append(s)
        sel.close()
        time.sleep(STILL_OPEN_S)
        for s in listed:
            if self._closed_by_peer(s):
                self.closed += 1
                s.close()
            else:
                self.kept += 1
                self.socks.append(s)

    @staticmethod
    def _closed_by_peer(s):
        try:
            return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


def idle(bench, args, report):
    addresses, per_address, crowd_one = args.idle
    many = [f"127.0.1.{a + 1}" for a in range(addresses) for _ in range(per_address)]
    one = ["127.0.1.250"] * crowd_one
    section(f"idle connections: {len(many)} from {addresses} addresses ({per_address} each) and "
            f"{crowd_one} from one address, each with a get from 127.0.0.1")
    if bench.candidate.name != "qbxshare":
        report.skip("idle connections: needs qbxshare")
        return
    src = bench.file(args.idle_mib * MiB)
    qbx = bench.tools.qbxshare
    rows, measured = [], {}
    for label, sources in ((f"{addresses} addresses", many), ("one address", one)):
        # A server of its own for each, so that what the first crowd took
        # and freed cannot hide what the second one costs.
        server, port = start_qbxshare(bench, src)
        crowd = None
        try:
            time.sleep(0.2)
            before = rss_kib(server.pid)
            crowd = IdleCrowd(port, sources, args.idle_settle)
            after = rss_kib(server.pid)
            out = bench.tmp / "idle-out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            _, failure = run_client([qbx, "get", "--port", port, "--to", out, "127.0.0.1", src.name],
                                    seconds_for(args, src.stat().st_size))
            if not failure and not same_file(src, out / src.name):
                failure = "the copy differs"
            shutil.rmtree(out, ignore_errors=True)
        finally:
            if crowd:
                crowd.close()
            server.stop()
        growth = after - before
        measured[label] = (crowd, growth, failure)
        per = growth / crowd.kept if crowd.kept else None
        rows.append([label, f"{len(sources)}", f"{crowd.kept}", f"{crowd.closed}",
                     f"{crowd.unanswered}", f"{growth:+d}", "-" if per is None else f"{per:.1f}",
                     "arrived" if not failure else failure])
    bench.drop_file(args.idle_mib * MiB)
    Report.table(["from", "connections", "kept, silent", "closed by server", "no answer",
                  "server RSS growth KiB", "KiB per kept", "get from 127.0.0.1"], rows)
    crowd, growth, failure = measured[f"{addresses} addresses"]
    report.target(f"{len(many)} idle connections from {addresses} addresses: a get from "
                  f"127.0.0.1 {'arrives whole' if not failure else 'fails: ' + failure}",
                  failure is None)
    if crowd.kept:
        per = growth / crowd.kept
        report.target(f"an idle connection costs the server {per:.1f} KiB "
                      f"(<= {TARGET_IDLE_KIB}, {crowd.kept} kept)", per <= TARGET_IDLE_KIB)
    else:
        report.target(f"server memory per idle connection not judged: none of {len(many)} was "
                      f"kept (<= {TARGET_IDLE_KIB} KiB)", False)
    crowd, growth, failure = measured["one address"]
    report.target(f"{crowd_one} idle connections from one address: a get from 127.0.0.1 "
                  f"{'arrives whole' if not failure else 'fails: ' + failure}", failure is None)
    bound = PER_ADDRESS * TARGET_IDLE_KIB
    report.target(f"{crowd_one} idle connections from one address cost the server {growth} KiB, "
                  f"{crowd.kept} kept (<= {bound}, what {PER_ADDRESS} cost)", growth <= bound)
