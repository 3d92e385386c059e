#!/usr/bin/env python3
"""Measures QBX Share's downloads against a plain blocking-socket baseline.

Every figure is taken side by side with the baseline in the same run, so a
busy or a slow machine moves both. Sections (all but the slow one by
default; --slow adds it, --only names the ones to run):

  speed         256 MiB downloads one request at a time (--window 1), baseline
                and qbxshare alternated, unpinned and with both processes on
                one core: MB/s, round trips/s, ratio to the baseline, CPU per
                MiB, peak RSS
  lan           256 MiB downloads as a user gets them (qbxshare get with its
                defaults, the two window programs) against http.server + curl,
                alternated
  memory        peak RSS of server and client for a small and a large file
  instructions  (slow) user-space instructions (callgrind) and system calls
                (strace) per chunk and side at the default window, with the
                functions that cost the most
  window        windowed downloads through a delaying relay, against the
                stop-and-wait baseline and python's http.server with curl
  relay         the relay's own cost: baseline and http direct and through
                the relay without delay
  many-small    10,000 files of 4 KiB in 100 folders: qbxshare get --all
                against wget -r from nginx and an rsync daemon
  many-mib      1,000 files of 1 MiB, the same contenders
  one-folder    the 1,000 files of one folder of a 100,000-file share
                (get --all --under) against that folder shared alone, with
                the server's CPU per file request
  clients       8 and 32 clients at once on qbxshare serve and the server
                window, against nginx with one worker and one client alone
  idle          idle connections from many addresses and from one: what they
                cost the server and whether a real client still gets through
  distance      128 MiB through the relay at 2 ms each way: qbxshare get
                against http.server + curl
  secure        1 GiB over TLS on the port for paired clients against the plain
                port, and the time from a pairing code typed to the first file listed
  resume        1 GiB downloads with the end-to-end SHA-256 (qbxshare get's
                default) against get --strict, alternated, and how long a
                resume at 1 GiB into a 2 GiB file takes to start
  hosts         downloads between hosts in network namespaces at 0, 2 and
                10 ms each way against http.server + curl, and discovery
                time across hosts (bench/between_hosts.py; as root)
  browsers      the browser port of serve --web: 1 GiB through curl against
                nginx, and 1,000 files of 1 MiB as one ZIP against
                zip -0 -r - | socat into a file (bench/browsers.py)

The sections on many files and many clients need nginx, rsync, wget and curl,
and the one on browsers zip and socat (bench/install-peers.sh); without one, its rows are skipped with a line.
--quick makes every size small, for a check of the benchmarks themselves.

The closing table says which targets were met. Exits 0 when the run was
made, whether or not every target was met; 2 when it could not be made.
"""

import argparse
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import between_hosts
import crowds
import browsers
import secure
import trees
import windows_on_x
from benchkit import (MiB, Proc, Report, RunError, med, same_file, section, start_listener,
                      stop_everything)

REPO = Path(__file__).resolve().parent.parent
CHUNK = 1024

TARGET_RATIO = 0.90          # qbxshare --window 1 against the baseline, both on one core
TARGET_HTTP_RATIO = 1.0      # qbxshare get with its defaults against http.server + curl
TARGET_WINDOW_PROGRAMS = 0.4  # the two window programs against qbxshare get's defaults
TARGET_RSS_FLAT_MIB = 2.0    # peak RSS growth from the small to the large file
TARGET_INSTR_PER_CHUNK = 600  # per side, at the default window
TARGET_SYSCALLS_PER_CHUNK = 0.2  # per side, at the default window
TARGET_WINDOW_GAIN = 20.0    # window 64 over window 1 through a 1 ms relay
TARGET_RELAY_HTTP_RATIO = 0.5  # the default window against http through a 1 ms relay
WINDOW_GAIN_DELAY_US = 1000
TARGET_DISTANCE_HTTP_RATIO = 1.0  # qbxshare get against http through the relay far away
TARGET_VERIFIED_RATIO = 0.85  # qbxshare get (the digest checked) against get --strict

# --------------------------------------------------------------------------
# The programs under measure.

class Tools:
    def __init__(self, args):
        self.bin = Path(args.build) / "bin"
        self.baseline_server = self.bin / "baseline_server"
        self.baseline_client = self.bin / "baseline_client"
        self.relay = self.bin / "delay_relay"
        self.qbxshare = self.bin / "qbxshare"
        # Preloaded, gives a client the source address in QBX_BENCH_SOURCE.
        self.bind_source = self.bin / "libbind_source.so"
        if not self.bind_source.exists():
            self.bind_source = None
        for tool in (self.baseline_server, self.baseline_client, self.relay):
            if not tool.exists():
                raise RunError(f"{tool} is missing: build the bench targets first")
        self.candidate = args.candidate
        if self.candidate == "qbxshare" and not self.qbxshare.exists():
            raise RunError(f"{self.qbxshare} is missing; build it, or measure the baseline "
                           "against itself with --candidate baseline")
        # HOOK (window programs): a driver that runs the QBXShareServer and
        # QBXShareClient windows offscreen and downloads one file between
        # them. Contract: `DRIVER --to DIR FILE` exits 0 once DIR holds a
        # byte-identical copy of FILE. Without one the row is skipped.
        driver = args.window_driver or self.bin / "qbxshare_window_bench"
        self.window_driver = Path(driver) if Path(driver).exists() else None
        if args.window_driver and not self.window_driver:
            raise RunError(f"window driver {args.window_driver} not found")


