"""A LAN of hosts in network namespaces, for tests of what crosses a network.

    with Lan() as lan:
        a = lan.add_host("a", 1)                             # 10.77.0.1 on br0
        b = lan.add_host("b", 2, delay_ms=2, jitter_ms=1)    # 10.77.0.2, 2 ms each way
        lan.start_responders(a, b)                           # avahi-daemon on each
        server = a.start([qbxshare, "serve", ...])
        a.drop(percent=1)                                    # 1 % of a's packets, both ways
        a.heal()

Every namespace is named PREFIX-PID-NAME after the process that made it. The
bridges live in a switch namespace of their own (PREFIX-PID-sw), so the
machine's own network gets no interface, address or rule. A plain link is a
veth pair into a bridge; a link with delay is a tap on each of two vde_switch
processes with a wirefilter between them. Faults are nftables rules in the
host's own namespace. Each host has its own host name (a UTS namespace per
program) and points D-Bus at its own bus, never at the machine's.

Everything is torn down when the Lan is closed, also after a failure or a
SIGTERM; what a killed run left behind (namespaces and folders of the prefix
whose PID is gone) is swept when the next Lan is made.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

SUBNET = "10.77.0"
# The bridges and the part of SUBNET each one holds: the second one takes the
# upper half, so that every address stays inside SUBNET.
BRIDGES = {"br0": (0, 24), "br1": (128, 25)}
PREFIX = "qbxnet"
START_S = 10  # the bound of any daemon's start

TOOLS = {
    "ip": "iproute2",
    "nft": "nftables",
    "vde_switch": "vde2",
    "wirefilter": "vde2",
    "dbus-daemon": "dbus",
    "avahi-daemon": "avahi-daemon",
    "setpriv": "util-linux",
    "unshare": "util-linux",
    "hostname": "hostname",
}


class Unavailable(Exception):
    """This machine cannot make the LAN (not root, no namespaces, a tool missing)."""


class Failed(Exception):
    """Something on the LAN did not do what it should."""


def _tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def _run(argv, timeout=20, check=True, **kwargs):
    result = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                            timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise Failed(f"{' '.join(map(str, argv))}: {result.stderr.strip() or result.returncode}")
    return result


def wait_until(what, done, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.01)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def namespaces():
    out = _run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def remove_namespace(ns):
    # A namespace lives on while a process is in it, so its programs go first.
    for _ in range(50):
        pids = [int(p) for p in _run(["ip", "netns", "pids", ns], check=False).stdout.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
    _run(["ip", "netns", "del", ns], check=False)


def sweep(prefix=PREFIX):
    """Removes what runs of `prefix` left behind when their process is gone."""
    owner = re.compile(rf"^{re.escape(prefix)}-(\d+)-")
    for ns in namespaces():
        m = owner.match(ns)
        if m and not _pid_alive(int(m.group(1))):
            remove_namespace(ns)
    for folder in Path(tempfile.gettempdir()).glob(f"{prefix}-*"):
        m = owner.match(folder.name)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(folder, ignore_errors=True)


class Proc:
    """A program on a host; its output goes to files, so it never blocks on
    a pipe nobody reads, and can be searched while it runs."""

    def __init__(self, argv, logs, name, env, keep_stdin=False):
        self.name = name
        self.out_path = logs / f"{name}.out"
        self.err_path = logs / f"{name}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(
                [str(a) for a in argv], env=env, stdout=out, stderr=err,
                # vde_switch and wirefilter leave at the end of their console's
                # input: a pipe that only this process holds open.
                stdin=subprocess.PIPE if keep_stdin else subprocess.DEVNULL)
        self.started = time.monotonic()
        self.ended = None

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def poll(self):
        status = self.popen.poll()
        if status is not None and self.ended is None:
            self.ended = time.monotonic()
        return status

    def wait_for(self, pattern, timeout=START_S):
        """The first match of `pattern` in its output, once it is there."""
        regex = re.compile(pattern, re.M)

        def found():
            m = regex.search(self.stdout) or regex.search(self.stderr)
            if m:
                return m
            if self.poll() is not None:
                raise Failed(f"{self.name} ended ({self.popen.returncode}) before printing "
                             f"{pattern!r}: {self.stderr.strip()[-600:]}")
            return None
        return wait_until(f"{pattern!r} from {self.name}", found, timeout)

    def wait(self, timeout):
        try:
            self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failed(f"{self.name} did not end within {timeout} s") from None
        return self.poll()

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL for one that does not leave; its status."""
        if self.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.popen.stdin:
            self.popen.stdin.close()
        return self.poll()

    def kill(self):
        if self.poll() is None:
            self.popen.kill()
            self.popen.wait()
        self.poll()


