"""The section of bench/run.py on the two window programs on a real X server
(Xvfb with openbox): one large file and a set of several files, each fetched
by the windows (the client's list, several entries selected, one Download)
and by `qbxshare get`, alternating them round by round; and both windows'
lists with 100,000 entries."""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from benchkit import MiB, Proc, Report, RunError, med, same_file, section, start_listener

TARGET_WINDOWS_OF_GET = 0.8   # the windows' rate over qbxshare get's, one file and a set
LARGE_MIB = 1024
SET_FILES = 16
SET_FILE_MIB = 64
LIST_ENTRIES = 100000
# On disk at once: the large file, the set, and a copy of the larger of them.
SPACE_MIB = LARGE_MIB + SET_FILES * SET_FILE_MIB + max(LARGE_MIB, SET_FILES * SET_FILE_MIB)

FIGURES = re.compile(r"client run ([\d.]+) s")
LIST_LINE = re.compile(r"^(client|server) (\S+) ([\d.]+) ms$", re.M)


class XServer:
    """Xvfb on a display it picks itself, with openbox managing it."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RunError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.home = tempfile.mkdtemp(prefix="qbx-bench-x-")
        self.env = {"DISPLAY": ":" + number.decode().strip(), "HOME": self.home,
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config"), "QT_QPA_PLATFORM": "xcb"}
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **self.env},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                             env={**os.environ, **self.env}, capture_output=True,
                             text=True).stdout.find("window id") < 0:
            if time.monotonic() > deadline:
                raise RunError("openbox did not take the screen")
            time.sleep(0.1)
        return self

    def __exit__(self, *exc):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.home, ignore_errors=True)


def make_set(folder, count, size):
    folder.mkdir(parents=True, exist_ok=True)
    files = []
    for i in range(count):
        path = folder / f"part-{i:03d}.bin"
        with open(path, "wb") as f:
            f.write(os.urandom(MiB) * (size // MiB))
        files.append(path)
    return files


def by_get(bench, files, out):
    """`qbxshare get` of `files` (one folder) from `qbxshare serve`: seconds."""
    tool = bench.tools.qbxshare
    server, port = start_listener(lambda p: [tool, "serve", "--port", p] + [str(f) for f in files])
    try:
        names = [str(f) for f in files] if len(files) > 1 else [files[0].name]
        client = Proc([tool, "get", "--port", port, "--to", out, "127.0.0.1"] + names)
        if client.wait(600) != 0:
            raise RunError(f"qbxshare get exited {client.status}: {client.stderr.strip()}")
    finally:
        server.stop()
    return client.end - client.start


def by_windows(bench, files, out, x):
    """The window programs on the X server: the client process's whole run, seconds."""
    proc = Proc([bench.tools.window_driver, "--display", "--to", out] + [str(f) for f in files],
                capture=True, env=x.env)
    if proc.wait(600) != 0:
        raise RunError(f"window driver exited {proc.status}: {proc.stderr.strip()}")
    m = FIGURES.search(proc.popen.stdout.read())
    return float(m.group(1)) if m else proc.end - proc.start


def check_and_clear(files, out):
    for f in files:
        if not same_file(f, out / f.name):
            raise RunError(f"{f.name}: the copy differs from the original")
        (out / f.name).unlink()


def windows(bench, args, report):
    if not bench.tools.window_driver or not shutil.which("Xvfb") or not shutil.which("openbox"):
        print("  skipped: needs qbxshare_window_bench, Xvfb and openbox")
        return
    section(f"the window programs on Xvfb with openbox against qbxshare get: one file of "
            f"{LARGE_MIB} MiB and a set of {SET_FILES} files of {SET_FILE_MIB} MiB, "
            f"{args.runs} rounds each, alternated; lists of {LIST_ENTRIES} entries")
    large = [bench.file(LARGE_MIB * MiB)]
    several = make_set(bench.tmp / "set", SET_FILES, SET_FILE_MIB * MiB)
    out = bench.out
    rows, judged = [], []
    with XServer() as x:
        for label, files in ((f"one file, {LARGE_MIB} MiB", large),
                             (f"{SET_FILES} files of {SET_FILE_MIB} MiB", several)):
            size = sum(f.stat().st_size for f in files)
            get_s, win_s = [], []
            for _ in range(args.runs):
                get_s.append(by_get(bench, files, out))
                check_and_clear(files, out)
                win_s.append(by_windows(bench, files, out, x))
                check_and_clear(files, out)
            ratio = med([g / w for g, w in zip(get_s, win_s)])
            rows.append([label, f"{size / 1e6 / med(get_s):.1f}", f"{size / 1e6 / med(win_s):.1f}",
                         f"{ratio:.3f}"])
            judged.append((f"windows at {ratio:.3f} of qbxshare get, {label} "
                           f"(>= {TARGET_WINDOWS_OF_GET})", ratio >= TARGET_WINDOWS_OF_GET))
        lists = subprocess.run([bench.tools.bin / "qbxshare_list_bench", str(LIST_ENTRIES)],
                               env={**os.environ, **x.env}, capture_output=True, text=True,
                               timeout=600)
    bench.drop_file(LARGE_MIB * MiB)
    shutil.rmtree(bench.tmp / "set", ignore_errors=True)
    Report.table(["download", "qbxshare get MB/s", "windows MB/s", "windows / get"], rows)
    print("  MB/s is 10^6 bytes per second of the client's whole run; the ratio is the median"
          " of the rounds' ratios")
    steps = {}
    for window, step, ms in LIST_LINE.findall(lists.stdout):
        steps.setdefault(step, {})[window] = ms
    Report.table(["list step", "client ms", "server ms"],
                 [[s, v.get("client", "-"), v.get("server", "-")] for s, v in steps.items()])
    for text, ok in judged:
        report.target(text, ok)