class Kind:
    """How to start one kind of server and client."""

    def __init__(self, name, server, client):
        self.name = name
        self.server = server  # port, file -> argv
        self.client = client  # port, dir, name, window -> argv


def kinds(tools):
    baseline = Kind(
        "baseline",
        lambda port, f: [tools.baseline_server, "--port", port, f],
        lambda port, d, n, w: [tools.baseline_client, "--port", port, "--to", d]
        + (["--window", w] if w else []) + ["127.0.0.1", n])
    qbx = Kind(
        "qbxshare",
        lambda port, f: [tools.qbxshare, "serve", "--port", port, f],
        lambda port, d, n, w: [tools.qbxshare, "get", "--port", port, "--to", d]
        + (["--window", w] if w else []) + ["127.0.0.1", n])
    return baseline, (qbx if tools.candidate == "qbxshare" else baseline)


class Result:
    def __init__(self, size, seconds, server=None, client=None, relay=None):
        self.size = size
        self.seconds = seconds
        self.server = server
        self.client = client
        self.relay = relay

    def mbps(self):
        return self.size / 1e6 / self.seconds

    def round_trips(self):
        # Every chunk costs one request, and one more asks for the end.
        return (math.ceil(self.size / CHUNK) + 1) / self.seconds

    def cpu_ms_per_mib(self, proc):
        return proc.cpu() * 1000.0 / max(self.size / MiB, 1e-9)


def run_timeout(args, size, delay_us=0, window=1):
    # Stop-and-wait through the relay needs two delays per chunk.
    per_chunk = 2 * delay_us / 1e6 / max(window, 1) + 0.0002
    return args.run_timeout + math.ceil(size / CHUNK) * per_chunk * 4


class Bench:
    def __init__(self, args, tools, tmp):
        self.args = args
        self.tools = tools
        self.tmp = tmp
        self.out = tmp / "out"
        self.out.mkdir()
        self.files = {}
        self.baseline, self.candidate = kinds(tools)

    def file(self, size):
        """A shared file of `size` bytes, made once; content differs per MiB."""
        if size not in self.files:
            path = self.tmp / f"share-{size}.bin"
            block = os.urandom(MiB)
            with open(path, "wb") as f:
                left, n = size, 0
                while left > 0:
                    piece = n.to_bytes(8, "little") + block[8:]
                    f.write(piece[:min(left, MiB)])
                    left -= MiB
                    n += 1
            self.files[size] = path
        return self.files[size]

    def drop_file(self, size):
        path = self.files.pop(size, None)
        if path:
            path.unlink(missing_ok=True)

    def download(self, kind, size, pin=None, window=None, delay_us=None,
                 server_wrap=(), client_wrap=()):
        """One whole download; verifies the copy and removes it."""
        src = self.file(size)
        pin_wrap = ["taskset", "-c", str(pin)] if pin is not None else []
        server, port = start_listener(
            lambda p: pin_wrap + list(server_wrap) + kind.server(p, src))
        relay = None
        try:
            if delay_us is not None:
                relay, port = self.start_relay(port, delay_us)
            target = self.out / src.name
            client = Proc(pin_wrap + list(client_wrap) + kind.client(port, self.out, src.name, window))
            status = client.wait(run_timeout(self.args, size, delay_us or 0, window or 1))
            if status != 0:
                raise RunError(f"{kind.name} client exited {status}: {client.stderr.strip()}")
            seconds = client.end - client.start
            if not same_file(src, target):
                raise RunError(f"{kind.name}: the copy differs from the original")
            target.unlink()
        finally:
            if relay:
                relay.stop()
            server_status = server.stop()
        if server_status != 0:
            raise RunError(f"{kind.name} server exited {server_status}: {server.stderr.strip()}")
        return Result(size, seconds, server, client, relay)

    def start_relay(self, target_port, delay_us):
        return start_listener(lambda p: [self.tools.relay, "--listen", p, "--target",
                                         f"127.0.0.1:{target_port}", "--delay-us", delay_us])

    def http_download(self, size, delay_us=None):
        src = self.file(size)
        server, port = start_listener(lambda p: [
            sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1",
            "--directory", src.parent, p])
        relay = None
        try:
            if delay_us is not None:
                relay, port = self.start_relay(port, delay_us)
            target = self.out / src.name
            client = Proc(["curl", "-sS", "--fail", "-o", target,
                           f"http://127.0.0.1:{port}/{src.name}"])
            status = client.wait(run_timeout(self.args, size))
            if status != 0:
                raise RunError(f"curl exited {status}: {client.stderr.strip()}")
            seconds = client.end - client.start
            if not same_file(src, target):
                raise RunError("http: the copy differs from the original")
            target.unlink()
        finally:
            if relay:
                relay.stop()
            server.stop()
        return Result(size, seconds, server, client, relay)

    def window_programs_download(self, size, pin=None):
        src = self.file(size)
        pin_wrap = ["taskset", "-c", str(pin)] if pin is not None else []
        proc = Proc(pin_wrap + [self.tools.window_driver, "--to", self.out, src], capture=True)
        status = proc.wait(run_timeout(self.args, size))
        if status != 0:
            raise RunError(f"window driver exited {status}: {proc.stderr.strip()}")
        target = self.out / src.name
        if not same_file(src, target):
            raise RunError("window programs: the copy differs from the original")
        target.unlink()
        # The driver runs each window in a process of its own and reports
        # them; its own run would add the server window's start and stop.
        m = WINDOW_FIGURES.search(proc.popen.stdout.read())
        if not m:
            return Result(size, proc.end - proc.start, None, proc)
        seconds, server_cpu, client_cpu, server_kib, client_kib = m.groups()
        return Result(size, float(seconds), Measured(float(server_cpu), int(server_kib)),
                      Measured(float(client_cpu), int(client_kib)))


