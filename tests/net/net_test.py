#!/usr/bin/env python3
"""qbxshare between hosts on a LAN of network namespaces (lan.py): discovery,
downloads over delay and loss, a pulled cable, many clients, a closed port,
the addresses a server names.

    net_test.py --qbxshare PATH --work DIR CASE

One case a run. Exit status 0 when it passed, 1 when it failed (the reason on
stderr), 77 when this machine cannot make the LAN (one line saying why).
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from lan import Failed, Lan, Unavailable, namespaces, remove_namespace, wait_until  # noqa: E402

SKIP = 77
MiB = 1 << 20
RUN_S = 120  # the bound of any one download
# Client hosts of many_clients; QBX_NET_CLIENTS asks for more where the
# machine has the cores for them.
CLIENTS = 8

# What the client says when it gives up on a server that went silent: no
# answer within --timeout, or a message stalled past --stall-timeout.
GAVE_UP = ("qbxshare: no answer from the server within",
           "An error occurred when receiving a message. The connection is now closed.")
CANNOT_CONNECT = "qbxshare: The client cannot connect to the server."


def check(ok, text):
    if not ok:
        raise Failed(text)


def make_file(path, size, seed=1):
    """`size` bytes that differ at every offset, so a chunk out of place shows."""
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(rnd.randbytes(min(left, MiB)))
            left -= MiB
    return path


def same_prefix(original, copy, length=None):
    """Whether `copy` holds the first `length` bytes of `original` (all of it
    by default)."""
    if length is None:
        if original.stat().st_size != copy.stat().st_size:
            return False
        length = original.stat().st_size
    with open(original, "rb") as a, open(copy, "rb") as b:
        while length > 0:
            n = min(length, 4 * MiB)
            if a.read(n) != b.read(n):
                return False
            length -= n
    return True


class Qbx:
    """The programs under test, as each host runs them."""

    def __init__(self, path):
        self.path = path

    def serve(self, host, *paths, options=()):
        """A server on `host` on a free port: (its Proc, the port)."""
        proc = host.start([self.path, "serve", "--port", "0", *options, *paths])
        port = int(proc.wait_for(r"^The server is started at port (\d+)\.$").group(1))
        return proc, port

    def get_argv(self, server, port, folder, name, options=()):
        return [self.path, "get", "--port", port, "--to", folder, *options, server, name]

    def get(self, host, server, port, folder, name, options=(), timeout=RUN_S):
        folder.mkdir(parents=True, exist_ok=True)
        return host.run(self.get_argv(server, port, folder, name, options), timeout)

    def list(self, host, server, port):
        return host.run([self.path, "list", "--timeout", 10, "--port", port, server], 30)

    def find(self, host, wait_s=2):
        return host.run([self.path, "find", "--wait", wait_s], wait_s + 15)


def established(host, port):
    """The TCP connections to `port` on `host` that are established."""
    out = host.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"], 10).stdout
    return len(out.splitlines())


def listed(find_output, port):
    """The addresses a `find` printed for the server on `port`."""
    return sorted(m.group(1) for m in re.finditer(rf"^(\S+) {port} ", find_output, re.M))


# -------------------------------------------------------------------------

def discovery(lan, qbx, work):
    """A server on a is found from b and c; with two links it is listed once
    for each; stopped, it is gone; with mDNS dropped on its host it is not
    found, but reached by address."""
    lan.add_bridge("br1")
    a = lan.add_host("a", 1, bridges=("br0", "br1"))
    b = lan.add_host("b", 2, bridges=("br0", "br1"))
    c = lan.add_host("c", 3)
    lan.start_responders(a, b, c)
    shared = make_file(work / "notes.txt", 4096)

    server, port = qbx.serve(a, shared)
    started = time.monotonic()
    # Looking for 3 s from the server's start: listed within 3 s, or not.
    finds = {h: h.start([qbx.path, "find", "--wait", 3]) for h in (b, c)}
    server.wait_for(r"^Announced on the local network as \"QBX Share on a\"\.$")
    registered_s = time.monotonic() - started
    for h, proc in finds.items():
        check(proc.wait(20) == 0, f"find on {h.name} failed: {proc.stderr}")
    check(listed(finds[b].stdout, port) == sorted(a.addresses()),
          f"find on b, which shares both bridges with a, listed {listed(finds[b].stdout, port)} "
          f"for a's server, not each of {a.addresses()} once:\n{finds[b].stdout}")
    check(listed(finds[c].stdout, port) == [a.address],
          f"find on c listed {listed(finds[c].stdout, port)}, not [{a.address}]:\n"
          f"{finds[c].stdout}")
    check(f"{a.address} {port} a.local QBX Share on a\n" in finds[c].stdout,
          f"find on c did not give a's name: {finds[c].stdout}")
    at_once = qbx.find(b, 0)
    check(listed(at_once.stdout, port) == sorted(a.addresses()),
          f"find --wait 0 on b after the announcement listed {at_once.stdout!r}")
    print(f"start to announced {registered_s * 1000:.0f} ms; then find --wait 0 on b "
          f"{at_once.seconds * 1000:.0f} ms")

    check(server.stop() == 0, f"serve on a did not stop cleanly: {server.stderr}")
    gone = qbx.find(b)
    check(gone.returncode == 0 and not listed(gone.stdout, port),
          f"find on b still lists the stopped server: {gone.stdout!r} {gone.stderr!r}")

    a.drop(rules=("udp dport 5353", "udp sport 5353"))
    server, port = qbx.serve(a, shared)
    blocked = qbx.find(b, 3)
    check(not listed(blocked.stdout, port),
          f"find on b lists a's server through dropped mDNS: {blocked.stdout!r}")
    # No server found is not an error: find fails only without a responder.
    check(blocked.returncode == 0, f"find on b exited {blocked.returncode}: {blocked.stderr}")
    got = qbx.get(b, a.address, port, work / "b", "notes.txt", options=("--timeout", 10))
    check(got.returncode == 0 and same_prefix(shared, work / "b" / "notes.txt"),
          f"get by address with mDNS dropped: {got.returncode} {got.stderr}")
    check(a.dropped() > 0, "the rules on a dropped no mDNS packet")


def delay(lan, qbx, work):
    """Downloads across a link with 0, 2 and 10 ms each way (1 ms jitter)."""
    s = lan.add_host("s", 1)
    c = lan.add_host("c", 2, delay_ms=0)
    shared = make_file(work / "32m.bin", 32 * MiB)
    server, port = qbx.serve(s, shared)
    for delay_ms, jitter_ms in ((0, 0), (2, 1), (10, 1)):
        c.set_delay(delay_ms, jitter_ms)
        # Every round trip crosses the delay twice: no connection can be
        # made in less, whatever the machine is doing.
        rtt = c.run(["python3", "-c", CONNECT_MS, s.address, port], 20)
        check(rtt.returncode == 0, f"connect from c: {rtt.stderr}")
        floor_ms = 2 * (delay_ms - jitter_ms)
        check(float(rtt.stdout) >= floor_ms * 0.95,
              f"a connection took {float(rtt.stdout):.2f} ms at {delay_ms} ms each way")
        folder = work / f"at-{delay_ms}"
        got = qbx.get(c, s.address, port, folder, shared.name)
        check(got.returncode == 0, f"at {delay_ms} ms: get exited {got.returncode}: {got.stderr}")
        check(same_prefix(shared, folder / shared.name), f"at {delay_ms} ms: the copy differs")
        print(f"{delay_ms} ms each way: {shared.stat().st_size / 1e6 / got.seconds:.1f} MB/s, "
              f"connect {float(rtt.stdout):.2f} ms")
        shutil.rmtree(folder)
    check(server.stop() == 0, f"serve did not stop cleanly: {server.stderr}")


# One TCP connection to HOST PORT, timed in ms; run on the host that connects.
CONNECT_MS = """
import socket, sys, time
t = time.monotonic()
socket.create_connection((sys.argv[1], int(sys.argv[2])), 10).close()
print((time.monotonic() - t) * 1000)
"""


# The client's bounds as it has them by default (--timeout, --stall-timeout),
# and a cut twice as long.
CABLE_BOUND_S = 30
CABLE_OUT_S = 60
CABLE_MIB = 256
GIGABIT = 125_000_000


def pulled_cable(lan, qbx, work):
    """Every packet on the server's link dropped for a while in the middle of
    a download: the client gives up within its bounds with its text, exit 1,
    and keeps what arrived; once the link is back a new get completes it."""
    # A gigabit link, so the download is still under way when it is cut.
    s = lan.add_host("s", 1, rate_bytes=GIGABIT)
    c = lan.add_host("c", 2)
    size = CABLE_MIB * MiB
    shared = make_file(work / "big.bin", size)
    server, port = qbx.serve(s, shared)
    folder = work / "in"
    folder.mkdir()
    copy = folder / shared.name
    # Where the download is written until it is whole and verified.
    partial = folder / (shared.name + ".part")

    get = c.start(qbx.get_argv(s.address, port, folder, shared.name))
    wait_until("a quarter of the file",
               lambda: get.poll() is not None
               or (partial.exists() and partial.stat().st_size >= size // 4), RUN_S)
    check(get.poll() is None, f"the download ended before the cable was pulled: {get.stderr}")
    s.drop()
    pulled = time.monotonic()
    status = get.wait(CABLE_OUT_S + 10)
    gave_up_s = get.ended - pulled
    check(status == 1, f"get exited {status} on a silent link: {get.stderr}")
    check(any(text in get.stderr for text in GAVE_UP), f"get said: {get.stderr!r}")
    print(f"get said: {get.stderr.strip()}")
    # Not before its bound, and long before the link is back; the slack is
    # for a busy machine.
    check(CABLE_BOUND_S * 0.9 <= gave_up_s <= CABLE_BOUND_S + 10,
          f"get gave up {gave_up_s:.1f} s after the cable was pulled, its bound is "
          f"{CABLE_BOUND_S} s")
    check(not copy.exists(), "a cut download stands under the file's own name")
    kept = partial.stat().st_size if partial.exists() else 0
    check(0 < kept < size, f"the partial file holds {kept} of {size} bytes")
    check(same_prefix(shared, partial, kept), "the partial file is not the start of the file")
    print(f"gave up {gave_up_s:.1f} s after the cable was pulled; kept {kept} of {size} bytes")

    time.sleep(max(0.0, pulled + CABLE_OUT_S - time.monotonic()))
    s.heal()
    # What c receives from here on must be the new get's alone, not the old
    # connection's last packets.
    wait_until("the server to let the old connection go",
               lambda: established(s, port) == 0, 3 * CABLE_BOUND_S)
    before = c.rx_bytes()
    again = qbx.get(c, s.address, port, folder, shared.name)
    moved = c.rx_bytes() - before
    check(again.returncode == 0, f"the get after the cut exited {again.returncode}: {again.stderr}")
    check(same_prefix(shared, copy), "the copy after the cut differs")
    missing = size - kept
    if moved >= size:
        print(f"note: the second get moved the whole file ({moved} bytes on the link); "
              "that only the missing part moves is checked once downloads resume")
    else:
        # A resumed download: the rest of the file, its messages and TCP/IP.
        check(moved <= missing * 1.08 + MiB,
              f"the second get moved {moved} bytes for {missing} missing")
    check(server.stop() == 0, f"serve did not stop cleanly: {server.stderr}")


def loss(lan, qbx, work):
    """1 % of the server's packets lost each way: the copy is whole."""
    s = lan.add_host("s", 1)
    c = lan.add_host("c", 2)
    shared = make_file(work / "big.bin", 256 * MiB)
    server, port = qbx.serve(s, shared)
    s.drop(percent=1)
    got = qbx.get(c, s.address, port, work / "in", shared.name)
    check(got.returncode == 0, f"get exited {got.returncode}: {got.stderr}")
    check(same_prefix(shared, work / "in" / shared.name), "the copy differs")
    dropped = s.dropped()
    check(dropped > 1000, f"only {dropped} packets were dropped")
    print(f"{dropped} packets dropped; {shared.stat().st_size / 1e6 / got.seconds:.1f} MB/s")
    s.heal()
    check(server.stop() == 0, f"serve did not stop cleanly: {server.stderr}")