class Link:
    def __init__(self, ifname, address, bridge):
        self.ifname = ifname
        self.address = address
        self.bridge = bridge
        self.wire = None  # a Wire where the link has delay or a rate


class Wire:
    """The wirefilter between the two vde_switch processes of a link."""

    def __init__(self, switch, near, far, delay_ms, jitter_ms, rate_bytes):
        self.switch = switch
        self.ends = (near, far)
        self.rate_bytes = rate_bytes
        self.proc = None
        self.rewire(delay_ms, jitter_ms)

    def _plugged(self):
        # A switch holds a socket for each port that a plug has taken.
        return all(any(e.name != "ctl" for e in end.iterdir()) for end in self.ends)

    def rewire(self, delay_ms, jitter_ms=0):
        if self.proc:
            self.proc.stop()
            wait_until("the old wirefilter to unplug", lambda: not self._plugged(), START_S)
        argv = ["wirefilter", "-v", f"{self.ends[0]}:{self.ends[1]}"]
        if delay_ms or jitter_ms:
            argv += ["-d", f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}"]
        if self.rate_bytes:
            argv += ["-b", str(int(self.rate_bytes))]
        self.proc = self.switch.start(argv, keep_stdin=True)
        wait_until("the wirefilter to plug in", self._plugged, START_S)


