#!/usr/bin/python3
"""Attacks on a local kalvido-server, each bounded in count and time, loopback only.

Starts its own kalvido-server on 127.0.0.1 with a temporary data folder and prints one line
per figure: slow clients, oversized and encoded bodies, wrong passwords, a pathological PDF
beside an ordinary upload, a thin PDF page, smuggling and log forgery, and a batch of
ordinary sheets sent one and two at a time.

Usage: /usr/bin/python3 attack.py BUILD_DIR   (the build folder holding server/kalvido-server and
                             server/test-sheets, made by building test_server)
"""
import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

HOST = "127.0.0.1"  # never anything else
MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rss_mib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def children(pid):
    out = []
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*/children"):
        try:
            out += [int(p) for p in task.read_text().split()]
        except OSError:
            pass
    return out


class Sampler:
    """Peak RSS of the server alone and with its workers, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.server, self.total, self.stop = pid, 0.0, 0.0, False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop:
            own = rss_mib(self.pid)
            self.server = max(self.server, own)
            self.total = max(self.total, own + sum(rss_mib(c) for c in children(self.pid)))
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


class Server:
    def __init__(self, binary, scan_seconds):
        self.folder = tempfile.TemporaryDirectory(prefix="kalvido-attack-")
        self.port = free_port()
        self.log_path = pathlib.Path(self.folder.name) / "server.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "--data-dir", self.folder.name + "/data", "--listen", HOST,
             "--port", str(self.port), "--scan-seconds", str(scan_seconds)],
            stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("kalvido-server did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.log.close()
        self.folder.cleanup()

    def request(self, path, body=b"", headers=None, timeout=30):
        conn = http.client.HTTPConnection(HOST, self.port, timeout=timeout)
        try:
            conn.request("POST", path, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()

    def json_post(self, path, fields):
        return self.request(path, json.dumps(fields).encode(),
                            {"Content-Type": "application/json"})

    def last_code(self):
        files = sorted((pathlib.Path(self.folder.name) / "data" / "outbox").glob("*.eml"))
        return re.search(rb"\b(\d{6})\b", files[-1].read_bytes().split(b"\r\n\r\n", 1)[1])[1]

    def account(self, email):
        self.json_post("/v1/register/start", {"email": email})
        time.sleep(0.3)  # the mail goes out from a background queue
        self.json_post("/v1/register/confirm",
                       {"email": email, "code": self.last_code().decode(), "password": "пароль123"})
        status, body = self.json_post("/v1/login", {"email": email, "password": "пароль123"})
        assert status == 200, body
        return json.loads(body)["token"]

    def upload(self, token, data, name, timeout=240):
        boundary = uuid.uuid4().hex
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
        return self.request("/v1/process", body, {
            "Authorization": "Bearer " + token,
            "Content-Type": "multipart/form-data; boundary=" + boundary}, timeout)


def raw_exchange(port, head, body_chunks=(), read_timeout=5):
    """Sends the head and as many body chunks as the server takes; returns (reply, seconds)."""
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=read_timeout) as s:
        s.sendall(head)
        for chunk in body_chunks:
            try:
                s.sendall(chunk)
            except OSError:
                break
        reply = b""
        try:
            while data := s.recv(65536):
                reply += data
        except OSError:
            pass
    return reply[:12].decode(errors="replace") or "closed", time.monotonic() - start


def head(path, extra):
    return (f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n{extra}\r\n").encode()


def slow_clients(server, token):
    """8 clients dripping headers, 12 dripping an upload body; a sign-in meanwhile."""
    socks, stop = [], threading.Event()
    for i in range(20):
        s = socket.create_connection((HOST, server.port))
        if i < 8:
            s.sendall(b"POST /v1/login HTTP/1.1\r\nHost: x\r\n")
        else:
            s.sendall(head("/v1/process", f"Authorization: Bearer {token}\r\n"
                           "Content-Type: multipart/form-data; boundary=----bench\r\n"
                           "Content-Length: 10000000\r\n"))
        socks.append(s)

    def drip():
        while not stop.wait(1):
            for s in socks:
                try:
                    s.send(b"X")
                except OSError:
                    pass
    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    time.sleep(3)
    start = time.monotonic()
    status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                               "password": "пароль123"})
    took = time.monotonic() - start
    stop.set()
    dripper.join()
    for s in socks:
        s.close()
    print(f"sign-in while 8 slow-header and 12 slow-upload clients hold on: {status} "
          f"in {took:.2f} s")


def gzip_bomb():
    """About 1 MiB of gzip that would inflate to 1 GiB."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MIB)
    return b"".join(packer.compress(zeros) for _ in range(1024)) + packer.flush()


