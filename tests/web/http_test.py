#!/usr/bin/env python3
"""The browser port of `qbxshare serve --web` through curl: the page and the
files only under the token, nothing outside the shared list, the headers of a
file, ranges (past 4 GiB too) and If-Range, a resumed download, a folder as a
ZIP, a new token on SIGUSR2, and the terminal's QR code read by zbarimg.

    http_test.py --qbxshare PATH --work DIR
"""
import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from webserve import Failed, WebServer, qr_bitmap  # noqa: E402

GiB = 1 << 30


def curl(url, *args, body_to=None):
    """Status, headers (lower-case names) and body of one request."""
    cmd = ["curl", "-sS", "--max-time", "60", "--path-as-is", "-D", "-", *args, url]
    if body_to:
        cmd += ["-o", str(body_to)]
    done = subprocess.run(cmd, capture_output=True, check=False)
    if done.returncode != 0:
        raise Failed(f"curl {url} {args}: {done.stderr.decode()}")
    raw = done.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def check(ok, text):
    if not ok:
        raise Failed(text)


def make_files(root):
    shared = root / "photos"
    (shared / "2024").mkdir(parents=True)
    (shared / "2025 ü").mkdir()
    a = os.urandom(3 << 20)
    (shared / "2024" / "a.bin").write_bytes(a)
    (shared / "2025 ü" / "naïve café.txt").write_bytes(b"caf\xc3\xa9\n")
    (shared / "2025 ü" / "empty").write_bytes(b"")
    with open(shared / "sparse", "wb") as f:
        f.truncate(5 * GiB)
        f.seek(4 * GiB)
        f.write(b"past four GiB")
    (root / "secret").write_bytes(b"not shared")
    return shared, a


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qbxshare", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    shared, a = make_files(work)
    server = WebServer(args.qbxshare, [str(shared)])
    try:
        run(server, work, shared, a)
    finally:
        server.stop()
    print("web_http_through_curl: passed")


