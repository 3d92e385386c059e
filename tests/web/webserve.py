"""`qbxshare serve --web` on a terminal of its own (a pty, so that it draws
its QR codes), its output read as it comes; for the browser port's tests."""
import codecs
import os
import pty
import re
import signal
import subprocess
import threading
import time

URL_LINE = re.compile(r"Open in a browser: (http://([0-9.]+):([0-9]+)(/t/[A-Za-z0-9_-]+/))")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
WAIT_S = 20


class Failed(Exception):
    pass


class WebServer:
    def __init__(self, qbxshare, paths, extra=()):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(
            [qbxshare, "serve", "--port", "0", "--web", "0", *extra, "--", *paths],
            stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, close_fds=True,
            env={**os.environ, "LC_ALL": "C.UTF-8"})
        os.close(slave)
        self.text = ""
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(URL_LINE)

    def _read(self):
        # A character of several bytes may be cut between two reads.
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            with self.lock:
                if not data:
                    self.closed = True
                    self.lock.notify_all()
                    return
                # The terminal ends lines with CR LF; a CR may come alone at
                # the end of a read.
                self.text += decoder.decode(data).replace("\r", "")
                self.lock.notify_all()

    def wait_for(self, pattern, after=0, count=1):
        """The text from `after` on once `pattern` matches `count` times in it."""
        deadline = time.monotonic() + WAIT_S
        with self.lock:
            while len(re.findall(pattern, self.text[after:])) < count:
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "closed", False):
                    raise Failed(f"no {pattern!r} in the output:\n{self.text}")
                self.lock.wait(left)
            return self.text[after:]

    def urls(self, after=0):
        """The printed addresses (newest last) with their QR codes' lines."""
        lines = self.text[after:].split("\n")
        found = []
        for i, line in enumerate(lines):
            m = URL_LINE.search(line)
            if not m:
                continue
            qr = []
            for following in lines[i + 1:]:
                plain = ANSI.sub("", following)
                if not plain or any(c not in " \u2580\u2584\u2588" for c in plain):
                    break
                qr.append(plain)
            found.append((m.group(1), m.group(3), m.group(4), qr))
        return found

    def base(self, after=0):
        """The page's address on 127.0.0.1: the tests reach nothing else."""
        _, port, path, _ = self.urls(after)[-1]
        return f"http://127.0.0.1:{port}{path}"

    def renew(self):
        mark = len(self.text)
        self.proc.send_signal(signal.SIGUSR2)
        self.wait_for(URL_LINE, after=mark)
        return self.base(after=mark)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)


def qr_bitmap(lines, scale=4):
    """A PGM image of a QR code drawn with half blocks: each character is two
    modules one above the other, dark where the block is drawn."""
    halves = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
    rows = []
    for line in lines:
        top = [halves[c][0] for c in line]
        bottom = [halves[c][1] for c in line]
        rows += [top, bottom]
    width = max(len(r) for r in rows) + 8
    rows = [[0] * 4 + r + [0] * (width - 4 - len(r)) for r in rows]
    rows = [[0] * width] * 4 + rows + [[0] * width] * 4
    out = bytearray()
    for r in rows:
        line = bytes(0 if dark else 255 for dark in r for _ in range(scale))
        out += line * scale
    return b"P5\n%d %d\n255\n" % (width * scale, len(rows) * scale) + bytes(out)