# The figures line of the window programs' driver.
WINDOW_FIGURES = re.compile(
    r"client run ([\d.]+) s, server CPU ([\d.]+) s, client CPU ([\d.]+) s, "
    r"server peak RSS (\d+) KiB, client peak RSS (\d+) KiB")


class Measured:
    """A side's figures as a driver measured them: CPU seconds, peak KiB."""

    def __init__(self, cpu_seconds, hwm_kib):
        self.cpu_seconds = cpu_seconds
        self.hwm_kib = hwm_kib

    def cpu(self):
        return self.cpu_seconds

    def rss_mib(self):
        return self.hwm_kib / 1024.0


def speed(bench, args, report):
    size = args.speed_mib * MiB
    section(f"speed, one request at a time: {args.speed_mib} MiB, {args.runs} runs each, "
            "alternated")
    # (name, download, target): the baseline first, as each ratio is to the
    # baseline run just before it.
    contenders = [("baseline (limit)", lambda pin: bench.download(bench.baseline, size, pin), None)]
    if bench.candidate is not bench.baseline:
        contenders.append((f"{bench.candidate.name} --window 1",
                           lambda pin: bench.download(bench.candidate, size, pin, window=1),
                           TARGET_RATIO))
    else:
        contenders.append(("baseline again", lambda pin: bench.download(bench.baseline, size, pin),
                           None))
    rows, judged = [], []
    for label, pin in (("unpinned", None), (f"one core ({args.core})", args.core)):
        results = [[] for _ in contenders]
        for _ in range(args.runs):
            for i, (_, run, _) in enumerate(contenders):
                results[i].append(run(pin))
        base = results[0]
        for (name, _, target), rs in zip(contenders, results):
            ratio = med([r.mbps() / b.mbps() for r, b in zip(rs, base)])
            servers = [r for r in rs if r.server]
            rows.append([
                label, name, f"{med([r.mbps() for r in rs]):.1f}",
                f"{med([r.round_trips() for r in rs]):.0f}", f"{ratio:.3f}",
                f"{med([r.cpu_ms_per_mib(r.server) for r in servers]):.2f}" if servers else "-",
                f"{med([r.cpu_ms_per_mib(r.client) for r in rs]):.2f}",
                f"{max(r.server.rss_mib() for r in servers):.1f}" if servers else "-",
                f"{max(r.client.rss_mib() for r in rs):.1f}"])
            if target is not None and pin is not None:
                judged.append((f"{name} {label} at {ratio:.3f} of the baseline (>= {target})",
                               ratio >= target))
    bench.drop_file(size)
    Report.table(["placement", "program", "MB/s", "round trips/s", "ratio",
                  "server CPU ms/MiB", "client CPU ms/MiB", "server RSS MiB", "client RSS MiB"],
                 rows)
    print("  MB/s is 10^6 bytes per second of the client's whole run; ratio: median of the"
          " pairwise ratios to the baseline run next to it")
    for text, ok in judged:
        report.target(text, ok)


