#!/usr/bin/env python3
"""Both window programs on a virtual display of their own, driven as a person
does: keys, mouse moves and clicks through XTEST (xdotool). A file is shared,
downloaded and compared, the server is stopped under a connected client, and
both windows are closed by keys. Then a folder is shared by `QBXShareServer
DIR`, several of its files are selected with the keyboard and downloaded as
one set (through a relay that delays, so the rate line can be seen), and
compared. A screenshot of every step goes to --out.

Each step waits for what a person would see before the next: the window
that has the keyboard focus, a window gone, a port listening, a connection
made, the list received. Keys go to a window once its program takes them: a
program that is still busy with a window it just closed (a file picker
waits for its helper thread before it goes) can drop the keys of that
moment although the window manager already shows the next window in front.

Exit status 0 when every step did what it should; the first step that did
not is named on stderr.
"""
import argparse
import filecmp
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The bound of any one wait. A wait ends as soon as its event comes; only a
# step that fails waits this long, so it is generous for a busy machine.
STEP_S = 90


class Failed(Exception):
    pass


def stop(p):
    """Ends a child that still runs: politely first, then for sure."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait_for(what, done, timeout=STEP_S):
    """Until done() gives a true value, which it returns; the time it took is
    printed, so a slow step shows in the test's output."""
    started = time.monotonic()
    deadline = started + timeout
    while True:
        value = done()
        if value:
            print(f"{what}: after {time.monotonic() - started:.2f} s", flush=True)
            return value
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def within(done, timeout):
    """Whether done() holds within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def free_port():
    # The windows take ports 1 to 9999 only, so port 0 cannot be asked for.
    for _ in range(200):
        port = 1024 + int.from_bytes(os.urandom(2), "little") % (9999 - 1024)
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    raise Failed("no free port from 1024 to 9999")


def tcp_states(port):
    """The TCP states on 127.0.0.1/any with `port` at one end, from /proc."""
    states = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state = fields[1], fields[2], fields[3]
                    if int(local.split(":")[1], 16) == port or int(remote.split(":")[1], 16) == port:
                        states.append((int(local.split(":")[1], 16), state))
        except FileNotFoundError:
            pass
    return states


def listening(port):
    return any(p == port and s == "0A" for p, s in tcp_states(port))


def established(port):
    return any(s == "01" for _, s in tcp_states(port))


def read_by_client(port):
    """The client's connection to `port` has received bytes and its program
    has read them all: the file list has reached the window."""
    r = subprocess.run(["ss", "-tinH", "state", "established", f"( dport = :{port} )"],
                       capture_output=True, text=True, timeout=STEP_S)
    lines = r.stdout.splitlines()
    for socket_line, info in zip(lines[::2], lines[1::2]):
        unread = int(socket_line.split()[0])
        received = re.search(r"bytes_received:(\d+)", info)
        if received and int(received.group(1)) > 0 and unread == 0:
            return True
    return False


class Desktop:
    """Xvfb on a display it picks itself, openbox on it, and the input."""

    def __init__(self, out_dir, home):
        self.out_dir = out_dir
        self.shots = 0
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(out_dir, "Xvfb.log"), "w"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + STEP_S
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.xvfb.poll() is not None:
                raise Failed("Xvfb did not start")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise Failed("Xvfb did not start")
            number += chunk
        os.close(read_end)
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), HOME=home,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime,
                        QT_QPA_PLATFORM="xcb", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        for name in ("XDG_DESKTOP_DIR", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        wm_log = os.path.join(out_dir, "openbox.log")
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=open(wm_log, "w"))
        wait_for("openbox", self.wm_ready)

    def wm_ready(self):
        if self.wm.poll() is not None or self.xvfb.poll() is not None:
            raise Failed(f"openbox (status {self.wm.poll()}) or Xvfb (status {self.xvfb.poll()}) "
                         "ended as they started; see openbox.log and Xvfb.log")
        # Set on the root window once the window manager manages the screen;
        # a window mapped before that would get no frame and no focus.
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                           capture_output=True, text=True, timeout=STEP_S)
        return "window id" in r.stdout

    def close(self):
        for p in (self.wm, self.xvfb):
            stop(p)

    def xdo(self, *args, timeout=STEP_S):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                           timeout=timeout)
        if r.returncode != 0:
            raise Failed(f"xdotool {' '.join(args)}: {r.stderr.strip() or r.returncode}")
        return r.stdout.strip()

    def xdo_ok(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                           timeout=STEP_S)
        return r.returncode == 0 and r.stdout.strip()

    def window(self, name, timeout=STEP_S):
        """The visible window titled exactly `name`, waited for."""
        try:
            found = self.xdo("search", "--sync", "--onlyvisible", "--name", f"^{name}$",
                             timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"no window titled {name!r} within {timeout} s")
        return found.split()[0]

    def exists(self, window):
        return subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True,
                              timeout=STEP_S).returncode == 0

    def closed(self, window, what):
        """Until `window` is destroyed: its program is done with it, not
        merely its window unmapped."""
        wait_for(f"{what} to close", lambda: not self.exists(window))

    def active(self):
        return self.xdo_ok("getactivewindow")

    def expect_active(self, window, what):
        wait_for(f"{what} to have the keyboard focus", lambda: self.active() == window)

    def user_time(self, window):
        """_NET_WM_USER_TIME, which the program sets on its window as it
        takes a key press or a click there."""
        r = subprocess.run(["xprop", "-id", window, "_NET_WM_USER_TIME"], env=self.env,
                           capture_output=True, text=True, timeout=STEP_S)
        found = re.search(r"= (\d+)", r.stdout)
        return int(found.group(1)) if found else None

    def ready(self, window, what):
        """Until `window` has the focus and its program takes keys there: a
        lone Shift, which changes nothing anywhere, is pressed until the
        window shows that it took one."""
        self.expect_active(window, what)
        before = self.user_time(window)

        def took_shift():
            # A Shift that was dropped is pressed again; the bound is the
            # outer wait's.
            self.xdo("key", "shift")
            return within(lambda: self.user_time(window) != before, 0.5)
        wait_for(f"{what} to take keys", took_shift)

    def key(self, *keys):
        self.xdo("key", "--delay", "60", *keys)

    def type(self, text):
        self.xdo("type", "--delay", "40", text)

    def click_at(self, window, fx, fy):
        """A left click at a fraction of `window`'s width and height."""
        geometry = dict(line.strip().split("=") for line in
                        self.xdo("getwindowgeometry", "--shell", window).splitlines())
        x = int(geometry["X"]) + int(int(geometry["WIDTH"]) * fx)
        y = int(geometry["Y"]) + int(int(geometry["HEIGHT"]) * fy)
        # Not --sync: it waits for a move that never comes when the pointer
        # is there already. Each xdotool has left its events with the display
        # when it ends, so the click comes after the move.
        self.xdo("mousemove", str(x), str(y))
        self.xdo("click", "1")

    def shot(self, name, window="root"):
        self.shots += 1
        path = os.path.join(self.out_dir, f"{self.shots:02d}-{name}.png")
        subprocess.run(["import", "-window", window, path], env=self.env, timeout=STEP_S,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run(bin_dir, out_dir, work):
    home = os.path.join(work, "home")
    desktop_dir = os.path.join(home, "Desktop")
    os.makedirs(desktop_dir)
    shared = os.path.join(work, "shared", "report 2026.bin")
    os.makedirs(os.path.dirname(shared))
    with open(shared, "wb") as f:
        f.write(os.urandom(300 * 1024 + 17))
    port = free_port()

    d = Desktop(out_dir, home)
    programs = []
    try:
        def start(name, arguments=()):
            log = open(os.path.join(out_dir, f"{name}.log"), "a")
            p = subprocess.Popen([os.path.join(bin_dir, name), *arguments], env=d.env, cwd=work,
                                 stdout=log, stderr=subprocess.STDOUT)
            programs.append(p)
            return p

        # 1. Server: port, Add... with the path typed into the picker, Start.
        server_p = start("QBXShareServer")
        server = d.window("QBX Share Server")
        d.ready(server, "the new server window")
        d.shot("server-opened")
        # The port field has the focus as the window opens: typing replaces 6000.
        d.type(str(port))
        d.key("alt+a")
        picker = wait_for("the file picker", lambda: (a := d.active()) and a != server and a)
        d.ready(picker, "the file picker")
        d.shot("server-picker")
        d.type(shared)
        d.key("Return")
        d.closed(picker, "the picker")
        d.ready(server, "the server window after the picker")
        d.shot("server-file-added")
        d.key("alt+s")
        wait_for(f"the server to listen on {port}", lambda: listening(port))
        d.shot("server-started")

        # 2. Client: address and port, Connect, the file, Download.
        client_p = start("QBXShareClient")
        client = d.window("QBX Share Client")
        d.ready(client, "the new client window")
        d.shot("client-opened")
        d.key("alt+i")
        d.type("127.0.0.1")
        d.key("alt+p")
        d.type(str(port))
        d.shot("client-typed")
        d.key("alt+c")
        wait_for("the client's connection", lambda: established(port))
        # The list comes after the connection.
        wait_for("the file list to reach the client", lambda: read_by_client(port))
        d.shot("client-connected")
        d.key("alt+s", "Down")
        d.shot("client-file-picked")
        d.key("alt+w")
        box = d.window("QBXShareClient")
        d.ready(box, "the download's box")
        d.shot("client-downloaded")
        d.key("Return")
        d.closed(box, "the box")
        d.ready(client, "the client window after its box")
        downloaded = os.path.join(desktop_dir, os.path.basename(shared))
        if not os.path.exists(downloaded) or not filecmp.cmp(shared, downloaded, shallow=False):
            raise Failed(f"{downloaded} is not a copy of {shared}")

        # 3. Stop Server under the connected client, answered Yes.
        d.click_at(server, 0.93, 0.12)  # the activity log, right of the client window
        d.ready(server, "the server window after a click")
        d.key("shift+Tab", "space")
        question = d.window("QBXShareServer")
        d.ready(question, "the server's question")
        d.shot("server-stop-question")
        d.key("alt+y")
        wait_for(f"the server to stop listening on {port}", lambda: not listening(port))
        # The client's box comes up in front, with the focus, by itself.
        client_box = d.window("QBXShareClient")
        d.ready(client_box, "the client's box")
        d.shot("client-told")
        d.key("Return")
        d.closed(client_box, "the client's box")
        wait_for("the connection to end", lambda: not established(port))
        d.ready(client, "the client window after its box")
        d.shot("client-idle")

        # 4. Escape closes the idle client, Enter (Exit) the stopped server.
        d.key("Escape")
        wait_for("the client to end", lambda: client_p.poll() is not None)
        d.shot("client-closed")
        d.click_at(server, 0.93, 0.12)
        d.ready(server, "the server window after a click")
        d.key("Return")
        wait_for("the server to end", lambda: server_p.poll() is not None)
        d.shot("server-closed")
        for name, p in (("QBXShareClient", client_p), ("QBXShareServer", server_p)):
            if p.returncode != 0:
                raise Failed(f"{name} ended with status {p.returncode}")

        several_files(d, bin_dir, work, desktop_dir, start, programs)
    except Failed:
        try:
            d.shot("failed")
        except Exception:
            pass
        raise
    finally:
        for p in programs:
            stop(p)
        d.close()


def several_files(d, bin_dir, work, desktop_dir, start, programs):
    """5. A folder shared from the command line, several files fetched as a set."""
    tree = os.path.join(work, "tree")
    files = {"a.bin": 24, "b.bin": 20, os.path.join("sub", "c.bin"): 28}  # MiB
    for name, mib in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as f:
            f.write(os.urandom(mib << 20))
    port = free_port()
    server_p = start("QBXShareServer", [tree])
    server = d.window("QBX Share Server")
    d.ready(server, "the server window with the folder")
    d.type(str(port))
    d.key("alt+s")
    wait_for(f"the server to listen on {port}", lambda: listening(port))
    d.shot("server-folder-started")

    # The client comes through a relay that holds each message 100 ms, so the
    # set takes seconds.
    relay_port = free_port()
    relay = subprocess.Popen([os.path.join(bin_dir, "delay_relay"), "--listen", str(relay_port),
                              "--target", f"127.0.0.1:{port}", "--delay-us", "100000"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    programs.append(relay)
    wait_for(f"the relay to listen on {relay_port}", lambda: listening(relay_port))

    client_p = start("QBXShareClient")
    client = d.window("QBX Share Client")
    d.ready(client, "the client window again")
    # The last start's address comes back; the port is the relay's.
    d.key("alt+p")
    d.type(str(relay_port))
    d.key("alt+c")
    wait_for("the client's connection", lambda: established(relay_port))
    wait_for("the folder's list to reach the client", lambda: read_by_client(relay_port))
    # The list holds the first pass's file above the folder's three. The
    # list takes the focus with the caret on its first entry; Down goes to
    # the second, Shift+End takes the rest with it.
    d.key("alt+s", "Down", "shift+End")
    d.shot("client-several-selected")
    d.key("alt+w")
    # The line below the list shows the file, the rate and the time left
    # once the rate has been sampled, every half second: a second and a half
    # gives the pictures three samples. They only show it; nothing is decided
    # on the time.
    wait_for("the first file to arrive", lambda: any(
        os.path.exists(os.path.join(desktop_dir, name)) for name in ("a.bin.part", "a.bin")))
    time.sleep(1.5)
    d.shot("client-rate-line")
    d.shot("client-rate-line-window", client)
    box = d.window("QBXShareClient", timeout=2 * STEP_S)
    d.ready(box, "the set's summary")
    d.shot("client-summary")
    d.key("Return")
    d.closed(box, "the summary")
    for name in files:
        got = os.path.join(desktop_dir, name)
        if not os.path.exists(got) or not filecmp.cmp(os.path.join(tree, name), got, shallow=False):
            raise Failed(f"{got} is not a copy of {os.path.join(tree, name)}")

    d.ready(client, "the client window after the summary")
    d.key("Escape")
    wait_for("the client to end", lambda: client_p.poll() is not None)
    # The server tells of the client's leaving in a box of its own.
    server_box = d.window("QBXShareServer")
    d.ready(server_box, "the server's box")
    d.key("Return")
    d.closed(server_box, "the server's box")
    d.click_at(server, 0.93, 0.12)
    d.ready(server, "the server window after a click")
    d.key("Return")
    wait_for("the server to end", lambda: server_p.poll() is not None)
    stop(relay)
    for name, p in (("QBXShareClient", client_p), ("QBXShareServer", server_p)):
        if p.returncode != 0:
            raise Failed(f"{name} ended with status {p.returncode}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder of QBXShareServer and QBXShareClient")
    parser.add_argument("--out", required=True, help="folder for the screenshots and logs")
    args = parser.parse_args()
    for tool in ("Xvfb", "openbox", "xdotool", "xprop", "import"):
        if not shutil.which(tool):
            print(f"keyboard_run: {tool} is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qbx-desktop.") as work:
        try:
            run(os.path.abspath(args.bin), os.path.abspath(args.out), work)
        except (Failed, subprocess.TimeoutExpired) as e:
            print(f"keyboard_run: FAILED: {e} (screenshots in {args.out})", file=sys.stderr)
            return 1
    print(f"keyboard_run: passed in {time.monotonic() - started:.1f} s, screenshots in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
