"""The section of bench/run.py on the port for paired clients: a download of
1 GiB over TLS against the same download on the plain port of the same
server, alternated, and the time from the pairing code typed to the first
file listed."""

import queue
import re
import shutil
import signal
import threading
import time

from benchkit import MiB, Proc, Report, RunError, med, same_file, section

TARGET_SECURE_RATIO = 0.8     # secure against plain download rate on loopback
TARGET_PAIRING_S = 1.0        # code typed to first file listed
SECURE_MIB = 1024
QUICK_SECURE_MIB = 32


class Serving:
    """qbxshare serve with both ports, its lines read as they come."""

    def __init__(self, qbxshare, path, data):
        self.proc = Proc([qbxshare, "serve", "--port", "0", "--secure-port", "0", path],
                         capture=True, env={"XDG_DATA_HOME": str(data)})
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.plain = self.secure = None
        self.code = None
        while self.plain is None or self.secure is None or self.code is None:
            line = self.next_line(10.0)
            if (m := re.match(r"The server is started at port (\d+)\.$", line)):
                self.plain = int(m.group(1))
            elif (m := re.match(r"Paired clients are accepted at port (\d+)\.$", line)):
                self.secure = int(m.group(1))
            elif line.startswith("Pairing code: "):
                self.code = line[len("Pairing code: "):]

    def _read(self):
        for line in self.proc.popen.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            self.proc.kill()
            raise RunError(f"qbxshare serve said nothing for {timeout:.0f} s: "
                           f"{self.proc.stderr.strip()}")

    def next_code(self):
        while True:
            line = self.next_line(10.0)
            if line.startswith("Pairing code: "):
                self.code = line[len("Pairing code: "):]
                return


def _get(bench, argv, data, src, timeout):
    target = bench.out / src.name
    client = Proc(argv + ["--to", bench.out, "127.0.0.1", src.name],
                  env={"XDG_DATA_HOME": str(data)})
    status = client.wait(timeout)
    if status != 0:
        raise RunError(f"{' '.join(map(str, argv))} exited {status}: {client.stderr.strip()}")
    if not same_file(src, target):
        raise RunError("the secure copy differs from the original")
    target.unlink()
    return size_rate(src.stat().st_size, client.end - client.start)


def size_rate(size, seconds):
    return size / 1e6 / seconds


def _pair(qbxshare, serving, data):
    """Seconds from starting `pair` with the code to its first listed file."""
    start = time.monotonic()
    proc = Proc([qbxshare, "pair", "--code", serving.code, "--secure-port", serving.secure,
                 "127.0.0.1"], capture=True, env={"XDG_DATA_HOME": str(data)})
    listed = None
    for line in proc.popen.stdout:
        if line.startswith("/"):
            listed = time.monotonic()
            break
    status = proc.wait(30)
    if listed is None or status != 0:
        raise RunError(f"qbxshare pair failed ({status}): {proc.stderr.strip()}")
    # A code pairs one client and closes pairing; SIGUSR1 opens it again.
    serving.proc.popen.send_signal(signal.SIGUSR1)
    serving.next_code()
    return listed - start


def measure(bench, args, report):
    mib = QUICK_SECURE_MIB if args.quick else SECURE_MIB
    size = mib * MiB
    section(f"secure: {mib} MiB over TLS on the port for paired clients against the plain "
            f"port of the same server, {args.runs} runs each, alternated; pairing from the "
            "code to the first file listed")
    if bench.candidate.name != "qbxshare":
        report.skip("secure: measures qbxshare only")
        return
    qbxshare = bench.tools.qbxshare
    data = bench.tmp / "secure-data"
    src = bench.file(size)
    serving = Serving(qbxshare, src, data / "server")
    timeout = args.run_timeout + size / (20 * MiB)
    try:
        pairings = [_pair(qbxshare, serving, data / f"paired-{i}") for i in range(args.runs)]
        plain, secure = [], []
        for _ in range(args.runs):
            plain.append(_get(bench, [qbxshare, "get", "--port", serving.plain],
                              data / "stranger", src, timeout))
            secure.append(_get(bench, [qbxshare, "get", "--secure", "--secure-port",
                                       serving.secure], data / "paired-0", src, timeout))
    finally:
        serving.proc.stop()
        bench.drop_file(size)
        shutil.rmtree(data, ignore_errors=True)
    ratio = med([s / p for s, p in zip(secure, plain)])
    Report.table(["download", "MB/s", "range"],
                 [["plain port", f"{med(plain):.0f}", f"{min(plain):.0f}-{max(plain):.0f}"],
                  ["secure port (TLS 1.3)", f"{med(secure):.0f}",
                   f"{min(secure):.0f}-{max(secure):.0f}"]])
    Report.table(["pairing", "median s", "range s"],
                 [["code typed to first file listed", f"{med(pairings):.3f}",
                   f"{min(pairings):.3f}-{max(pairings):.3f}"]])
    print("  MB/s is 10^6 bytes per second of the client's whole run; ratio: median of the"
          " pairwise ratios, secure run to the plain one before it")
    report.target(f"secure download at {ratio:.2f} of the plain one (>= {TARGET_SECURE_RATIO})",
                  ratio >= TARGET_SECURE_RATIO)
    report.target(f"pairing to the first file listed in {med(pairings):.3f} s "
                  f"(< {TARGET_PAIRING_S} s)", med(pairings) < TARGET_PAIRING_S)