def lan(bench, args, report):
    size = args.speed_mib * MiB
    section(f"as a user gets it: {args.speed_mib} MiB, defaults, {args.runs} runs each, "
            "alternated")
    contenders = [("http.server + curl", lambda: bench.http_download(size)),
                  (f"{bench.candidate.name} get", lambda: bench.download(bench.candidate, size))]
    if bench.tools.window_driver:
        contenders.append(("window programs", lambda: bench.window_programs_download(size)))
    results = [[] for _ in contenders]
    for _ in range(args.runs):
        for i, (_, run) in enumerate(contenders):
            results[i].append(run())
    http, get = results[0], results[1]
    rows = []
    for (name, _), rs in zip(contenders, results):
        of_http = med([r.mbps() / h.mbps() for r, h in zip(rs, http)])
        of_get = med([r.mbps() / g.mbps() for r, g in zip(rs, get)])
        rows.append([name, f"{med([r.mbps() for r in rs]):.1f}",
                     f"{min(r.mbps() for r in rs):.1f}-{max(r.mbps() for r in rs):.1f}",
                     f"{of_http:.2f}", f"{of_get:.2f}",
                     f"{med([r.cpu_ms_per_mib(r.server) + r.cpu_ms_per_mib(r.client) for r in rs]):.2f}"
                     if all(r.server for r in rs) else "-"])
    bench.drop_file(size)
    Report.table(["program", "MB/s", "range", "of http", "of get", "CPU ms/MiB, both sides"], rows)
    ratio = med([g.mbps() / h.mbps() for g, h in zip(get, http)])
    report.target(f"{bench.candidate.name} get at {ratio:.2f} of http.server + curl "
                  f"(>= {TARGET_HTTP_RATIO})", ratio >= TARGET_HTTP_RATIO)
    if bench.tools.window_driver:
        w = med([r.mbps() / g.mbps() for r, g in zip(results[2], get)])
        report.target(f"window programs at {w:.2f} of {bench.candidate.name} get "
                      f"(>= {TARGET_WINDOW_PROGRAMS})", w >= TARGET_WINDOW_PROGRAMS)
    else:
        print("  window programs: skipped, no driver (see the HOOK in Tools; "
              "give one with --window-driver)")


def memory(bench, args, report):
    small, large = args.memory_mib
    section(f"memory: peak RSS of {bench.candidate.name}, {small} MiB and {large} MiB files")
    res = {}
    for mib in (small, large):
        res[mib] = bench.download(bench.candidate, mib * MiB)
        bench.drop_file(mib * MiB)
    rows = []
    for side in ("server", "client"):
        a = getattr(res[small], side).rss_mib()
        b = getattr(res[large], side).rss_mib()
        rows.append([side, f"{a:.1f}", f"{b:.1f}", f"{b - a:+.1f}"])
    Report.table(["side", f"{small} MiB file", f"{large} MiB file", "growth MiB"], rows)
    for side, a, b, growth in rows:
        report.target(f"{side} peak RSS grows {growth} MiB (within {TARGET_RSS_FLAT_MIB})",
                      abs(float(growth)) <= TARGET_RSS_FLAT_MIB)


def callgrind_total(path):
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RunError(f"no totals in {path}")


def strace_counts(path):
    counts = {}
    for line in path.read_text(errors="replace").splitlines():
        parts = line.split()
        # "% time seconds usecs/call calls [errors] syscall"
        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
            try:
                counts[parts[-1]] = int(parts[3])
            except ValueError:
                pass
    return counts


def costs_by_function(path, inclusive):
    """Instructions by function of one callgrind profile."""
    out = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}",
                          "--auto=no",
                          "--threshold=100", str(path)],
                         capture_output=True, text=True, timeout=300).stdout
    costs = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*)$", line)
        if m and not m.group(2).startswith(("PROGRAM TOTALS", "events annotated")):
            name = re.sub(r"\s+\[[^]]*\]$", "", m.group(2))
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def top_functions(long_run, empty_run, chunks, count, inclusive=False, ours=False):
    """The functions that cost the most per chunk: the long run's profile
    minus the empty one's, so start-up and exit drop out."""
    a = costs_by_function(long_run, inclusive)
    b = costs_by_function(empty_run, inclusive)
    if ours:
        # Our sources are named relative to the build; libraries are not.
        a = {k: v for k, v in a.items() if re.match(r"^(qbx|server|client|cli|bench)/", k)}
    diff = sorted(((v - b.get(k, 0)) / chunks, k) for k, v in a.items())
    return [f"{per:8.1f}  {name}" for per, name in reversed(diff[-count:]) if per > 0.5]