class Namespace:
    """A network namespace that runs programs: a host, or the switch."""

    def __init__(self, lan, name):
        self.lan = lan
        self.name = name
        self.ns = f"{lan.tag}-{name}"
        self.dir = lan.dir / name
        self.dir.mkdir()
        # Until a responder is started, a bus that does not exist: a program
        # here must never reach the machine's own responder.
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.dir}/no-bus")
        self._count = 0

    def command(self, argv, private_run=False):
        """`argv` as it runs here: in this namespace, under this name, ended
        with the test (parent death signal)."""
        setup = 'hostname "$0" && '
        if private_run:
            # A /run of its own, where a responder keeps its pid file and socket.
            setup += "mount -t tmpfs tmpfs /run && "
        return (["setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", self.ns,
                 "unshare", "--uts", "sh", "-c", setup + 'exec "$@"', self.name]
                + [str(a) for a in argv])

    def start(self, argv, name=None, keep_stdin=False, private_run=False):
        """Starts a program here; the Lan stops it at the end if it still runs."""
        self._count += 1
        label = f"{self.name}-{name or Path(str(argv[0])).name}-{self._count}"
        proc = Proc(self.command(argv, private_run), self.lan.dir / "logs", label, self.env,
                    keep_stdin)
        self.lan.procs.append(proc)
        return proc

    def run(self, argv, timeout):
        """Runs a program here to its end: a CompletedProcess with .seconds."""
        started = time.monotonic()
        try:
            result = subprocess.run(self.command(argv), env=self.env, capture_output=True,
                                    text=True, errors="replace", timeout=timeout,
                                    stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise Failed(f"{' '.join(map(str, argv))} on {self.name} did not end within "
                         f"{timeout} s") from None
        result.seconds = time.monotonic() - started
        return result


class Host(Namespace):
    def __init__(self, lan, name):
        super().__init__(lan, name)
        self.links = []
        self._faults = False

    @property
    def address(self):
        """The address on the first bridge."""
        return self.links[0].address

    def addresses(self):
        return [link.address for link in self.links]

    # -- a responder -----------------------------------------------------

    def launch_responder(self):
        """Starts a private system bus and avahi-daemon on this host's links;
        the programs started here from now on use them. The avahi-daemon's
        Proc, which says when it is ready (Lan.start_responders)."""
        bus = self.dir / "bus"
        (self.dir / "bus.conf").write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig>\n"
            "  <type>system</type>\n"
            f"  <listen>unix:path={bus}</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            '  <policy context="default">\n'
            '    <allow user="*"/><allow own="*"/>\n'
            '    <allow send_destination="*"/><allow receive_sender="*"/>\n'
            "  </policy>\n"
            "</busconfig>\n")
        self.start(["dbus-daemon", f"--config-file={self.dir / 'bus.conf'}", "--nofork",
                    "--nopidfile"], name="dbus")
        wait_until(f"the bus of {self.name}", bus.exists, START_S)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={bus}"
        (self.dir / "avahi-daemon.conf").write_text(
            "[server]\n"
            f"host-name={self.name}\n"
            "use-ipv4=yes\n"
            "use-ipv6=no\n"
            f"allow-interfaces={','.join(link.ifname for link in self.links)}\n"
            "enable-dbus=yes\n"
            "ratelimit-interval-usec=1000000\n"
            "ratelimit-burst=1000\n"
            "[wide-area]\n"
            "enable-wide-area=no\n"
            "[publish]\n"
            "publish-hinfo=no\n"
            "publish-workstation=no\n"
            "[reflector]\n"
            "enable-reflector=no\n")
        return self.start(["avahi-daemon", "-f", self.dir / "avahi-daemon.conf",
                           "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"],
                          name="avahi", private_run=True)

    # -- faults ----------------------------------------------------------

    def _ifnames(self):
        return "{ " + ", ".join(f'"{link.ifname}"' for link in self.links) + " }"

    def drop(self, percent=100, rules=("",)):
        """Drops packets on this host's links, both ways: `percent` of those
        that each of `rules` (nftables matches; "" is every packet) names."""
        if not self._faults:
            self._nft("add table inet qbxfault\n"
                      "add chain inet qbxfault input { type filter hook input priority -10; }\n"
                      "add chain inet qbxfault output { type filter hook output priority -10; }\n")
            self._faults = True
        share = "" if percent >= 100 else f"numgen random mod 10000 < {round(percent * 100)} "
        script = ""
        for rule in rules:
            for chain, match in (("input", "iifname"), ("output", "oifname")):
                script += (f"add rule inet qbxfault {chain} {match} {self._ifnames()} {rule} "
                           f"{share}counter drop\n")
        self._nft(script)

    def dropped(self):
        """Packets that the rules of drop() have dropped so far."""
        if not self._faults:
            return 0
        out = _run(["ip", "netns", "exec", self.ns, "nft", "list", "table", "inet",
                    "qbxfault"]).stdout
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))

    def heal(self):
        """Takes every fault of drop() away."""
        if self._faults:
            self._nft("delete table inet qbxfault\n")
            self._faults = False

    def _nft(self, script):
        _run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=script)

    def set_delay(self, delay_ms, jitter_ms=0):
        """Changes the delay each way of the first link, one made with a
        delay or a rate (add_host)."""
        self.links[0].wire.rewire(delay_ms, jitter_ms)

    # -- counters --------------------------------------------------------

    def rx_bytes(self):
        """Bytes received on all of this host's links so far."""
        out = _run(["ip", "-n", self.ns, "-j", "-s", "link", "show"]).stdout
        names = {link.ifname for link in self.links}
        return sum(i["stats64"]["rx"]["bytes"] for i in json.loads(out) if i["ifname"] in names)