def clients_round(qbx, server_host, clients, shared, folder, options=()):
    """Every client gets the file from a server started with `options`;
    a refused client tries again a little later. Checks the copies; returns
    the tries, whether every client received data before the first one was
    done, and the last refusal's text."""
    server, port = qbx.serve(server_host, shared, options=options)
    copies = {h: folder / h.name / shared.name for h in clients}
    for copy in copies.values():
        copy.parent.mkdir(parents=True)

    def start(h):
        return h.start(qbx.get_argv(server_host.address, port, copies[h].parent, shared.name))
    running = {h: start(h) for h in clients}
    waiting = {}  # refused clients: when each tries again
    tries = dict.fromkeys(clients, 1)
    refusal = ""
    first_data, ended = {}, {}
    pause = random.Random(len(clients))
    deadline = time.monotonic() + RUN_S
    while running or waiting:
        now = time.monotonic()
        check(now < deadline, f"{len(running) + len(waiting)} of {len(clients)} clients not "
              f"served; the last refusal: {refusal}")
        for h, proc in list(running.items()):
            if h not in first_data and any(
                    f.exists() and f.stat().st_size > 0
                    for f in (copies[h], copies[h].with_name(copies[h].name + ".part"))):
                first_data[h] = now
            status = proc.poll()
            if status is None:
                continue
            del running[h]
            if status == 0:
                ended[h] = proc.ended
            else:
                refusal = proc.stderr.strip()
                waiting[h] = now + pause.uniform(0.3, 1.0)
        for h, when in list(waiting.items()):
            if when <= now:
                del waiting[h]
                tries[h] += 1
                running[h] = start(h)
        time.sleep(0.02)
    check(server.stop() == 0, f"serve did not stop cleanly: {server.stderr}")
    for h in clients:
        check(same_prefix(shared, copies[h]), f"the copy on {h.name} differs")
    shutil.rmtree(folder)
    together = len(first_data) == len(clients) and max(first_data.values()) < min(ended.values())
    return sum(tries.values()), together, refusal