def instructions(bench, args, report):
    size = args.instr_mib * MiB
    chunks = math.ceil(size / CHUNK)
    section(f"instructions and system calls per chunk: {args.instr_mib} MiB download "
            "minus a 0-byte one")
    wd = bench.tmp / "profiles"
    wd.mkdir(exist_ok=True)
    use_strace = shutil.which("strace") is not None
    rows, profiles = [], []
    contenders = [bench.baseline] + ([bench.candidate] if bench.candidate is not bench.baseline else [])
    for kind in contenders:
        for side in ("server", "client"):
            ir, sc, top_calls = {}, {}, ""
            for n in (0, size):
                out = wd / f"{kind.name}-{side}-{n}.callgrind"
                wrap = ["valgrind", "--tool=callgrind", "-q", f"--callgrind-out-file={out}"]
                bench.download(kind, n, **{f"{side}_wrap": wrap})
                ir[n] = callgrind_total(out)
                if use_strace:
                    trace = wd / f"{kind.name}-{side}-{n}.strace"
                    bench.download(kind, n, **{f"{side}_wrap": ["strace", "-f", "-c", "-o", trace]})
                    sc[n] = strace_counts(trace)
            per_chunk = (ir[size] - ir[0]) / chunks
            if use_strace:
                diff = {k: (sc[size].get(k, 0) - sc[0].get(k, 0)) / chunks for k in sc[size]}
                calls = sum(diff.values())
                top_calls = ", ".join(f"{k} {v:.2f}" for k, v in
                                      sorted(diff.items(), key=lambda kv: -kv[1])[:4] if v >= 0.05)
            rows.append([kind.name, side, f"{per_chunk:.0f}",
                         f"{calls:.2f}" if use_strace else "-", top_calls or "-"])
            if kind is bench.candidate:
                report.target(f"{kind.name} {side}: {per_chunk:.0f} instructions per chunk "
                              f"(<= {TARGET_INSTR_PER_CHUNK})", per_chunk <= TARGET_INSTR_PER_CHUNK)
                if use_strace:
                    report.target(f"{kind.name} {side}: {calls:.2f} system calls per chunk "
                                  f"(<= {TARGET_SYSCALLS_PER_CHUNK})",
                                  calls <= TARGET_SYSCALLS_PER_CHUNK)
            profiles.append((f"{kind.name} {side}", wd / f"{kind.name}-{side}-{size}.callgrind",
                             wd / f"{kind.name}-{side}-0.callgrind"))
    bench.drop_file(size)
    bench.drop_file(0)
    Report.table(["program", "side", "instructions/chunk", "syscalls/chunk", "main syscalls/chunk"],
                 rows)
    if not use_strace:
        print("  system calls: skipped, strace is not installed")
    for title, long_run, empty_run in profiles:
        print(f"\n  {title}: instructions per chunk by function (self cost)")
        for line in top_functions(long_run, empty_run, chunks, args.top):
            print("    " + line)
        print(f"  {title}: the same for our own functions, callees included")
        for line in top_functions(long_run, empty_run, chunks, args.top, inclusive=True, ours=True):
            print("    " + line)


def window(bench, args, report):
    size = args.window_mib * MiB
    section(f"windowed downloads through the relay: {args.window_mib} MiB, "
            f"delays {','.join(map(str, args.delays_us))} us one way")
    rows, gains, defaults = [], {}, {}
    for delay in args.delays_us:
        base = bench.download(bench.baseline, size, delay_us=delay)
        wins = {w: bench.download(bench.candidate, size, window=w, delay_us=delay)
                for w in args.windows}
        http = bench.http_download(size, delay_us=delay)
        best = max(r.mbps() for r in wins.values())
        row = [f"{delay}", f"{base.mbps():.2f}"] + [f"{wins[w].mbps():.2f}" for w in args.windows]
        row += [f"{http.mbps():.1f}", f"{best / http.mbps():.3f}"]
        if 0 in wins:
            defaults[delay] = wins[0].mbps() / http.mbps()
        if 1 in wins and 64 in wins:
            gains[delay] = wins[64].mbps() / wins[1].mbps()
            row.append(f"{gains[delay]:.1f}")
        else:
            row.append("-")
        rows.append(row)
    bench.drop_file(size)
    Report.table(["delay us", "stop-and-wait baseline MB/s"]
                 + [f"window {w or 'default'} MB/s" for w in args.windows]
                 + ["http MB/s", "best window / http", "window 64 / window 1"], rows)
    if WINDOW_GAIN_DELAY_US in defaults:
        d = defaults[WINDOW_GAIN_DELAY_US]
        report.target(f"the default window at {d:.2f} of http through {WINDOW_GAIN_DELAY_US} us "
                      f"(>= {TARGET_RELAY_HTTP_RATIO})", d >= TARGET_RELAY_HTTP_RATIO)
    if WINDOW_GAIN_DELAY_US in gains:
        g = gains[WINDOW_GAIN_DELAY_US]
        report.target(f"window 64 at {g:.1f}x window 1 through {WINDOW_GAIN_DELAY_US} us "
                      f"(>= {TARGET_WINDOW_GAIN:.0f}x)", g >= TARGET_WINDOW_GAIN)
    else:
        print(f"  window target not judged: needs windows 1 and 64 and a {WINDOW_GAIN_DELAY_US} us delay")