def refusals(server, token):
    port = server.port
    chunk = b"%x\r\n" % MIB + b"x" * MIB + b"\r\n"
    part = (b"------bench\r\nContent-Disposition: form-data; name=\"file\"; "
            b"filename=\"a.png\"\r\n\r\n")
    first = b"%x\r\n" % len(part) + part + b"\r\n"
    bomb = gzip_bomb()
    cases = [
        ("chunked 200 MiB upload", head("/v1/process", f"Authorization: Bearer {token}\r\n"
                                        "Content-Type: multipart/form-data; boundary=----bench\r\n"
                                        "Transfer-Encoding: chunked\r\n"),
         [first] + [chunk] * 200),
        (f"gzip bomb ({len(bomb) // 1024} KiB, 1 GiB inflated)",
         head("/v1/process", f"Authorization: Bearer {token}\r\n"
              "Content-Type: multipart/form-data; boundary=----bench\r\nContent-Encoding: gzip\r\n"
              f"Content-Length: {len(bomb)}\r\n"), [bomb]),
        ("64 MiB of \"[\" to /v1/login", head("/v1/login", "Content-Type: application/json\r\n"
                                               f"Content-Length: {64 * MIB}\r\n"),
         [b"[" * MIB] * 64),
        ("64 MiB upload without a token",
         head("/v1/process", "Content-Type: multipart/form-data; boundary=----bench\r\n"
              f"Content-Length: {64 * MIB}\r\n"), [b"x" * MIB] * 64),
    ]
    for what, request, body in cases:
        with Sampler(server.proc.pid) as peak:
            status, took = raw_exchange(port, request, body)
        print(f"{what}: {status!r} in {took:.2f} s, server RSS peak {peak.server:.0f} MiB")


