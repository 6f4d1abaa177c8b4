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
    def __init__(self, binary, scan_seconds, tls=False):
        self.folder = tempfile.TemporaryDirectory(prefix="kalvido-attack-")
        self.port = free_port()
        self.tls = tls
        self.log_path = pathlib.Path(self.folder.name) / "server.log"
        self.log = open(self.log_path, "w")
        extra = []
        if tls:
            cert, key = self.folder.name + "/cert.pem", self.folder.name + "/key.pem"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            extra = ["--tls-cert", cert, "--tls-key", key]
        self.proc = subprocess.Popen(
            [binary, "--data-dir", self.folder.name + "/data", "--listen", HOST,
             "--port", str(self.port), "--scan-seconds", str(scan_seconds)] + extra,
            stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("kalvido-server did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=60)
        self.log.close()
        self.folder.cleanup()

    def request(self, path, body=b"", headers=None, timeout=30, source=None):
        where = (source, 0) if source else None
        if self.tls:
            import ssl
            conn = http.client.HTTPSConnection(HOST, self.port, timeout=timeout,
                                               source_address=where,
                                               context=ssl._create_unverified_context())
        else:
            conn = http.client.HTTPConnection(HOST, self.port, timeout=timeout,
                                              source_address=where)
        try:
            conn.request("POST", path, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()

    def json_post(self, path, fields, source=None, headers=None, timeout=30):
        return self.request(path, json.dumps(fields).encode(),
                            {"Content-Type": "application/json", **(headers or {})}, timeout,
                            source)

    def last_code(self):
        files = sorted((pathlib.Path(self.folder.name) / "data" / "outbox").glob("*.eml"))
        return re.search(rb"\b(\d{6})\b", files[-1].read_bytes().split(b"\r\n\r\n", 1)[1])[1]

    def code_for(self, email):
        """The code of the newest letter to `email` (the mail goes out from a queue)."""
        for _ in range(50):
            outbox = pathlib.Path(self.folder.name) / "data" / "outbox"
            for f in sorted(outbox.glob("*.eml"), reverse=True):
                text = f.read_bytes()
                if f"To: {email}\r\n".encode() in text:
                    found = re.search(rb"\b(\d{6})\b", text.split(b"\r\n\r\n", 1)[1])
                    return found[1].decode() if found else None
            time.sleep(0.1)
        return None

    def account(self, email):
        self.json_post("/v1/register/start", {"email": email})
        self.json_post("/v1/register/confirm",
                       {"email": email, "code": self.code_for(email), "password": "пароль123"})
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


def start_dripping(socks, stop, every):
    """Sends one byte on every socket each `every` seconds until `stop` is set."""
    def drip():
        while not stop.wait(every):
            for s in socks:
                try:
                    s.send(b"X")
                except OSError:
                    pass
    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    return dripper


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
    dripper = start_dripping(socks, stop, 1)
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


# Second round: every protection must hold without turning against the people it protects.

def works(server, token):
    status, _ = server.upload(token, b"x", "a.png", timeout=60)
    return status == 200


def raced_reset(server):
    """1. Sign-ins with the old password race a reset; how many of their tokens still work."""
    surviving, issued = 0, 0
    for round_ in range(3):
        email, password = f"race{round_}@example.org", "пароль123"
        server.account(email)
        server.json_post("/v1/password/reset/start", {"email": email})
        code = server.code_for(email)
        results = []

        def sign_in():
            status, body = server.json_post("/v1/login", {"email": email, "password": password})
            if status == 200:
                results.append(json.loads(body)["token"])
        threads = [threading.Thread(target=sign_in) for _ in range(6)]
        for t in threads:
            t.start()
        new = f"новый-пароль-{round_}"
        server.json_post("/v1/password/reset/confirm",
                         {"email": email, "code": code, "password": new})
        for t in threads:
            t.join()
        issued += len(results)
        surviving += sum(works(server, t) for t in results)
        password = new
    status, body = server.json_post("/v1/login", {"email": email, "password": password})
    token = json.loads(body)["token"]
    server.request("/v1/logout", b"{}", {"Authorization": "Bearer " + token,
                                        "Content-Type": "application/json"})
    print(f"1. tokens surviving a raced reset: {surviving} of {issued} issued in 3 rounds; "
          f"a token after POST /v1/logout works: {'yes' if works(server, token) else 'no'}")


def confirm_flood(server):
    """2. 80 confirms with made-up codes from one address, a real sign-in meanwhile; then 240
    sign-ins at once from 8 addresses."""
    statuses, counting = {}, threading.Lock()

    def flood(n):
        for i in range(10):
            status, _ = server.json_post(
                "/v1/register/confirm" if i % 2 else "/v1/password/reset/confirm",
                {"email": f"flood{n}-{i}@example.org", "code": "123456",
                 "password": "x" * 20}, source="127.0.0.2")
            with counting:
                statuses[status] = statuses.get(status, 0) + 1
    threads = [threading.Thread(target=flood, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    start = time.monotonic()
    status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                               "password": "пароль123"})
    took = time.monotonic() - start
    for t in threads:
        t.join()
    print(f"2. real sign-in during a flood of 80 confirms: {status} in {took:.2f} s; the flood: "
          + ", ".join(f"{n} x {s}" for s, n in sorted(statuses.items())))
    answers, lock = [], threading.Lock()

    def sign_in(n):
        start = time.monotonic()
        try:
            status, _ = server.json_post("/v1/login", {"email": f"many{n}@example.org",
                                                       "password": "пароль123"},
                                         source=f"127.0.1.{n % 8 + 1}", timeout=30)
        except socket.timeout:
            status = "no answer in 30 s"
        except OSError:
            status = "closed at once"
        with lock:
            answers.append((status, time.monotonic() - start))
    threads = [threading.Thread(target=sign_in, args=(n,)) for n in range(240)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = {}
    for status, _ in answers:
        counts[status] = counts.get(status, 0) + 1
    print(f"   240 sign-ins at once from 8 addresses: "
          + ", ".join(f"{n} x {s}" for s, n in sorted(counts.items(), key=str))
          + f"; slowest answer {max(t for _, t in answers):.1f} s")


def upload_hog(server, hog, user):
    """3. Nine 60 MiB uploads of one account trickling a byte every 10 s; another account's
    sheet meanwhile."""
    socks, refused = [], 0
    length = 60 * MIB
    for _ in range(9):
        s = socket.create_connection((HOST, server.port))
        s.sendall(head("/v1/process", f"Authorization: Bearer {hog}\r\n"
                       "Content-Type: multipart/form-data; boundary=----bench\r\n"
                       f"Content-Length: {length}\r\n").replace(b"Connection: close\r\n", b"")
                  + b"------bench\r\n")
        socks.append(s)
    time.sleep(1)
    for s in socks:
        s.settimeout(0.2)
        try:
            refused += s.recv(12).startswith(b"HTTP/1.1 503")
        except OSError:
            pass
    stop = threading.Event()
    start_dripping(socks, stop, 10)
    with Sampler(server.proc.pid) as peak:
        start = time.monotonic()
        status, _ = server.upload(user, one_receipt_png(), "receipt.png")
        took = time.monotonic() - start
        time.sleep(40)
        alive = 0
        for s in socks:
            try:
                s.send(b"X")
                s.settimeout(0.2)
                alive += s.recv(1) != b""
            except OSError:
                pass
    stop.set()
    for s in socks:
        s.close()
    print(f"3. upload hog: {refused} of 9 trickling uploads refused at once (503); another "
          f"account's sheet {status} in {took:.2f} s; trickles still open after 40 s: {alive}; "
          f"server RSS peak {peak.server:.0f} MiB")


def throttle_race(server):
    """4. 30 wrong passwords at once from one address, then from 8."""
    for label, sources, email in (("one address", ["127.0.2.1"], "race4a@example.org"),
                                  ("8 addresses", [f"127.0.3.{i}" for i in range(1, 9)],
                                   "race4b@example.org")):
        server.account(email)
        counts, lock = {}, threading.Lock()

        def wrong(n):
            status, _ = server.json_post("/v1/login", {"email": email, "password": "wrong!"},
                                         source=sources[n % len(sources)])
            with lock:
                counts[status] = counts.get(status, 0) + 1
        threads = [threading.Thread(target=wrong, args=(n,)) for n in range(30 * len(sources)
                                                                              if len(sources) > 1
                                                                              else 30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"4. {len(threads)} wrong passwords at once from {label}: "
              f"{counts.get(401, 0)} checked, {counts.get(429, 0)} refused (429)")


def lockout(server):
    """5 and 12. Wrong passwords from other addresses; the owner signs in from her own."""
    for i in range(8):
        server.json_post("/v1/login", {"email": "user@example.org", "password": "wrong!"},
                         source=f"127.0.4.{i % 4 + 1}")
    status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                               "password": "пароль123"})
    print(f"5. owner's sign-in from her own address after 8 wrong ones from 4 others: {status}")
    for i in range(21):
        server.json_post("/v1/login", {"email": f"made-up{i}@example.org", "password": "x"})
    status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                               "password": "пароль123"})
    print(f"12. colleague's sign-in after 21 wrong ones for made-up addresses from the same "
          f"address: {status}")


def code_block(server):
    """6 and 7. An attacker asks for the victim's code and sends wrong ones; the victim's
    right code; the confirm answers for every kind of address."""
    email = "victim@example.org"
    server.json_post("/v1/register/start", {"email": email}, source="127.0.5.1")
    code = server.code_for(email)
    wrong = "000000" if code != "000000" else "111111"
    for _ in range(12):
        server.json_post("/v1/register/confirm",
                         {"email": email, "code": wrong, "password": "пароль123"},
                         source="127.0.5.1")
    status, body = server.json_post("/v1/register/confirm",
                                    {"email": email, "code": code, "password": "пароль123"})
    print(f"6. victim's right code after 12 wrong ones from another address: {status}")
    server.json_post("/v1/password/reset/start", {"email": "user@example.org"},
                     source="127.0.5.2")
    server.json_post("/v1/password/reset/start", {"email": "nobody@example.org"},
                     source="127.0.5.2")
    answers = set()
    for path, address in (("/v1/password/reset/confirm", "user@example.org"),
                          ("/v1/password/reset/confirm", "nobody@example.org"),
                          ("/v1/password/reset/confirm", "never@example.org"),
                          ("/v1/register/confirm", "user@example.org"),
                          ("/v1/register/confirm", "never@example.org")):
        status, body = server.json_post(path, {"email": address, "code": "999999",
                                               "password": "пароль123"}, source="127.0.5.3")
        answers.add((status, body))
    print(f"7. confirm answers for known, unknown and no-code addresses: {len(answers)} distinct "
          f"({sorted(answers)[0][0]})")


def mail_cap(server):
    """8. 200 resets for unknown addresses from 10 addresses, then a newcomer registers."""
    for i in range(200):
        server.json_post("/v1/password/reset/start", {"email": f"unknown{i}@example.org"},
                         source=f"127.0.6.{i % 10 + 1}")
    status, _ = server.json_post("/v1/register/start", {"email": "newcomer@example.org"},
                                 source="127.0.6.99")
    letter = server.code_for("newcomer@example.org") is not None
    print(f"8. newcomer's registration after 200 unknown-address resets: {status}, letter "
          f"{'written' if letter else 'missing'}")


def slot_attack(server, label, seconds=25):
    """9. 8 addresses x 32 connections that send nothing (or an unfinished head), reopened
    when cut; real sign-ins meanwhile."""
    stop = threading.Event()

    def hold(address):
        socks = []
        while not stop.is_set():
            socks = [s for s in socks if s.fileno() >= 0]
            while len(socks) < 32 and not stop.is_set():
                try:
                    s = socket.create_connection((HOST, server.port), timeout=2,
                                                 source_address=(address, 0))
                    if not server.tls:
                        s.sendall(b"POST /v1/login HTTP/1.1\r\nHost: x\r\n")
                    socks.append(s)
                except OSError:
                    time.sleep(0.05)
                    break
            for s in list(socks):
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        s.close()
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
            time.sleep(0.1)
        for s in socks:
            s.close()
    holders = [threading.Thread(target=hold, args=(f"127.0.7.{i}",)) for i in range(1, 9)]
    for t in holders:
        t.start()
    time.sleep(3)
    ok, tries, end = 0, 0, time.monotonic() + seconds
    while time.monotonic() < end and tries < 33:
        tries += 1
        try:
            status, _ = server.json_post("/v1/login", {"email": "user@example.org",
                                                       "password": "пароль123"}, timeout=10)
            ok += status == 200
        except OSError:
            pass
    stop.set()
    for t in holders:
        t.join()
    print(f"9. real sign-ins during the 8-address slot attack ({label}): {ok} of {tries}")


def worker_hog(server, tokens, user):
    """10. Three accounts send slow PDFs, two each; another account's one-sheet scan."""
    threads = [threading.Thread(target=server.upload, args=(t, pathological_pdf(), "slow.pdf"))
               for t in tokens for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(2)
    start = time.monotonic()
    status, _ = server.upload(user, one_receipt_png(), "receipt.png")
    print(f"10. one-sheet scan during the three-account worker hog: {status} in "
          f"{time.monotonic() - start:.1f} s")
    for t in threads:
        t.join()


def killed_worker(server, token):
    """11. The worker is killed from outside (twice), then the service itself."""
    result = {}

    def send():
        try:
            result["answer"] = server.upload(token, pathological_pdf(), "slow.pdf")
        except OSError:
            pass  # the service itself was killed
    thread = threading.Thread(target=send)
    thread.start()
    killed = 0
    for _ in range(2):
        for _ in range(100):
            workers = children(server.proc.pid)
            if workers:
                os.kill(workers[0], 9)
                killed += 1
                time.sleep(0.5)
                break
            time.sleep(0.05)
    thread.join()
    status, body = result["answer"]
    print(f"11. worker killed {killed} times from outside: {status} "
          f"{json.loads(body).get('detail', '')}")
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    workers = []
    for _ in range(100):
        workers = children(server.proc.pid)
        if workers:
            break
        time.sleep(0.05)
    server.proc.kill()
    server.proc.wait()
    time.sleep(1)
    left = [w for w in workers if pathlib.Path(f"/proc/{w}").exists()
            and "Z" not in pathlib.Path(f"/proc/{w}/stat").read_text().split()[2]]
    print(f"    the service killed mid-scan: workers left running 1 s later: {len(left)}")


def tls_suites(server):
    """13. Which TLS 1.2 suites the service accepts."""
    accepted = []
    for suite in ("AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA",
                  "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256",
                  "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"):
        done = subprocess.run(["openssl", "s_client", "-connect", f"{HOST}:{server.port}",
                               "-tls1_2", "-cipher", suite], input=b"", capture_output=True,
                              timeout=20)
        if b"Cipher is " + suite.encode() in done.stdout:
            accepted.append(suite)
    print(f"13. TLS 1.2 suites accepted of 7 offered one by one: {', '.join(accepted)}")


def framing_and_log(server):
    """14 and 15. Content-Length beside chunked, two lengths; line separators in the log."""
    body = b'{"email":"a@example.org","password":"123456"}'
    follow = b"POST /v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
    for label, extra, payload in (
            ("CL+TE", f"Content-Length: {len(body)}\r\nTransfer-Encoding: chunked\r\n",
             b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"),
            ("two different CLs", f"Content-Length: {len(body)}\r\nContent-Length: 5\r\n",
             body)):
        request = (b"POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   + extra.encode() + b"\r\n" + payload + follow)
        with socket.create_connection((HOST, server.port), timeout=5) as s:
            s.sendall(request)
            reply = b""
            try:
                while data := s.recv(65536):
                    reply += data
                closed = True
            except OSError:
                closed = False
        print(f"14. {label}: {reply[:12].decode(errors='replace')}, "
              f"{'closed' if closed else 'left open'}, following request run: "
              f"{'yes' if b'404' in reply else 'no'}")
    raw_exchange(server.port, "POST /v1/a\u2028b\u0085c\u009bd HTTP/1.1\r\nHost: x\r\n"
                 "Connection: close\r\nContent-Length: 0\r\n\r\n".encode())
    time.sleep(0.2)
    raw = server.log_path.read_bytes()
    leaked = any(sep in raw for sep in (b"\xe2\x80\xa8", b"\xc2\x85", b"\xc2\x9b"))
    print(f"15. U+2028, U+0085 and a C1 control raw in the log: {'yes' if leaked else 'no'}")


def second_round(build):
    binary = str(build / "server" / "kalvido-server")
    server = Server(binary, scan_seconds=20)
    try:
        user = server.account("user@example.org")
        framing_and_log(server)
        lockout(server)
        throttle_race(server)
        code_block(server)
        mail_cap(server)
        confirm_flood(server)
        slot_attack(server, "HTTP")
        hogs = [server.account(f"hog{i}@example.org") for i in range(3)]
        upload_hog(server, hogs[0], user)
        worker_hog(server, hogs, user)
        raced_reset(server)
        killed_worker(server, hogs[0])
    finally:
        server.close()
    server = Server(binary, scan_seconds=20, tls=True)
    try:
        server.account("user@example.org")
        tls_suites(server)
        slot_attack(server, "TLS")
    finally:
        server.close()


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
    second_round(build)


if __name__ == "__main__":
    main()