def relay(bench, args, report):
    size = args.window_mib * MiB
    section(f"the relay's own cost: {args.window_mib} MiB, direct and through the relay "
            f"at 0 us, {args.relay_runs} runs each, alternated")
    widest = 0 if 0 in args.windows else max(args.windows)
    res = {k: [] for k in ("base", "base_relay", "win", "win_relay", "http", "http_relay")}
    for _ in range(args.relay_runs):
        res["base"].append(bench.download(bench.baseline, size))
        res["base_relay"].append(bench.download(bench.baseline, size, delay_us=0))
        res["win"].append(bench.download(bench.candidate, size, window=widest))
        res["win_relay"].append(bench.download(bench.candidate, size, window=widest, delay_us=0))
        res["http"].append(bench.http_download(size))
        res["http_relay"].append(bench.http_download(size, delay_us=0))
    bench.drop_file(size)
    rows = []
    for name, direct, through in (("stop-and-wait baseline", "base", "base_relay"),
                                  (f"{bench.candidate.name} window {widest or 'default'}",
                                   "win", "win_relay"),
                                  ("http.server + curl", "http", "http_relay")):
        d = med([r.mbps() for r in res[direct]])
        t = med([r.mbps() for r in res[through]])
        ratio = med([b.mbps() / a.mbps() for a, b in zip(res[direct], res[through])])
        cpu = med([r.cpu_ms_per_mib(r.relay) for r in res[through]])
        rows.append([name, f"{d:.1f}", f"{t:.1f}", f"{ratio:.3f}", f"{cpu:.2f}"])
    Report.table(["traffic", "direct MB/s", "relay 0 us MB/s", "ratio", "relay CPU ms/MiB"], rows)
    print("  a stop-and-wait exchange pays the relay's two extra hops on every round trip;"
          " the stream shows what the relay can carry")


def distance(bench, args, report):
    size = args.distance_mib * MiB
    delay = args.distance_us
    section(f"far away: {args.distance_mib} MiB through the relay at {delay} us each way, "
            f"defaults, {args.runs} runs each, alternated")
    http, get = [], []
    for _ in range(args.runs):
        http.append(bench.http_download(size, delay_us=delay))
        get.append(bench.download(bench.candidate, size, delay_us=delay))
    bench.drop_file(size)
    rows = []
    for name, rs in (("http.server + curl", http), (f"{bench.candidate.name} get", get)):
        rates = [r.size / MiB / r.seconds for r in rs]
        rows.append([name, f"{med(rates):.0f}", f"{min(rates):.0f}-{max(rates):.0f}",
                     f"{med([r.seconds / h.seconds for r, h in zip(http, rs)]):.2f}"])
    Report.table(["program", "MiB/s", "range", "of http"], rows)
    ratio = med([h.seconds / g.seconds for g, h in zip(get, http)])
    report.target(f"{bench.candidate.name} get at {ratio:.2f} of http.server + curl through "
                  f"{delay} us (>= {TARGET_DISTANCE_HTTP_RATIO})",
                  ratio >= TARGET_DISTANCE_HTTP_RATIO)


def part_of(src, part, length):
    """A .part that holds the first `length` bytes of `src`."""
    with open(src, "rb") as fin, open(part, "wb") as fout:
        left = length
        while left > 0:
            block = fin.read(min(left, 4 * MiB))
            fout.write(block)
            left -= len(block)


def timed_resume(bench, args, src, part_length):
    """A get that resumes from a .part of `part_length` bytes: seconds until
    it says it resumes (both ends have hashed the prefix by then), seconds of
    the whole run."""
    target = bench.out / src.name
    part_of(src, bench.out / (src.name + ".part"), part_length)
    server, port = start_listener(lambda p: bench.candidate.server(p, src))
    try:
        client = Proc(bench.candidate.client(port, bench.out, src.name, None), capture=True)
        started = None
        for line in client.popen.stdout:
            if "resuming at" in line:
                started = time.monotonic()
                break
        client.drain_stdout()
        status = client.wait(run_timeout(args, src.stat().st_size))
        if status != 0 or started is None:
            raise RunError(f"the resumed get exited {status} (resumed: {started is not None}): "
                           f"{client.stderr.strip()}")
        if not same_file(src, target):
            raise RunError("the resumed copy differs from the original")
        target.unlink()
    finally:
        server.stop()
    return started - client.start, client.end - client.start