class Lan:
    """The switch namespace with its bridge br0, and the hosts added to it.

    With `mtu_packets` a host hands its links one packet of at most the MTU
    at a time, as a wire carries them, so a rule of Host.drop drops one
    packet, not a 64 KiB burst of them; this costs speed (a few tens of MB/s
    a link, where a veth pair with segmentation offload moves hundreds)."""

    def __init__(self, prefix=PREFIX, mtu_packets=True):
        self.mtu_packets = mtu_packets
        self.procs = []
        self.namespaces = []
        self.dir = None
        self._handlers = {}
        if os.geteuid() != 0:
            raise Unavailable("network namespaces need root")
        missing = sorted({f"{t} ({p})" for t, p in TOOLS.items() if not _tool(t)})
        if missing:
            raise Unavailable(f"missing {', '.join(missing)}; "
                              "scripts/install-deps.sh installs them")
        sweep(prefix)
        self.tag = f"{prefix}-{os.getpid()}"
        self.dir = Path(tempfile.mkdtemp(prefix=self.tag + "-"))
        (self.dir / "logs").mkdir()
        try:
            self.switch = self._namespace(Namespace(self, "sw"), unavailable_on_failure=True)
            self.add_bridge("br0")
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        # A SIGTERM (ctest's time-out, a user) must still tear everything down.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            self._handlers[sig] = signal.signal(sig, self._terminated)
        return self

    def __exit__(self, *exc):
        self.close()
        for sig, handler in self._handlers.items():
            signal.signal(sig, handler)
        return False

    @staticmethod
    def _terminated(sig, _frame):
        raise SystemExit(128 + sig)

    def _namespace(self, place, unavailable_on_failure=False):
        result = _run(["ip", "netns", "add", place.ns], check=False)
        if result.returncode != 0:
            if unavailable_on_failure:
                raise Unavailable(f"cannot make a network namespace: {result.stderr.strip()}")
            raise Failed(f"ip netns add {place.ns}: {result.stderr.strip()}")
        self.namespaces.append(place.ns)
        # IPv4 only: no IPv6 link-local addresses, router solicitations or
        # duplicate address detection on the links.
        _run(["ip", "netns", "exec", place.ns, "sysctl", "-q", "-w",
              "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"])
        _run(["ip", "-n", place.ns, "link", "set", "lo", "up"])
        return place

    def add_bridge(self, name):
        if name not in BRIDGES:
            raise ValueError(f"bridges are {', '.join(BRIDGES)}")
        # Without snooping the bridge floods multicast as a plain switch does.
        _run(["ip", "-n", self.switch.ns, "link", "add", name, "type", "bridge",
              "mcast_snooping", "0"])
        _run(["ip", "-n", self.switch.ns, "link", "set", name, "up"])

    def add_host(self, name, number, bridges=("br0",), delay_ms=None, jitter_ms=0,
                 rate_bytes=None):
        """A host with a link to each of `bridges` (eth0, eth1, ...), at
        SUBNET.number on br0 and SUBNET.(128 + number) on br1. With
        `delay_ms` (each way) or `rate_bytes` (a second) its first link goes
        through a wirefilter."""
        if not 1 <= number <= 126:
            raise ValueError("host numbers are 1 to 126")
        if len(name) > 8:
            raise ValueError("host names are at most 8 characters")
        host = self._namespace(Host(self, name))
        for index, bridge in enumerate(bridges):
            base, length = BRIDGES[bridge]
            link = Link(f"eth{index}", f"{SUBNET}.{base + number}", bridge)
            outer = f"{name}-{link.ifname}"
            if index == 0 and (delay_ms is not None or rate_bytes is not None):
                link.wire = self._wired_link(host, link, outer, delay_ms or 0, jitter_ms,
                                             rate_bytes)
            else:
                _run(["ip", "-n", self.switch.ns, "link", "add", outer, "type", "veth", "peer",
                      "name", link.ifname, "netns", host.ns])
            _run(["ip", "-n", self.switch.ns, "link", "set", outer, "master", bridge, "up"])
            if self.mtu_packets:  # see the class
                _run(["ip", "-n", host.ns, "link", "set", link.ifname, "gso_max_segs", "1"])
            _run(["ip", "-n", host.ns, "link", "set", link.ifname, "up"])
            _run(["ip", "-n", host.ns, "addr", "add", f"{link.address}/{length}", "dev",
                  link.ifname])
            host.links.append(link)
        return host

    def _wired_link(self, host, link, outer, delay_ms, jitter_ms, rate_bytes):
        """A tap in the switch namespace and one in the host, each on a
        vde_switch of its own, and a wirefilter joining the two switches."""
        if not Path("/dev/net/tun").exists():
            raise Unavailable("links with delay need /dev/net/tun")
        near = self.dir / f"{outer}.sw"
        far = self.dir / f"{outer}.host"
        self.switch.start(["vde_switch", "-s", near, "-t", outer], keep_stdin=True)
        host.start(["vde_switch", "-s", far, "-t", link.ifname], keep_stdin=True)
        for place, dev in ((self.switch, outer), (host, link.ifname)):
            wait_until(f"the tap {dev}",
                       lambda: _run(["ip", "-n", place.ns, "link", "show", dev], check=False)
                       .returncode == 0, START_S)
        return Wire(self.switch, near, far, delay_ms, jitter_ms, rate_bytes)

    def start_responders(self, *hosts):
        """A responder on each of `hosts` (Host.launch_responder), started
        side by side, since each probes its host name for a second."""
        for responder in [h.launch_responder() for h in hosts]:
            responder.wait_for(r"Server startup complete")

    def close(self):
        for proc in reversed(self.procs):
            proc.stop(timeout=5)
        self.procs = []
        for ns in reversed(self.namespaces):
            remove_namespace(ns)
        self.namespaces = []
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
