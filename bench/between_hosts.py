"""Downloads between two hosts of the test LAN (tests/net/lan.py): qbxshare get
with its defaults against python's http.server + curl between the same hosts
in the same run, alternated, over a plain link and across a link with 0, 2
and 10 ms each way (1 ms jitter). Then how long a server takes from its start
until `qbxshare find --wait 0` on another host lists it. Needs root and
network namespaces; without them the section says why and measures nothing.
"""

import filecmp
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "net"))
import lan as testlan  # noqa: E402

MiB = 1 << 20
# (row, delay each way in ms or None for a plain veth link, jitter in ms)
LINKS = [("plain link", None, 0), ("0 ms", 0, 0), ("2 ms, 1 ms jitter", 2, 1),
         ("10 ms, 1 ms jitter", 10, 1)]
# Every host has a network of its own, so these ports are always free.
QBX_PORT = 6000
HTTP_PORT = 8000
DISCOVERY_RUNS = 5
RUN_S = 300


def _download(host, argv, copy, original, error):
    result = host.run(argv, RUN_S)
    if result.returncode != 0:
        raise error(f"{argv[0]} on {host.name} exited {result.returncode}: {result.stderr.strip()}")
    if not filecmp.cmp(original, copy, shallow=False):
        raise error(f"{argv[0]}: the copy differs from the original")
    copy.unlink()
    return original.stat().st_size / 1e6 / result.seconds


def _rates(bench, server, client, original, runs, error):
    """MB/s of qbxshare get and of curl, alternated `runs` times."""
    copy = bench.out / original.name
    qbx, http = [], []
    for _ in range(runs):
        qbx.append(_download(client, [bench.tools.qbxshare, "get", "--port", QBX_PORT, "--to",
                                      bench.out, server.address, original.name],
                             copy, original, error))
        http.append(_download(client, ["curl", "-sS", "--fail", "-o", copy,
                                       f"http://{server.address}:{HTTP_PORT}/{original.name}"],
                              copy, original, error))
    return qbx, http


def _discovery(qbxshare, server, client, shared, error):
    """Milliseconds from a server's start line to its announcement, and of
    the find on `client` that lists it."""
    proc = server.start([qbxshare, "serve", "--port", 0, shared])
    port = proc.wait_for(r"^The server is started at port (\d+)\.$").group(1)
    started = time.monotonic()
    proc.wait_for(r"^Announced")
    announced = time.monotonic()
    for _ in range(10):
        found = client.run([qbxshare, "find", "--wait", 0], 30)
        if f"{server.address} {port} " in found.stdout:
            break
    else:
        raise error(f"find on {client.name} never listed the server: {found.stdout!r}")
    proc.stop()
    return (announced - started) * 1000, found.seconds * 1000


def measure(bench, args, section, table, error):
    size = args.window_mib * MiB
    runs = args.relay_runs
    section(f"between hosts in network namespaces: {args.window_mib} MiB, qbxshare get and "
            f"http.server + curl alternated {runs} times a link; discovery {DISCOVERY_RUNS} times")
    original = bench.file(size)
    try:
        with testlan.Lan(mtu_packets=False) as net:
            s = net.add_host("s", 1)
            plain = net.add_host("p", 2)
            far = net.add_host("d", 3, delay_ms=0)
            server = s.start([bench.tools.qbxshare, "serve", "--port", QBX_PORT, original])
            server.wait_for(r"^The server is started")
            s.start([sys.executable, "-m", "http.server", "--bind", s.address, "--directory",
                     original.parent, HTTP_PORT]).wait_for(r"Serving HTTP")
            rows = []
            for label, delay_ms, jitter_ms in LINKS:
                client = plain if delay_ms is None else far
                if delay_ms is not None:
                    far.set_delay(delay_ms, jitter_ms)
                qbx, http = _rates(bench, s, client, original, runs, error)
                ratio = statistics.median(q / h for q, h in zip(qbx, http))
                rows.append([label, f"{statistics.median(qbx):.1f}",
                             f"{statistics.median(http):.1f}", f"{ratio:.2f}"])
            table(["link each way", "qbxshare get MB/s", "http.server + curl MB/s",
                   "get / http"], rows)
            print("  the plain link is a veth pair with segmentation offload, as a NIC has it; "
                  "the others run through vde_switch and wirefilter, which carry less")
            server.stop()

            net.start_responders(s, plain)
            times = [_discovery(bench.tools.qbxshare, s, plain, original, error)
                     for _ in range(DISCOVERY_RUNS)]
            rows = []
            for label, values in (("start to announced", [a for a, _ in times]),
                                  ("find --wait 0 on another host", [f for _, f in times]),
                                  ("start to listed", [a + f for a, f in times])):
                rows.append([label, f"{statistics.median(values):.0f}",
                             f"{min(values):.0f} to {max(values):.0f}"])
            table(["discovery", "median ms", "range ms"], rows)
    except testlan.Unavailable as e:
        print(f"  skipped: {e}")
    except testlan.Failed as e:
        raise error(str(e)) from None
    finally:
        bench.drop_file(size)