def run(server, work, shared, a):
    base = server.base()
    port = base.split(":")[2].split("/")[0]
    root = f"http://127.0.0.1:{port}"
    f = base + "f/photos/"

    # Each case: what, URL, curl arguments, status, headers that must be as given.
    cases = [
        ("the page", base, [], 200, {"content-type": "text/html; charset=utf-8"}),
        ("the root, without the token", root + "/", [], 404, {}),
        ("a file without the token", root + "/f/photos/2024/a.bin", [], 404, {}),
        ("a wrong token", root + "/t/AAAAAAAAAAAAAAAAAAAAAA/", [], 404, {}),
        ("a file not shared", base + "f/secret", [], 404, {}),
        ("a file not shared, through ..", f + "../secret", [], 404, {}),
        ("through encoded slashes", f + "..%2F..%2Fsecret", [], 404, {}),
        ("an absolute path", base + "f/%2Fetc%2Fpasswd", [], 404, {}),
        ("a doubled slash", base + "f//etc/passwd", [], 404, {}),
        ("a folder as a file", f + "2024", [], 404, {}),
        ("a folder not shared", base + "z/photos/none", [], 404, {}),
        ("an upload", base, ["-X", "PUT", "--data", "x"], 405, {"allow": "GET, HEAD"}),
        ("a file", f + "2024/a.bin", [], 200,
         {"content-length": str(len(a)), "content-type": "application/octet-stream",
          "accept-ranges": "bytes",
          "content-disposition": "attachment; filename=\"a.bin\"; filename*=UTF-8''a.bin"}),
        ("a UTF-8 name", f + "2025%20%C3%BC/na%C3%AFve%20caf%C3%A9.txt", [], 200,
         {"content-type": "text/plain; charset=utf-8", "content-length": "6",
          "content-disposition": "attachment; filename=\"na__ve caf__.txt\"; "
                                 "filename*=UTF-8''na%C3%AFve%20caf%C3%A9.txt"}),
        ("an empty file", f + "2025%20%C3%BC/empty", [], 200, {"content-length": "0"}),
        ("HEAD", f + "2024/a.bin", ["-I"], 200, {"content-length": str(len(a))}),
        ("a range", f + "2024/a.bin", ["-r", "100-199"], 206,
         {"content-range": f"bytes 100-199/{len(a)}", "content-length": "100"}),
        ("the last bytes", f + "2024/a.bin", ["-H", "Range: bytes=-10"], 206,
         {"content-range": f"bytes {len(a) - 10}-{len(a) - 1}/{len(a)}"}),
        ("a range past the end", f + "2024/a.bin", ["-r", f"{len(a)}-"], 416,
         {"content-range": f"bytes */{len(a)}"}),
        ("several ranges: the whole file", f + "2024/a.bin", ["-r", "0-1,5-6"], 200,
         {"content-length": str(len(a))}),
        ("a range past 4 GiB of a 5 GiB file", f + "sparse", ["-r", f"{4 * GiB}-{4 * GiB + 12}"], 206,
         {"content-range": f"bytes {4 * GiB}-{4 * GiB + 12}/{5 * GiB}", "content-length": "13"}),
        ("a stale ETag in If-Range: the whole file", f + "2024/a.bin",
         ["-r", "0-9", "-H", 'If-Range: "0-0-0-0"'], 200, {"content-length": str(len(a))}),
        ("a folder as a ZIP", base + "z/photos/2024", [], 200,
         {"content-type": "application/zip",
          "content-disposition": "attachment; filename=\"2024.zip\"; filename*=UTF-8''2024.zip"}),
    ]
    failures = []
    for what, url, extra, status, headers in cases:
        try:
            got, got_headers, body = curl(url, *extra)
            check(got == status, f"status {got}, not {status}")
            for name, value in headers.items():
                check(got_headers.get(name) == value,
                      f"{name}: {got_headers.get(name)!r}, not {value!r}")
            if status == 200 and what == "a file":
                check(body == a, "the file's bytes differ")
                for name in ("etag", "last-modified"):
                    check(name in got_headers, f"no {name}")
            if what == "a range":
                check(body == a[100:200], "the range's bytes differ")
            if what.startswith("a range past 4 GiB"):
                check(body == b"past four GiB", f"the bytes past 4 GiB: {body!r}")
        except Failed as e:
            failures.append(f"{what}: {e}")
    check(not failures, "\n".join(failures))

    # HEAD: the headers of GET and not a byte more.
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as raw:
        path = (f + "2024/a.bin")[len(root):]
        raw.sendall(f"HEAD {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := raw.recv(65536):
            answer += chunk
    head, _, rest = answer.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.1 200") and rest == b"",
          f"HEAD answered {len(rest)} bytes after its headers")
    check(f"Content-Length: {len(a)}".encode() in head, "HEAD's length")

    # If-Range with the file's own ETag and its Last-Modified keeps the range.
    _, headers, _ = curl(f + "2024/a.bin", "-I")
    for validator in (headers["etag"], headers["last-modified"]):
        status, _, body = curl(f + "2024/a.bin", "-r", "0-9", "-H", f"If-Range: {validator}")
        check(status == 206 and body == a[:10], f"If-Range {validator}: {status}")

    # A download cut in the middle, resumed by curl with a range.
    part = work / "a.part"
    part.write_bytes(a[: len(a) // 3])
    status, _, _ = curl(f + "2024/a.bin", "-C", "-", body_to=part)
    check(status == 206, f"resume: {status}")
    check(part.read_bytes() == a, "the resumed file differs")

    # Every shared file as one ZIP, read back.
    whole = work / "all.zip"
    status, headers, _ = curl(base + "z/", body_to=whole)
    check(status == 200 and int(headers["content-length"]) == whole.stat().st_size,
          "the ZIP's length")
    tested = subprocess.run(["unzip", "-t", str(whole)], capture_output=True, text=True)
    check(tested.returncode == 0, tested.stdout + tested.stderr)
    with zipfile.ZipFile(whole) as z:
        names = sorted(z.namelist())
        check(names == ["photos/2024/a.bin", "photos/2025 ü/empty",
                        "photos/2025 ü/naïve café.txt", "photos/sparse"], f"names {names}")
        check(z.read("photos/2024/a.bin") == a, "a.bin in the ZIP")
        with z.open("photos/sparse") as member:
            digest = hashlib.sha256()
            while chunk := member.read(1 << 22):
                digest.update(chunk)
        with open(shared / "sparse", "rb") as original:
            expected = hashlib.sha256()
            while chunk := original.read(1 << 22):
                expected.update(chunk)
        check(digest.digest() == expected.digest(), "the 5 GiB file in the ZIP")

    # The log: a line of its own for each browser download.
    log = server.wait_for(r"downloads every shared file as a zip\.")
    for line in ("A browser at 127.0.0.1 downloads photos/2024/a.bin.",
                 "A browser at 127.0.0.1 downloads photos/2024/a.bin from byte 100.",
                 "A browser at 127.0.0.1 downloads photos/2024 as a zip.",
                 "A browser at 127.0.0.1 asked for an address without this server's token."):
        check(line in log, f"no line {line!r} in\n{log}")
    check("The upload of the file" not in log, "a QBX client's line for a browser")

    # The terminal's QR code is the address printed above it.
    for url, _, _, qr in server.urls():
        check(qr, f"no QR code under {url}")
        image = work / "qr.pgm"
        image.write_bytes(qr_bitmap(qr))
        read = subprocess.run(["zbarimg", "--raw", "-q", str(image)], capture_output=True,
                              text=True)
        check(read.stdout.strip() == url,
              f"the QR code reads {read.stdout!r}, not {url!r}; its lines:\n" + "\n".join(qr))

    # SIGUSR2: a new token; the old one opens nothing any more.
    renewed = server.renew()
    check(renewed != base, "the same token again")
    check(curl(base)[0] == 404, "the old token still opens the page")
    check(curl(renewed + "f/photos/2024/a.bin", "-I")[0] == 200, "the new token")


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        print(f"web_http_through_curl: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
