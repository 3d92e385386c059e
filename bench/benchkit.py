"""What every benchmark of QBX Share needs: children that are measured and
always stopped, servers started on free ports, and the report's tables."""

import os
import random
import re
import signal
import subprocess
import statistics
import sys
import threading
import time
from pathlib import Path

MiB = 1 << 20

START_TIMEOUT = 60.0         # a server under valgrind starts slowly
STOP_TIMEOUT = 30.0
PORT_TRIES = 30


class RunError(Exception):
    """The run could not be made (not a missed target)."""


# --------------------------------------------------------------------------
# Processes: every one started is registered and stopped at the end.

_live = []
_live_lock = threading.Lock()


class Proc:
    """A child whose end time and resource use are taken by wait4."""

    def __init__(self, argv, capture=False, cwd=None, sample=True, env=None):
        self.argv = [str(a) for a in argv]
        self.start = time.monotonic()
        self.popen = subprocess.Popen(
            self.argv, cwd=cwd, stdin=subprocess.DEVNULL,
            env={**os.environ, **env} if env else None,
            stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, errors="replace")
        self.pid = self.popen.pid
        self.end = None
        self.status = None
        self.rusage = None
        self.stderr = ""
        self.hwm_kib = 0
        self._done = threading.Event()
        with _live_lock:
            _live.append(self)
        threading.Thread(target=self._reap, daemon=True).start()
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        # Many clients at once would cost the run a sampling thread each.
        if sample:
            threading.Thread(target=self._sample_hwm, daemon=True).start()

    def _reap(self):
        _, status, rusage = os.wait4(self.pid, 0)
        self.end = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.popen.returncode = self.status
        self.rusage = rusage
        self._done.set()

    def read_hwm(self):
        """Peak RSS of the program itself. ru_maxrss of a child would also
        count the memory of this Python process, which the child had until it
        called exec; VmHWM belongs to the program's own address space."""
        try:
            with open(f"/proc/{self.signal_target()}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
                        break
        except (OSError, ValueError):
            pass

    def _sample_hwm(self):
        # The peak only grows, so the last sample before the end is the
        # figure, short of what the last few milliseconds add.
        while not self._done.wait(0.02):
            self.read_hwm()

    def _drain_stderr(self):
        # Keeps a chatty child from blocking on a full pipe.
        text = self.popen.stderr.read()
        self.stderr = text[-4000:]

    def drain_stdout(self):
        def run():
            for _ in self.popen.stdout:
                pass
        threading.Thread(target=run, daemon=True).start()

    def alive(self):
        return not self._done.is_set()

    def finished(self, timeout):
        """True once the child has ended, False when `timeout` passed first."""
        return self._done.wait(timeout)

    def wait(self, timeout):
        if not self._done.wait(timeout):
            self.kill()
            raise RunError(f"timed out after {timeout:.0f} s: {' '.join(self.argv)}")
        return self.status

    def signal_target(self):
        # strace runs the program as its child; the signal is for the program.
        if self.argv and Path(self.argv[0]).name == "strace":
            try:
                kids = Path(f"/proc/{self.pid}/task/{self.pid}/children").read_text().split()
                if kids:
                    return int(kids[0])
            except OSError:
                pass
        return self.pid

    def stop(self, timeout=STOP_TIMEOUT):
        if self.alive():
            self.read_hwm()
            try:
                os.kill(self.signal_target(), signal.SIGTERM)
            except ProcessLookupError:
                pass
        if not self._done.wait(timeout):
            self.kill()
            raise RunError(f"did not stop on SIGTERM: {' '.join(self.argv)}")
        return self.status

    def kill(self):
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._done.wait(10)

    def cpu(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    def rss_mib(self):
        return self.hwm_kib / 1024.0


def stop_everything():
    with _live_lock:
        procs = list(_live)
    for p in procs:
        if p.alive():
            try:
                os.kill(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for p in procs:
        if p.alive() and not p._done.wait(5):
            p.kill()


def wait_for_port(proc, timeout=START_TIMEOUT):
    """The port of the child's "... port N" start line, or None if it ended."""
    deadline = time.monotonic() + timeout
    result = {}

    def read():
        for line in proc.popen.stdout:
            m = re.search(r"port (\d+)", line)
            if m:
                result["port"] = int(m.group(1))
                return
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(max(0.0, deadline - time.monotonic()))
    if reader.is_alive():
        proc.kill()
        raise RunError(f"no start line within {timeout:.0f} s: {' '.join(proc.argv)}")
    if "port" in result:
        proc.drain_stdout()
        return result["port"]
    proc.wait(STOP_TIMEOUT)
    return None


def start_listener(argv_for_port):
    """Starts a server on a free port in 1024..9999 (the real programs take
    no other), trying again when the port is taken."""
    last = ""
    for _ in range(PORT_TRIES):
        port = random.randint(1024, 9999)
        proc = Proc(argv_for_port(port), capture=True)
        got = wait_for_port(proc)
        if got is not None:
            return proc, got
        last = proc.stderr.strip()
    raise RunError(f"no free port after {PORT_TRIES} tries: {last}")


def same_file(a, b):
    if a.stat().st_size != b.stat().st_size:
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(4 * MiB)
            if x != fb.read(4 * MiB):
                return False
            if not x:
                return True


# --------------------------------------------------------------------------
# One attempt's clients and servers, and what they cost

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


def start_qbxshare(qbxshare, path):
    return start_listener(lambda p: [qbxshare, "serve", "--port", p, path])


def stop_server(server, failure):
    """Stops a server of one attempt; a server that ends badly spoils it."""
    status = server.stop()
    if failure is None and status != 0:
        last = server.stderr.strip().splitlines()[-1:] or ["no message"]
        return f"the server exited {status}: {last[0]}"
    return failure


# --------------------------------------------------------------------------
# Reporting

class Report:
    def __init__(self):
        self.targets = []  # (description, ok)
        self.skipped = []  # what could not be measured, and why

    def target(self, text, ok):
        self.targets.append((text, ok))
        print(f"  target {'met   ' if ok else 'MISSED'}: {text}")

    def skip(self, text):
        self.skipped.append(text)
        print(f"  skipped: {text}")

    @staticmethod
    def table(header, rows):
        cells = [header] + [[str(c) for c in r] for r in rows]
        widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
        for n, r in enumerate(cells):
            print("  " + "  ".join(c.rjust(w) if i else c.ljust(w)
                                   for i, (c, w) in enumerate(zip(r, widths))))
            if n == 0:
                print("  " + "  ".join("-" * w for w in widths))
        sys.stdout.flush()


def med(values):
    return statistics.median(values) if values else float("nan")


def section(title):
    print(f"\n== {title}")
    sys.stdout.flush()
