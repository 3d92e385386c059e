#!/usr/bin/env python3
"""An online guesser against qbxshare serve's pairing, and a user who pairs
meanwhile.

Starts `qbxshare serve` (both ports, a data folder of its own), then from
--addresses loopback addresses (127.0.0.2 and up) keeps opening connections
to the port for paired clients with a certificate made by openssl, each
sending the first pairing message (a share, as a client's first message is)
and reading the server's answer: an answer with the server's share and tag
is one guess tested, "F" a refusal without one. Once every attacking address
has been refused (its tries spent) and while the attack goes on, the user
runs `qbxshare pair` with the code the server shows, from 127.0.0.1.

Prints the guesses the attacker got in the opening, whether the user paired
at the first try and how long it took, and the odds that follow for one
opening and for a day at one opening an hour.

    python3 bench/pairing_attack.py [--build build] [--addresses 64] [--threads 8]
"""

import argparse
import ctypes
import ctypes.util
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

CODES = 10 ** 6


def frame(body):
    return struct.pack("<I", len(body)) + body


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        part = conn.recv(count - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def read_frame(conn):
    (size,) = struct.unpack("<I", read_exactly(conn, 4))
    return read_exactly(conn, size)


def share_maker():
    """A valid ristretto255 point each call (libsodium), as a guesser's share is."""
    name = ctypes.util.find_library("sodium")
    if not name:
        return lambda: os.urandom(32)
    sodium = ctypes.CDLL(name)
    sodium.sodium_init()

    def make():
        point = ctypes.create_string_buffer(32)
        sodium.crypto_core_ristretto255_random(point)
        return point.raw

    return make


class Attack:
    def __init__(self, port, context, addresses, threads):
        self.port = port
        self.context = context
        self.addresses = addresses
        self.threads = threads
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.guesses = {}    # address -> server answers with a tag (guesses tested)
        self.refused = set()  # addresses refused untried at least once
        self.answers = {"P": 0, "F": 0, "U": 0, "broken": 0}
        self.make_share = share_maker()

    def one(self, source):
        try:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=20,
                                           source_address=(source, 0))
            with self.context.wrap_socket(raw) as conn:
                conn.sendall(frame(b"P\x01" + self.make_share()))
                answer = read_frame(conn)
                kind = answer[:1].decode("latin-1")
                if kind == "P":
                    # Our share cannot meet the server's tag: say so, as a
                    # client whose code was wrong does.
                    conn.sendall(frame(b"P\x04"))
                    read_frame(conn)
        except (OSError, ConnectionError, ssl.SSLError):
            kind = "broken"
        with self.lock:
            self.answers[kind] = self.answers.get(kind, 0) + 1
            if kind == "P":
                self.guesses[source] = self.guesses.get(source, 0) + 1
            elif kind == "F":
                self.refused.add(source)

    def run(self, index):
        mine = self.addresses[index::self.threads]
        round_ = 0
        while not self.stop.is_set():
            self.one(mine[round_ % len(mine)])
            round_ += 1

    def start(self):
        self.workers = [threading.Thread(target=self.run, args=(i,), daemon=True)
                        for i in range(self.threads)]
        for worker in self.workers:
            worker.start()

    def attempts(self):
        with self.lock:
            return sum(self.answers.values())


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--addresses", type=int, default=64)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--wait", type=float, default=120.0,
                   help="seconds the attacker has to spend every address's tries")
    args = p.parse_args()
    qbxshare = os.path.join(args.build, "bin", "qbxshare")
    work = tempfile.mkdtemp(prefix="qbx-pairing-attack-")
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key,
                    "-out", cert, "-subj", "/CN=guesser", "-days", "1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)

    shared = os.path.join(work, "shared.txt")
    with open(shared, "w") as f:
        f.write("shared\n")
    env = {**os.environ, "XDG_DATA_HOME": os.path.join(work, "server")}
    serve = subprocess.Popen([qbxshare, "serve", "--port", "0", "--secure-port", "0", shared],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, text=True, env=env)
    port = code = None
    for line in serve.stdout:
        if (m := re.match(r"Paired clients are accepted at port (\d+)\.$", line.strip())):
            port = int(m.group(1))
        elif line.startswith("Pairing code: "):
            code = line.strip()[len("Pairing code: "):]
            break
    threading.Thread(target=lambda: [None for _ in serve.stdout], daemon=True).start()

    addresses = [f"127.0.0.{2 + i}" for i in range(args.addresses)]
    attack = Attack(port, context, addresses, args.threads)
    began = time.monotonic()
    attack.start()
    while len(attack.refused) < len(addresses) and time.monotonic() - began < args.wait:
        time.sleep(0.05)
    spent_after = time.monotonic() - began
    before = attack.attempts()
    started = time.monotonic()
    user = subprocess.run([qbxshare, "pair", "--code", code, "--secure-port", str(port),
                           "127.0.0.1"], capture_output=True, text=True,
                          env={**os.environ, "XDG_DATA_HOME": os.path.join(work, "user")})
    took = time.monotonic() - started
    during = attack.attempts() - before
    attack.stop.set()
    for worker in attack.workers:
        worker.join(30)
    serve.terminate()
    serve.wait(10)

    guesses = sum(attack.guesses.values())
    per_opening = guesses / CODES
    per_day = 1 - (1 - per_opening) ** 24
    print(f"attacker: {len(addresses)} addresses, {attack.attempts()} connections, "
          f"answers {attack.answers}")
    print(f"every address refused for want of tries after {spent_after:.1f} s: "
          f"{len(attack.refused) == len(addresses)}")
    print(f"guesses tested in the opening: {guesses} "
          f"(most from one address: {max(attack.guesses.values(), default=0)})")
    print(f"user (code {code}) from 127.0.0.1: exit {user.returncode} in {took:.3f} s, "
          f"{during} attacking connections meanwhile"
          + ("" if user.returncode == 0 else f": {user.stderr.strip()}"))
    print(f"odds the attacker pairs: {guesses}/{CODES} = {100 * per_opening:.4f} % an opening; "
          f"1-(1-{per_opening:.6f})^24 = {100 * per_day:.3f} % a day at one opening an hour")
    return 0 if user.returncode == 0 and guesses <= 3 * len(addresses) else 1


if __name__ == "__main__":
    sys.exit(main())