def many_clients(lan, qbx, work):
    """Clients on many hosts at once, each downloading from one server:
    every copy whole, every client served at the same time; with the
    original admission (--max-clients 1) one after another, the others
    refused until they try again."""
    s = lan.add_host("s", 1)
    count = max(CLIENTS, int(os.environ.get("QBX_NET_CLIENTS", CLIENTS)))
    clients = [lan.add_host(f"c{i}", 1 + i) for i in range(1, count + 1)]
    shared = make_file(work / "32m.bin", 32 * MiB)

    tries, together, refusal = clients_round(qbx, s, clients, shared, work / "many")
    check(tries == count, f"{tries - count} of {count} clients were refused: {refusal}")
    check(together, f"not every one of {count} clients received data before the first was done")
    alone_tries, alone_together, _ = clients_round(qbx, s, clients, shared, work / "one",
                                                options=("--max-clients", 1))
    check(not alone_together, "with --max-clients 1 several clients received data at once")
    print(f"{count} clients on {count} hosts: served together in {tries} tries; "
          f"with --max-clients 1 one after another in {alone_tries} tries")


def closed_port(lan, qbx, work):
    """The server's port dropped (not refused): get ends within --timeout
    with its text."""
    s = lan.add_host("s", 1)
    c = lan.add_host("c", 2)
    shared = make_file(work / "notes.txt", 4096)
    server, port = qbx.serve(s, shared)
    timeout_s = 3
    options = ("--timeout", timeout_s)
    got = qbx.get(c, s.address, port, work / "open", shared.name, options)
    check(got.returncode == 0, f"get before the port was closed: {got.stderr}")
    s.drop(rules=(f"tcp dport {port}",))
    got = qbx.get(c, s.address, port, work / "closed", shared.name, options)
    check(got.returncode == 1, f"get exited {got.returncode}: {got.stderr}")
    check(got.stderr.startswith(CANNOT_CONNECT), f"get said: {got.stderr!r}")
    # Far sooner than TCP's own give-up (about two minutes); the slack is for
    # a busy machine.
    check(timeout_s - 0.2 <= got.seconds <= timeout_s + 5,
          f"get ended after {got.seconds:.1f} s with --timeout {timeout_s}")
    check(s.dropped() > 0, "the rule dropped no packet")
    check(server.stop() == 0, f"serve did not stop cleanly: {server.stderr}")


