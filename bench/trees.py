"""The sections of bench/run.py on trees of files: many small files, many
1 MiB files and one folder of a large share, each fetched whole by
`qbxshare get --all` and by the programs people use for the same work
(peers.py), alternating them round by round. A client that fails or brings a
copy that is not whole counts as a failed round, never as a failed run."""

import os
import shutil
from pathlib import Path

import peers
from benchkit import (MiB, Report, med, on_cpu_seconds, run_client, same_file, seconds_for,
                      section, start_qbxshare, stop_server)

KiB = 1 << 10

TARGET_SMALL_OF_WGET = 1.0    # 10,000 files of 4 KiB: qbxshare's rate over wget's from nginx
TARGET_SMALL_OF_RSYNC = 0.5   # ... over an rsync daemon's
TARGET_MIB_OF_WGET = 1.0      # 1,000 files of 1 MiB
TARGET_MIB_OF_RSYNC = 0.7
TARGET_FOLDER_SLOWER = 1.5    # one folder of a large share against the same folder alone

WGET = "wget -r from nginx"
RSYNC = "rsync daemon"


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
        self._width = len(str(folders - 1))

    def make(self, empty_but=None):
        """Writes the files, each different in its first 8 bytes. With
        `empty_but` every other folder's files are empty: only their names
        count for what is measured."""
        block = os.urandom(self.size)
        per = -(-self.files // self.folders)
        n = 0
        for d in range(self.folders):
            folder = self.folder(d)
            folder.mkdir(parents=True)
            for f in range(min(per, self.files - n)):
                sized = empty_but is None or d == empty_but
                data = (n.to_bytes(8, "little") + block[8:])[:self.size] if sized else b""
                (folder / f"f{f:04}.bin").write_bytes(data)
                n += 1
        return self

    def folder(self, d):
        return self.root / f"d{d:0{self._width}}"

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


class QbxTree:
    """`qbxshare serve ROOT` and `qbxshare get --all` (with `--under`),
    a server per attempt. With `probe` (a listed name) and `count` (the
    files the get fetches) the server's CPU per file request is the CPU that
    the get costs it minus what a get of the probe alone costs it, over
    count - 1: start-up, the connection and the list drop out."""

    def __init__(self, bench, name, root, under=None, probe=None, count=0):
        self.bench = bench
        self.name = name
        self.root = root
        self.under = under
        self.probe = probe
        self.count = count
        self.ignore = ()

    def fetch(self, out, timeout):
        qbx = self.bench.tools.qbxshare
        server, port = start_qbxshare(qbx, self.root)
        failure = per_request = None
        try:
            before = on_cpu_seconds(server.pid)
            if self.probe:
                probe_out = Path(out).parent / "probe-out"
                probe_out.mkdir(exist_ok=True)
                _, failure = run_client([qbx, "get", "--port", port, "--to", probe_out,
                                         "127.0.0.1", self.probe], timeout)
                shutil.rmtree(probe_out, ignore_errors=True)
                one = on_cpu_seconds(server.pid)
            if failure is None:
                argv = [qbx, "get", "--port", port, "--to", out, "--all"]
                argv += (["--under", self.under] if self.under else []) + ["127.0.0.1"]
                client, failure = run_client(argv, timeout)
            if self.probe and failure is None:
                got = on_cpu_seconds(server.pid)
                per_request = ((got - one) - (one - before)) / max(self.count - 1, 1)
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
        contenders.append(PeerTree(WGET, lambda out: peers.wget_tree(port, out),
                                   ignore=(peers.WGET_PAGE,)))
    if peers.missing("rsync"):
        report.skip("the rsync daemon: rsync not installed (bench/install-peers.sh)")
    else:
        proc, rport = peers.RsyncDaemon(bench.tmp / "rsyncd", tree.root).start()
        servers.append(proc)
        contenders.append(PeerTree(RSYNC, lambda out: peers.rsync_tree(rport, out)))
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
    least rate over each peer's, by the peer's name."""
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
    tree_race(bench, args, report, Tree(bench.tmp / "small", files, folders, kib),
              "many small files", {WGET: TARGET_SMALL_OF_WGET, RSYNC: TARGET_SMALL_OF_RSYNC})


def many_mib(bench, args, report):
    files, folders, kib = args.mib_tree
    tree_race(bench, args, report, Tree(bench.tmp / "mib", files, folders, kib),
              "many 1 MiB files", {WGET: TARGET_MIB_OF_WGET, RSYNC: TARGET_MIB_OF_RSYNC})


# --------------------------------------------------------------------------
# One folder of a large share

def one_folder(bench, args, report):
    files, folders, kib = args.folder_tree
    tree = Tree(bench.tmp / "large-share", files, folders, kib)
    wanted = folders // 2
    section(f"one folder of a large share: the {tree.files // folders:,} files of one folder out "
            f"of {files:,} shared against that folder shared alone, {args.share_runs} rounds, "
            "alternated")
    if bench.candidate.name != "qbxshare":
        report.skip("one folder of a large share: needs qbxshare")
        return
    tree.make(empty_but=wanted)
    folder = tree.folder(wanted)
    count = len(relative_files(folder))
    probe = str(folder / sorted(relative_files(folder))[0])
    contenders = [
        QbxTree(bench, f"get --all --under, {files:,} shared", tree.root, under=str(folder),
                probe=probe, count=count),
        QbxTree(bench, f"get --all, {count:,} shared", folder, probe=probe, count=count)]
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
    print("  per file request: the server's CPU for the get minus that for a get of one of its "
          "files, over the others; the whole run includes reading the share at start")
    slower = paired_ratio(big, alone)
    cpu = [a.per_request / b.per_request for a, b in zip(big, alone)
           if a.ok and b.ok and b.per_request > 0]
    if slower is None:
        report.target(f"one folder of {files:,}: not judged, no round with both copies whole",
                      False)
        return
    slower = 1 / slower
    report.target(f"one folder of {files:,} shared takes {slower:.2f}x the time of it alone "
                  f"(<= {TARGET_FOLDER_SLOWER})", slower <= TARGET_FOLDER_SLOWER)
    if cpu:
        report.target(f"server CPU per file request with {files:,} shared at {med(cpu):.2f}x that "
                      f"of the folder alone (<= {TARGET_FOLDER_SLOWER})",
                      med(cpu) <= TARGET_FOLDER_SLOWER)
