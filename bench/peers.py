"""The programs that QBX Share is measured against when it serves many files
or many clients: nginx (autoindex, one worker) with wget and curl, and an
rsync daemon with the rsync client. Each server is an ordinary child of the
run on a free port, its configuration in a folder of the run; it is stopped
with the rest. bench/install-peers.sh installs them."""

import os
import shutil
import socket
import time
from pathlib import Path

from benchkit import START_TIMEOUT, Proc, RunError

PORT_TRIES = 10
# The page of each folder that wget keeps beside the files.
WGET_PAGE = "index.html"


def missing(*programs):
    """The programs of `programs` that are not on the PATH."""
    return [p for p in programs if shutil.which(p) is None]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_on_free_port(name, argv_for_port):
    """Starts a server that prints no start line; it is up once it accepts.
    A port that another program took in the meantime makes the child fail
    to bind and end, and another port is tried."""
    last = ""
    for _ in range(PORT_TRIES):
        port = free_port()
        proc = Proc(argv_for_port(port))
        deadline = time.monotonic() + START_TIMEOUT
        while proc.alive() and time.monotonic() < deadline:
            if accepts(port):
                # Someone else's listener would answer too; ours is still alive.
                time.sleep(0.05)
                if proc.alive():
                    return proc, port
            time.sleep(0.02)
        if proc.alive():
            proc.kill()
            raise RunError(f"{name} did not accept connections within {START_TIMEOUT:.0f} s")
        time.sleep(0.1)  # lets the last words of its standard error arrive
        last = proc.stderr.strip()
    raise RunError(f"{name} did not start on any of {PORT_TRIES} free ports: {last}")


class Nginx:
    """nginx as one process (no master, so one worker) serving `root` with
    autoindex, configured as Debian's default site is for static files."""

    def __init__(self, folder, root):
        self.folder = Path(folder)
        self.root = Path(root)
        self.folder.mkdir(parents=True, exist_ok=True)

    def _argv(self, port):
        d = self.folder
        conf = d / "nginx.conf"
        # Every path nginx would otherwise take from its build goes here, so
        # it needs nothing of the system's nginx and no root.
        conf.write_text(f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {self.root};
        autoindex on;
    }}
}}
""")
        return ["nginx", "-p", d, "-c", conf, "-e", d / "error.log"]

    def start(self):
        """(process, port)"""
        return start_on_free_port("nginx", self._argv)


class RsyncDaemon:
    """`rsync --daemon` in the foreground with one read-only module, `share`,
    at `root`."""

    def __init__(self, folder, root):
        self.folder = Path(folder)
        self.root = Path(root)
        self.folder.mkdir(parents=True, exist_ok=True)

    def _argv(self, port):
        conf = self.folder / "rsyncd.conf"
        # As root the daemon would become nobody, who may not read the run's
        # private folder; it stays who started it.
        conf.write_text(f"""use chroot = no
uid = {os.getuid()}
gid = {os.getgid()}
max connections = 0
log file = {self.folder}/rsyncd.log
[share]
    path = {self.root}
    read only = yes
""")
        return ["rsync", "--daemon", "--no-detach", "--config", conf, "--address", "127.0.0.1",
                "--port", port]

    def start(self):
        return start_on_free_port("rsync daemon", self._argv)


def wget_tree(port, out):
    """The whole tree below nginx's root into `out`, with each folder's page
    kept as its index.html (wget's -R leaves them behind as .tmp files)."""
    return ["wget", "-q", "-r", "-np", "-nH", "-l", "inf", "-e", "robots=off", "-P", out,
            f"http://127.0.0.1:{port}/"]


def rsync_tree(port, out):
    return ["rsync", "-a", f"rsync://127.0.0.1:{port}/share/", f"{out}/"]


def curl_file(port, name, target):
    return ["curl", "-sS", "--fail", "-o", target, f"http://127.0.0.1:{port}/{name}"]
