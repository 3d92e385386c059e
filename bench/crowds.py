"""The sections of bench/run.py on many connections at once: many clients
downloading one file, on qbxshare serve, on the server window and on nginx,
and idle connections from many addresses and from one. A client that fails
counts as a failure in the figures (0 MiB/s), never as a failed run, so a
server that admits one client at a time gives its figures too."""

import concurrent.futures
import hashlib
import selectors
import shutil
import socket
import time

import peers
from benchkit import (MiB, Proc, Report, RunError, med, rss_kib, run_client, same_file,
                      seconds_for, section, start_qbxshare, wait_for_port)

TARGET_SPREAD = 0.5           # the slowest of N clients against the fastest
TARGET_AGGREGATE = 0.9        # N clients in all against one client alone
TARGET_IDLE_KIB = 64          # server memory per idle connection
PER_ADDRESS = 8               # connections one address may hold; the rest cost nothing

STILL_OPEN_S = 0.5            # after which a connection the server closed shows it


def start_window(driver, path):
    """The server window alone (the driver's --serve), on a port it picks."""
    proc = Proc([driver, "--serve", path], capture=True)
    port = wait_for_port(proc)
    if port is None:
        raise RunError(f"{driver} --serve did not serve: {proc.stderr.strip()}")
    return proc, port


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


def crowd_source(i):
    """Client i's address: as many machines as clients, none of them the
    127.0.1.X of the idle connections."""
    return f"127.0.2.{i + 1}"


def run_crowd(args, n, src, digest, out_root, argv_for, timeout, bind_source):
    """Starts `n` clients together, `argv_for(folder, target)` each, each
    from an address of its own when `bind_source` (the library) is given,
    then checks every copy's SHA-256 against `digest` (after all have ended,
    so that checking slows no client) and removes it."""
    folders = [out_root / f"c{i:02}" for i in range(n)]
    for d in folders:
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
    start = time.monotonic()
    procs = [Proc(argv_for(d, d / src.name), sample=False,
                  env={"LD_PRELOAD": bind_source, "QBX_BENCH_SOURCE": crowd_source(i)}
                  if bind_source else None)
             for i, d in enumerate(folders)]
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


class Serving:
    """One contender of the clients section: `start()` -> (process, port)
    starts its server for a round, `argv(port, folder, target)` is one
    client; the server of a `lasting` contender runs for the whole section."""

    def __init__(self, name, start, argv, lasting=False, judged=True):
        self.name = name
        self.start = start
        self.argv = argv
        self.judged = judged  # False for the peer, which is the figure to compare with
        self.server = self.port = None
        if lasting:
            self.server, self.port = start()

    def round(self, args, n, src, digest, out_root, bind_source):
        server, port = (self.server, self.port) if self.server else self.start()
        try:
            return run_crowd(args, n, src, digest, out_root,
                             lambda d, target: self.argv(port, d, target),
                             seconds_for(args, src.stat().st_size, n), bind_source)
        finally:
            if server is not self.server:
                server.stop()

    def stop(self):
        if self.server:
            self.server.stop()


def crowd_contenders(bench, src, report):
    """qbxshare serve, the server window and nginx, those that can run."""
    qbx = bench.tools.qbxshare

    def get(port, d, target):
        return [qbx, "get", "--port", port, "--to", d, "127.0.0.1", src.name]

    found = [Serving("qbxshare serve", lambda: start_qbxshare(qbx, src), get)]
    driver = bench.tools.window_driver
    if not driver:
        report.skip("many clients on the server window: no window driver "
                    "(build qbxshare_window_bench or give --window-driver)")
    else:
        try:
            start_window(driver, src)[0].stop()
            found.append(Serving("server window", lambda: start_window(driver, src), get))
        except RunError as e:
            report.skip(f"many clients on the server window: {e}")
    lacking = peers.missing("nginx", "curl")
    if lacking:
        report.skip(f"nginx with curls: {', '.join(lacking)} not installed "
                    "(bench/install-peers.sh)")
    else:
        nginx = peers.Nginx(bench.tmp / "nginx-crowd", src.parent)
        found.append(Serving("nginx, one worker + curl", nginx.start,
                             lambda port, d, target: peers.curl_file(port, src.name, target),
                             lasting=True, judged=False))
    alone = Serving("qbxshare, one client alone", lambda: start_qbxshare(qbx, src), get)
    return found, alone


def served_text(crowds, n):
    fewest, most = min(c.served for c in crowds), max(c.served for c in crowds)
    return f"{fewest}{'' if fewest == most else f'-{most}'} of {n}"


def clients(bench, args, report):
    size = args.clients_mib * MiB
    section(f"many clients at once: one server of a {args.clients_mib} MiB file, "
            f"{' and '.join(map(str, args.clients))} clients started together, "
            f"{args.share_runs} rounds, alternated with nginx (one worker) and one client alone")
    if bench.candidate.name != "qbxshare":
        report.skip("many clients at once: needs qbxshare")
        return
    src = bench.file(size)
    digest = sha256_of(src)
    out_root = bench.tmp / "crowd"
    contenders, alone = crowd_contenders(bench, src, report)
    bind_source = bench.tools.bind_source
    if bind_source:
        print(f"  each client from an address of its own, {crowd_source(0)} and up "
              "(libbind_source.so), as from as many machines")
    else:
        report.skip("clients from addresses of their own: no libbind_source.so in the build; "
                    "all come from 127.0.0.1, and a server's limit per address refuses those "
                    "past it")
    rows, judged = [], []
    try:
        for n in args.clients:
            results = {c.name: [] for c in contenders}
            singles = []
            for r in range(args.share_runs):
                for c in contenders:
                    crowd = c.round(args, n, src, digest, out_root, bind_source)
                    results[c.name].append(crowd)
                    if crowd.failures:
                        print(f"  {n} clients, round {r + 1}, {c.name}: {crowd.served} of {n} "
                              f"served; {len(crowd.failures)} failed, e.g. {crowd.failures[0]}")
                singles.append(alone.round(args, 1, src, digest, out_root, bind_source))
                if singles[-1].failures:
                    print(f"  round {r + 1}, {alone.name}: {singles[-1].failures[0]}")
            one = [c.aggregate() for c in singles]
            for c in contenders:
                crowds = results[c.name]
                # What some clients did not get is no part of a rate in all.
                of_one = [x.aggregate() / o for x, o in zip(crowds, one) if o > 0 and x.served == n]
                rows.append([f"{n}", c.name, served_text(crowds, n),
                             f"{med([x.spread() for x in crowds]):.2f}",
                             f"{med([x.aggregate() for x in crowds]):.0f}",
                             f"{med(of_one):.2f}" if of_one else "-"])
                if c.judged:
                    judged.append((n, c.name, crowds, of_one))
            rows.append([f"{n}", alone.name, f"{sum(x.served for x in singles)} of "
                         f"{len(singles)} runs", "-", f"{med(one):.0f}", "1.00"])
    finally:
        for c in contenders:
            c.stop()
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
        server, port = start_qbxshare(bench.tools.qbxshare, src)
        crowd = None
        try:
            time.sleep(0.2)
            before = rss_kib(server.pid)
            crowd = IdleCrowd(port, sources, args.idle_settle)
            after = rss_kib(server.pid)
            out = bench.tmp / "idle-out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            get = [qbx, "get", "--port", port, "--to", out, "127.0.0.1", src.name]
            _, failure = run_client(get, seconds_for(args, src.stat().st_size))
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
