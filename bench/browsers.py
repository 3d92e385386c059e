"""The section of bench/run.py on the browser port of `qbxshare serve --web`:
one large file through it against nginx on the same file, both fetched by
curl into a file, and a folder of many 1 MiB files as one ZIP against
`zip -0 -r - folder | socat` into a file over loopback, each pair alternated
round by round."""

import queue
import re
import shutil
import threading
import time
import zipfile

import peers
from benchkit import MiB, Proc, Report, RunError, med, run_client, same_file, section
from trees import Tree

TARGET_FILE_OF_NGINX = 1.0   # one file: the browser port's rate over nginx's
TARGET_ZIP_OF_ZIP = 0.8      # a folder as a ZIP: over zip -0 | socat
FILE_MIB = 1024
QUICK_FILE_MIB = 32
ZIP_TREE = (1000, 10, 1024)  # files, folders, KiB
QUICK_ZIP_TREE = (50, 2, 1024)
URL = re.compile(r"Open in a browser: http://[0-9.]+:([0-9]+)(/t/[A-Za-z0-9_-]+/)")


class WebServing:
    """qbxshare serve --web on a free port, its page's address on 127.0.0.1."""

    def __init__(self, qbxshare, path):
        self.proc = Proc([qbxshare, "serve", "--port", "0", "--web", "0", path], capture=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.popen.stdout],
                         daemon=True).start()
        deadline = time.monotonic() + 10
        while True:
            try:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                self.proc.kill()
                raise RunError(f"qbxshare serve --web printed no address: {self.proc.stderr}")
            if (m := URL.search(line)):
                self.base = f"http://127.0.0.1:{m.group(1)}{m.group(2)}"
                return


def curl(url, target):
    return ["curl", "-sS", "--fail", "-o", target, url]


def timed(argv, timeout, shell=False):
    """Seconds of one run that exited 0."""
    proc, failure = run_client(["sh", "-c", argv] if shell else argv, timeout)
    if failure:
        raise RunError(f"{argv}: {failure}")
    return proc.end - proc.start


def one_file(bench, args, report, mib):
    size = mib * MiB
    src = bench.file(size)
    target = bench.out / "copy"
    timeout = args.run_timeout + size / (20 * MiB)
    web = WebServing(bench.tools.qbxshare, src)
    nginx, port = peers.Nginx(bench.tmp / "nginx", src.parent).start()
    ours, theirs = [], []
    try:
        for _ in range(args.runs):
            for runs, url in ((theirs, f"http://127.0.0.1:{port}/{src.name}"),
                              (ours, web.base + f"f/{src.parent.name}/{src.name}")):
                seconds = timed(curl(url, target), timeout)
                if not same_file(src, target):
                    raise RunError(f"the copy from {url} differs")
                target.unlink()
                runs.append(size / 1e6 / seconds)
    finally:
        web.proc.stop()
        nginx.stop()
        bench.drop_file(size)
    ratio = med([o / t for o, t in zip(ours, theirs)])
    Report.table(["one file of %d MiB, curl into a file" % mib, "MB/s", "range"],
                 [["nginx (sendfile, one worker)", f"{med(theirs):.0f}",
                   f"{min(theirs):.0f}-{max(theirs):.0f}"],
                  ["qbxshare serve --web", f"{med(ours):.0f}",
                   f"{min(ours):.0f}-{max(ours):.0f}"]])
    report.target(f"a file through the browser port at {ratio:.2f} of nginx "
                  f"(>= {TARGET_FILE_OF_NGINX})", ratio >= TARGET_FILE_OF_NGINX)


def folder_zip(bench, args, report, shape):
    files, folders, kib = shape
    root = bench.tmp / "zip-share" / "folder"
    tree = Tree(root, files, folders, kib).make()
    target = bench.out / "folder.zip"
    timeout = args.run_timeout + tree.bytes / (20 * MiB)
    web = WebServing(bench.tools.qbxshare, root)
    ours, theirs = [], []
    try:
        for _ in range(args.runs):
            # A connection to see whether it listens would be its one
            # connection: the kernel's table tells instead.
            port = peers.free_port()
            receiver = Proc(["socat", "-u", f"TCP-LISTEN:{port},reuseaddr",
                             f"OPEN:{target},creat,trunc"], sample=False)
            wait_listening(port)
            start = time.monotonic()
            timed(f"cd {root.parent} && zip -q -0 -r - {root.name} | "
                  f"socat -u - TCP:127.0.0.1:{port}", timeout, shell=True)
            receiver.wait(timeout)
            theirs.append(tree.bytes / 1e6 / (receiver.end - start))
            check_zip(target, files)
            target.unlink()
            seconds = timed(curl(web.base + f"z/{root.name}", target), timeout)
            ours.append(tree.bytes / 1e6 / seconds)
            check_zip(target, files)
            target.unlink()
    finally:
        web.proc.stop()
        shutil.rmtree(root.parent, ignore_errors=True)
    ratio = med([o / t for o, t in zip(ours, theirs)])
    Report.table([f"{files} files of {kib} KiB as one ZIP", "MB/s", "range"],
                 [["zip -0 -r - | socat, into a file", f"{med(theirs):.0f}",
                   f"{min(theirs):.0f}-{max(theirs):.0f}"],
                  ["qbxshare serve --web, curl into a file", f"{med(ours):.0f}",
                   f"{min(ours):.0f}-{max(ours):.0f}"]])
    report.target(f"a folder as a ZIP through the browser port at {ratio:.2f} of zip | socat "
                  f"(>= {TARGET_ZIP_OF_ZIP})", ratio >= TARGET_ZIP_OF_ZIP)


def wait_listening(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            if any(line.split()[1].endswith(f":{port:04X}") and line.split()[3] == "0A"
                   for line in f.readlines()[1:]):
                return
        time.sleep(0.01)
    raise RunError(f"socat did not listen on {port}")


def check_zip(path, files):
    with zipfile.ZipFile(path) as z:
        # zip adds an entry for each folder as well.
        names = [n for n in z.namelist() if not n.endswith("/")]
        if len(names) != files or z.testzip() is not None:
            raise RunError(f"{path} is not a whole ZIP of {files} files")


def measure(bench, args, report):
    mib = QUICK_FILE_MIB if args.quick else FILE_MIB
    shape = QUICK_ZIP_TREE if args.quick else ZIP_TREE
    section(f"browsers: one file of {mib} MiB through the browser port against nginx, and "
            f"{shape[0]} files of {shape[2]} KiB as one ZIP against zip -0 | socat; "
            f"{args.runs} rounds each, alternated")
    if bench.candidate.name != "qbxshare":
        report.skip("browsers: measures qbxshare only")
        return
    missing = peers.missing("nginx", "curl", "zip", "socat")
    if missing:
        report.skip(f"browsers: {', '.join(missing)} missing (bench/install-peers.sh)")
        return
    one_file(bench, args, report, mib)
    folder_zip(bench, args, report, shape)
    print("  MB/s: 10^6 bytes of the files a second, from the client's start to its end (for "
          "zip | socat, to the receiver's end); ratio: median of the pairwise ratios")