def sh(host, *argv):
    result = host.run(argv, 10)
    check(result.returncode == 0, f"{' '.join(map(str, argv))} on {host.name}: {result.stderr}")


def addresses(lan, qbx, work):
    """serve names, after its start lines, each address of its host that
    another host can reach, and none other: not loopback, not a link that is
    down or has no carrier. A client on another host connects at each."""
    lan.add_bridge("br1")
    a = lan.add_host("a", 1, bridges=("br0", "br1"))
    b = lan.add_host("b", 2, bridges=("br0", "br1"))
    sh(a, "ip", "addr", "add", "127.0.0.2/8", "dev", "lo")
    for link, address, up in (("down0", "10.88.0.1/24", False), ("nocarr0", "10.89.0.1/24", True)):
        # A veth pair whose other end stays down: the first end is down too,
        # or up without a carrier.
        sh(a, "ip", "link", "add", link, "type", "veth", "peer", "name", link[:-1] + "1")
        sh(a, "ip", "addr", "add", address, "dev", link)
        if up:
            sh(a, "ip", "link", "set", link, "up")
    shared = make_file(work / "notes.txt", 4096)

    server, port = qbx.serve(a, shared)
    listed = qbx.list(b, a.address, port)
    check(listed.returncode == 0 and listed.stdout == f"{shared}\n",
          f"list from b: {listed.returncode} {listed.stdout!r} {listed.stderr}")
    # The client's line comes from the event loop, after every line of the start.
    server.wait_for(r"^The client is connected\.$")
    lines = server.stdout.splitlines()
    named = [line for line in lines if line.startswith("Clients connect to ")]
    wanted = [f"Clients connect to {address} port {port}" for address in a.addresses()]
    check(named == wanted, f"serve named {named}, not {wanted}:\n{server.stdout}")
    first = lines.index(named[0])
    check(lines[first - 1].startswith("Pairing code: ") and
          lines[first + len(named)] == "The client is connected.",
          f"the address lines are not right after the start lines:\n{server.stdout}")
    for address in a.addresses():
        got = qbx.list(b, address, port)
        check(got.returncode == 0 and got.stdout == f"{shared}\n",
              f"list from b at {address}: {got.returncode} {got.stderr}")
    check(server.stop() == 0, f"serve did not stop cleanly: {server.stderr}")

    # With only the port for paired clients, that is the one named.
    paired = a.start([qbx.path, "serve", "--paired-only", "--secure-port", "0", shared])
    secure = int(paired.wait_for(r"^Paired clients are accepted at port (\d+)\.$").group(1))
    paired.wait_for(rf"^Clients connect to {a.links[-1].address} port {secure}$")
    named = [line for line in paired.stdout.splitlines() if line.startswith("Clients connect to ")]
    wanted = [f"Clients connect to {address} port {secure}" for address in a.addresses()]
    check(named == wanted, f"serve --paired-only named {named}, not {wanted}")
    check(paired.stop() == 0, f"serve --paired-only did not stop cleanly: {paired.stderr}")