def resume(bench, args, report):
    if bench.candidate is bench.baseline:
        report.skip("resume: the baseline has no digest and no resume")
        return
    size = args.resume_mib * MiB
    section(f"resume and digest: {args.resume_mib} MiB, the default get (SHA-256 checked end "
            f"to end) against get --strict, {args.runs} runs each, alternated")
    strict = Kind("qbxshare --strict", bench.candidate.server,
                  lambda port, d, n, w: [bench.tools.qbxshare, "get", "--strict", "--port", port,
                                         "--to", d, "127.0.0.1", n])
    verified, unverified = [], []
    for _ in range(args.runs):
        verified.append(bench.download(bench.candidate, size))
        unverified.append(bench.download(strict, size))
    bench.drop_file(size)
    rows = []
    for name, rs in (("get (verified)", verified), ("get --strict", unverified)):
        rows.append([name, f"{med([r.mbps() for r in rs]):.1f}",
                     f"{min(r.mbps() for r in rs):.1f}-{max(r.mbps() for r in rs):.1f}",
                     f"{med([r.cpu_ms_per_mib(r.server) for r in rs]):.2f}",
                     f"{med([r.cpu_ms_per_mib(r.client) for r in rs]):.2f}",
                     f"{max(r.server.rss_mib() for r in rs):.1f}",
                     f"{max(r.client.rss_mib() for r in rs):.1f}"])
    Report.table(["program", "MB/s", "range", "server CPU ms/MiB", "client CPU ms/MiB",
                  "server RSS MiB", "client RSS MiB"], rows)
    ratio = med([v.mbps() / u.mbps() for v, u in zip(verified, unverified)])
    print("  ratio: median of the pairwise ratios of each verified run to the --strict run "
          "after it")
    report.target(f"verified get at {ratio:.2f} of get --strict (>= {TARGET_VERIFIED_RATIO})",
                  ratio >= TARGET_VERIFIED_RATIO)

    big = bench.file(2 * size)
    starts, totals = [], []
    for _ in range(args.relay_runs):
        start, total = timed_resume(bench, args, big, size)
        starts.append(start)
        totals.append(total)
    bench.drop_file(2 * size)
    Report.table(["resume", "start s", "range", "whole run s"],
                 [[f"at {args.resume_mib} MiB of {2 * args.resume_mib} MiB",
                   f"{med(starts):.2f}", f"{min(starts):.2f}-{max(starts):.2f}",
                   f"{med(totals):.2f}"]])
    print("  start: from the client's start to its 'resuming at' line, once the client has "
          "hashed its .part and the server the same prefix of its file")


def hosts(bench, args, report):
    between_hosts.measure(bench, args, section, Report.table, RunError)


SECTIONS = {"speed": speed, "lan": lan, "memory": memory, "instructions": instructions,
            "window": window, "relay": relay, "many-small": trees.many_small,
            "many-mib": trees.many_mib, "one-folder": trees.one_folder,
            "clients": crowds.clients, "idle": crowds.idle, "distance": distance,
            "resume": resume, "hosts": hosts, "secure": secure.measure,
            "windows": windows_on_x.windows, "browsers": browsers.measure}
# Under valgrind and strace the programs run many times slower.
SLOW_SECTIONS = {"instructions"}


def int_list(text):
    return [int(x) for x in text.split(",") if x]


def triple(text):
    values = int_list(text)
    if len(values) != 3 or min(values) < 1:
        raise argparse.ArgumentTypeError(f"three positive numbers, not '{text}'")
    return values


# Every size small: the benchmarks themselves checked in seconds.
QUICK = {"runs": 1, "relay_runs": 1, "share_runs": 1, "speed_mib": 8, "memory_mib": [4, 32],
         "instr_mib": 4, "window_mib": 4, "delays_us": [0, 500], "small_tree": [200, 10, 4],
         "mib_tree": [20, 2, 1024], "folder_tree": [2000, 20, 4], "clients_mib": 4,
         "idle": [5, 8, 100], "idle_mib": 1, "idle_settle": 3.0, "distance_mib": 8,
         "resume_mib": 8}