def pathological_pdf(draws=4000):
    """One 98-megapixel page (at 300 dpi) that paints a 2000x2000 image `draws` times."""
    side = 2380
    image = zlib.compress(bytes(range(256)) * (2000 * 2000 // 256))
    paint = b"q %d 0 0 %d 0 0 cm /Im Do Q\n" % (side, side)
    content = zlib.compress(paint * draws)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject "
        b"<< /Im 5 0 R >> >> /Contents 4 0 R >>" % (side, side),
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content +
        b"\nendstream",
        b"<< /Type /XObject /Subtype /Image /Width 2000 /Height 2000 /ColorSpace /DeviceGray "
        b"/BitsPerComponent 8 /Length %d /Filter /FlateDecode >>\nstream\n" % len(image) +
        image + b"\nendstream",
    ]
    return pdf(objects)


def thin_pdf():
    """A page 10^8 pt wide and 0.0001 pt high."""
    return pdf([b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100000000 0.0001] >>"])


def pdf(objects):
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)


def one_receipt_png():
    import io
    import qrcode
    image = qrcode.make("t=20260111T1205&s=1064.10&fn=7384440901161053&i=17410"
                        "&fp=2881220733&n=1")
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


def pathological_beside_ordinary(server, attacker, user):
    result = {}

    def attack():
        start = time.monotonic()
        status, body = server.upload(attacker, pathological_pdf(), "slow.pdf")
        result["attack"] = (status, time.monotonic() - start, body[:120])
    thread = threading.Thread(target=attack)
    thread.start()
    time.sleep(1)
    start = time.monotonic()
    status, body = server.upload(user, one_receipt_png(), "receipt.png")
    took = time.monotonic() - start
    rows = len(json.loads(body).get("rows", [])) if status == 200 else 0
    print(f"one-receipt PNG while another account's pathological PDF is read: {status}, "
          f"{rows} row(s) in {took:.2f} s")
    thread.join()
    status, took, body = result["attack"]
    print(f"  the pathological PDF: {status} after {took:.1f} s: {body.decode(errors='replace')}")


def thin_page(server, token):
    with Sampler(server.proc.pid) as peak:
        start = time.monotonic()
        status, body = server.upload(token, thin_pdf(), "thin.pdf")
        took = time.monotonic() - start
    print(f"thin 10^8 x 0.0001 pt page: {status} in {took:.2f} s, RSS peak server "
          f"{peak.server:.0f} MiB, server and workers {peak.total:.0f} MiB: "
          f"{body[:120].decode(errors='replace')}")


def smuggling_and_log(server):
    inner = head("/v1/nothing", "Content-Length: 0\r\n")
    raw_exchange(server.port, head("/v1/login", "Content-Type: text/plain\r\n"
                                   f"Content-Length: {len(inner)}\r\n") + inner)
    raw_exchange(server.port, b"POST /v1/lo%0A2026-01-01T00:00:00Z%20forged HTTP/1.1\r\n"
                 b"Host: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
    time.sleep(0.2)
    log = server.log_path.read_text()
    smuggled = "/v1/nothing" in log
    forged = any(line.startswith("2026-01-01") for line in log.splitlines())
    print(f"smuggled request run: {'yes' if smuggled else 'no'}; "
          f"forged log line: {'yes' if forged else 'no'}")


def batch(server, token, sheets):
    names = ["sheet15.jpg", "sheet15.png", "sheet15.bmp", "sheet15.tif", "sheet15.pdf"]
    files = [(n, (sheets / n).read_bytes()) for n in names]
    work = [files[i % len(files)] for i in range(24)]
    times = {}
    for parallel in (1, 2):
        queue, lock = list(work), threading.Lock()

        def sender():
            while True:
                with lock:
                    if not queue:
                        return
                    name, data = queue.pop()
                status, _ = server.upload(token, data, name)
                assert status == 200, (name, status)
        start = time.monotonic()
        threads = [threading.Thread(target=sender) for _ in range(parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        times[parallel] = time.monotonic() - start
    print(f"24 ordinary sheets: one at a time {times[1]:.1f} s, two at a time {times[2]:.1f} s "
          f"({times[2] / times[1]:.2f} of it) on {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f}")


def wrong_sign_ins(server):
    statuses = {}
    start = time.monotonic()
    for _ in range(60):
        status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                                   "password": "wrong"})
        statuses[status] = statuses.get(status, 0) + 1
    print(f"60 wrong sign-ins in {time.monotonic() - start:.1f} s: "
          + ", ".join(f"{n} x {s}" for s, n in sorted(statuses.items())))
    _, body = server.json_post("/v1/login", {"email": "user@example.org", "password": "пароль123"})
    detail = json.loads(body).get("detail", "signed in")
    print(f"  right password right after: {detail}")
    wait = re.search(r"через (?:(\d+) мин)? ?(?:(\d+) с)?", detail)
    if wait:
        time.sleep(min(60 * int(wait[1] or 0) + int(wait[2] or 0), 60) + 0.2)
        status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                                   "password": "пароль123"})
        print(f"  right password after that wait: {status}")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    server = Server(str(build / "server" / "kalvido-server"), scan_seconds=20)
    try:
        attacker = server.account("attacker@example.org")
        user = server.account("user@example.org")
        slow_clients(server, attacker)
        refusals(server, attacker)
        pathological_beside_ordinary(server, attacker, user)
        thin_page(server, attacker)
        smuggling_and_log(server)
        batch(server, user, build / "server" / "test-sheets")
        wrong_sign_ins(server)
    finally:
        server.close()


if __name__ == "__main__":
    main()