def teardown(_lan, _qbx, _work):
    """What a Lan starts is gone once it is closed; what a killed run left
    behind is swept by the next Lan, and what a live one holds is not."""
    prefix = "qbxtear"
    inner = Lan(prefix)
    host = inner.add_host("h", 1, delay_ms=1)
    inner.start_responders(host)
    host.start(["sleep", 600])
    procs, tag, folder = list(inner.procs), inner.tag, inner.dir
    inner.close()
    check(not [ns for ns in namespaces() if ns.startswith(tag + "-")],
          f"namespaces left after close: {namespaces()}")
    check(not folder.exists(), f"{folder} left after close")
    check(all(p.poll() is not None for p in procs), "programs left running after close")

    gone = subprocess.Popen(["true"])
    gone.wait()
    dead, live = f"{prefix}-{gone.pid}-x", f"{prefix}-{os.getpid()}-kept"
    dead_folder = Path(tempfile.gettempdir()) / f"{prefix}-{gone.pid}-left"
    subprocess.run(["ip", "netns", "add", dead], check=True)
    subprocess.run(["ip", "netns", "add", live], check=True)
    dead_folder.mkdir()
    held = subprocess.Popen(["ip", "netns", "exec", dead, "sleep", "600"])
    try:
        with Lan(prefix):
            pass
        check(dead not in namespaces(), f"{dead} was not swept")
        check(not dead_folder.exists(), f"{dead_folder} was not swept")
        check(held.wait(10) is not None, "the program in a swept namespace still runs")
        check(live in namespaces(), f"{live}, whose process lives, was swept")
    finally:
        held.kill()
        held.wait()
        remove_namespace(dead)
        remove_namespace(live)
        shutil.rmtree(dead_folder, ignore_errors=True)


CASES = {"discovery": discovery, "delay": delay, "pulled_cable": pulled_cable, "loss": loss,
         "many_clients": many_clients, "closed_port": closed_port, "addresses": addresses,
         "teardown": teardown}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--qbxshare", required=True)
    p.add_argument("--work", required=True, help="a folder for the files of the case")
    p.add_argument("case", choices=CASES)
    args = p.parse_args()
    work = Path(args.work) / args.case
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    try:
        with Lan() as lan:
            CASES[args.case](lan, Qbx(args.qbxshare), work)
    except Unavailable as e:
        print(f"SKIP: no test LAN on this machine: {e}")
        return SKIP
    except Failed as e:
        print(f"FAIL: {args.case}: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASS: {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