def default_build():
    build = REPO / "build"
    if (build / "bin" / "baseline_server").exists():
        return build
    found = sorted(REPO.glob("build*/bin/baseline_server"))
    return found[0].parent.parent if found else build


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=None, help="build folder (default: build/)")
    p.add_argument("--only", default=None,
                   help="sections to run, comma separated: " + ",".join(SECTIONS) +
                   " (default: all but " + ",".join(sorted(SLOW_SECTIONS)) + ")")
    p.add_argument("--slow", action="store_true",
                   help="also run the slow sections: " + ",".join(sorted(SLOW_SECTIONS)))
    p.add_argument("--candidate", choices=("qbxshare", "baseline"), default="qbxshare",
                   help="what is measured against the baseline")
    p.add_argument("--runs", type=int, default=5, help="runs of each program in the speed section")
    p.add_argument("--relay-runs", type=int, default=3)
    p.add_argument("--speed-mib", type=int, default=256)
    p.add_argument("--memory-mib", type=int_list, default=[16, 1024], help="SMALL,LARGE")
    p.add_argument("--instr-mib", type=int, default=64,
                   help="the profiled download; large enough that a window of requests ahead "
                   "runs steadily")
    p.add_argument("--window-mib", type=int, default=64)
    p.add_argument("--delays-us", type=int_list, default=[0, 500, 1000])
    p.add_argument("--windows", type=int_list, default=[1, 16, 64, 1024, 0],
                   help="windows through the relay; 0 is qbxshare's default")
    p.add_argument("--core", type=int, default=None,
                   help="the core for the one-core runs (default: 0, or the first allowed)")
    p.add_argument("--top", type=int, default=15, help="functions shown per profile")
    p.add_argument("--run-timeout", type=float, default=300.0,
                   help="seconds a download may take beyond its expected time")
    p.add_argument("--window-driver", default=None, help="driver of the window programs")
    p.add_argument("--tmp", default=None, help="folder for the temporary files")
    p.add_argument("--share-runs", type=int, default=3,
                   help="rounds of the sections on many files and many clients")
    p.add_argument("--small-tree", type=triple, default=[10000, 100, 4], help="FILES,FOLDERS,KIB")
    p.add_argument("--mib-tree", type=triple, default=[1000, 10, 1024], help="FILES,FOLDERS,KIB")
    p.add_argument("--folder-tree", type=triple, default=[100000, 100, 4],
                   help="FILES,FOLDERS,KIB of the large share; one folder's files are fetched")
    p.add_argument("--clients", type=int_list, default=[8, 32], help="clients at once, per row")
    p.add_argument("--clients-mib", type=int, default=256)
    p.add_argument("--idle", type=triple, default=[25, 8, 1000],
                   help="ADDRESSES,PER_ADDRESS,FROM_ONE idle connections")
    p.add_argument("--idle-mib", type=int, default=4, help="the file the real client gets")
    p.add_argument("--idle-settle", type=float, default=10.0,
                   help="seconds for every idle connection to get its list or be closed")
    p.add_argument("--distance-mib", type=int, default=128)
    p.add_argument("--distance-us", type=int, default=2000)
    p.add_argument("--resume-mib", type=int, default=1024,
                   help="the verified and --strict downloads; the resume starts this far into a "
                   "file twice as large")
    p.add_argument("--quick", action="store_true",
                   help="every size small, one round: a check of the benchmarks, not a figure")
    args = p.parse_args()
    if args.quick:
        # Sizes given on the command line still win.
        p.set_defaults(**QUICK)
        args = p.parse_args()

    if args.only is None:
        only = [s for s in SECTIONS if s not in SLOW_SECTIONS or args.slow]
    else:
        only = [s for s in args.only.split(",") if s]
        if args.slow:
            only += [s for s in SLOW_SECTIONS if s not in only]
    unknown = [s for s in only if s not in SECTIONS]
    if unknown or not only:
        p.error(f"unknown sections: {','.join(unknown)}")
    if len(args.memory_mib) != 2:
        p.error("--memory-mib takes SMALL,LARGE")
    if args.runs < 1 or args.relay_runs < 1 or args.share_runs < 1:
        p.error("runs must be at least 1")
    allowed = sorted(os.sched_getaffinity(0))
    if args.core is None:
        args.core = 0 if 0 in allowed else allowed[0]
    args.build = Path(args.build) if args.build else default_build()

    if not args.clients or min(args.clients) < 1:
        p.error("--clients takes counts of 1 and more")
    # MiB on disk at once: the shared files and their copies.
    space = {"speed": 2 * args.speed_mib, "lan": 2 * args.speed_mib,
             "memory": 2 * max(args.memory_mib), "instructions": 2 * args.instr_mib,
             "window": 2 * args.window_mib, "relay": 2 * args.window_mib,
             "many-small": 2 * args.small_tree[0] * max(args.small_tree[2], 4) / 1024,
             "many-mib": 2 * args.mib_tree[0] * max(args.mib_tree[2], 4) / 1024,
             "one-folder": 2 * args.folder_tree[0] * max(args.folder_tree[2], 4) / 1024,
             "clients": (1 + max(args.clients)) * args.clients_mib,
             "idle": 2 * args.idle_mib, "distance": 2 * args.distance_mib,
             "resume": 4 * args.resume_mib,
             "hosts": 2 * args.window_mib, "secure": 2 * secure.SECURE_MIB,
             "windows": windows_on_x.SPACE_MIB,
             "browsers": 2 * browsers.FILE_MIB}
    need = int(max(space[s] for s in only) * MiB) + 64 * MiB

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    tmp = None
    try:
        tools = Tools(args)
        tmp = Path(tempfile.mkdtemp(prefix="qbxbench-", dir=args.tmp))
        free = shutil.disk_usage(tmp).free
        if free < need:
            raise RunError(f"{tmp} has {free // MiB} MiB free, the run needs {need // MiB} MiB")
        bench = Bench(args, tools, tmp)
        print(f"QBX Share benchmarks: {bench.candidate.name} against the baseline; "
              f"build {args.build}; {os.cpu_count()} cores, one-core runs on core {args.core}; "
              f"load average {os.getloadavg()[0]:.1f}; files in {tmp}")
        report = Report()
        for name in SECTIONS:
            if name in only:
                SECTIONS[name](bench, args, report)
    except RunError as e:
        print(f"\nrun failed: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 2
    finally:
        stop_everything()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)

    missed = [t for t, ok in report.targets if not ok]
    print(f"\n{len(report.targets) - len(missed)} targets met, {len(missed)} missed")
    Report.table(["target", "met"], [[t, "yes" if ok else "no"] for t, ok in report.targets])
    for text in report.skipped:
        print(f"  skipped: {text}")
    skipped = [s for s in SLOW_SECTIONS if s not in only]
    if skipped and args.only is None:
        print(f"  not run: {','.join(sorted(skipped))} (slow; add --slow)")
    # A missed target is a finding of the run, not a failure to make it.
    return 0


if __name__ == "__main__":
    sys.exit(main())
