"""Several kalvido-server nodes on one throw-away PostgreSQL cluster behind HAProxy, all on
loopback: the set-up of README's "Several machines" in miniature, for the multi-node test and
the benchmark (bench/server/nodes_bench.py).

The cluster comes from postgres_cluster.sh; HAProxy runs the shipped example configuration
(packaging/examples/haproxy.cfg) with loopback addresses in place of the machines' and without
the TLS between balancer and nodes. Everything started here ends with close(), and with this
process however it ends: the nodes and HAProxy get a parent-death signal, the cluster has the
script's own watcher.
"""
import ctypes
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[3]
CLUSTER_SCRIPT = ROOT / "server" / "tests" / "scripts" / "postgres_cluster.sh"
HAPROXY_EXAMPLE = ROOT / "packaging" / "examples" / "haproxy.cfg"
# HAProxy connects to the nodes from this address, the only one they trust.
BALANCER_SOURCE = "127.0.0.9"
PASSWORD = "пароль123"
RETRYABLE = {502, 503, 504}


class Missing(Exception):
    """A program the set-up needs is not installed: the caller skips, saying this."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent(cpus=None):
    # PR_SET_PDEATHSIG: a test killed half-way leaves no node or balancer behind.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
    os.setpgid(0, 0)
    if cpus:
        os.sched_setaffinity(0, cpus)


def request(port, method, path, body=b"", headers=None, source=None, timeout=60):
    """One exchange on a connection of its own: (status, headers, body), status None when the
    connection failed or closed without an answer."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    except (OSError, http.client.HTTPException):
        return None, {}, b""
    finally:
        conn.close()


def post_json(port, path, fields, source=None, headers=None):
    return request(port, "POST", path, json.dumps(fields).encode(),
                   {"Content-Type": "application/json", **(headers or {})}, source)


def upload(port, token, data, name, source=None, timeout=240):
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
            ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return request(port, "POST", "/v1/process", body,
                   {"Authorization": "Bearer " + token,
                    "Content-Type": "multipart/form-data; boundary=" + boundary},
                   source, timeout)


class Node:
    def __init__(self, binary, folder, database, workers, trusted, cpus=None):
        self.binary = binary
        self.cpus = cpus  # processors the node (and its workers) may use; None: any
        self.folder = pathlib.Path(folder)
        self.data = self.folder / "data"
        self.database = database
        self.workers = workers
        self.trusted = trusted
        self.port = free_port()
        self.proc = None
        self.log_file = None
        self.starts = 0

    def start(self):
        self.data.mkdir(parents=True, exist_ok=True)
        self.starts += 1
        self.log_file = open(self.folder / f"server.{self.starts}.log", "w")
        self.proc = subprocess.Popen(
            [str(self.binary), "--data-dir", str(self.data), "--port", str(self.port),
             "--port-fallback", "no", "--database", self.database, "--workers",
             str(self.workers), "--trusted-proxy", self.trusted, "--drain-seconds", "10"],
            stdout=self.log_file, stderr=subprocess.STDOUT,
            preexec_fn=lambda: die_with_parent(self.cpus))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"kalvido-server ended at start:\n{self.log()}")
            if request(self.port, "GET", "/v1/health", timeout=5)[0] == 200:
                return
            time.sleep(0.1)
        raise RuntimeError(f"kalvido-server did not answer within 60 s:\n{self.log()}")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, number):
        if self.running():
            self.proc.send_signal(number)

    def wait(self, timeout):
        """The exit status, or None when it still runs after `timeout` seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.running():
            self.proc.terminate()
            if self.wait(30) is None:
                self.proc.kill()
                self.proc.wait()
        if self.log_file:
            self.log_file.close()
            self.log_file = None

    def log(self):
        return "".join(p.read_text(errors="replace") for p in sorted(self.folder.glob("server.*.log")))

    def letters(self, email):
        """(file name, text) of every letter to `email` this node wrote."""
        outbox = self.data / "outbox"
        found = []
        for f in sorted(outbox.glob("*.eml")) if outbox.is_dir() else []:
            text = f.read_bytes()
            if f"To: {email}\r\n".encode() in text:
                found.append((f.name, text))
        return found


class Deployment:
    """PostgreSQL, `nodes` nodes with `workers` workers each, HAProxy in front. With `pin`,
    node i runs on processor i alone (modulo their number), as if each had a machine of one
    core to itself."""

    @staticmethod
    def check_programs():
        """HAProxy's path; raises Missing when it or a PostgreSQL server is not installed."""
        haproxy = shutil.which("haproxy") or (
            "/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK) else None)
        if not haproxy:
            raise Missing("haproxy is not installed (Debian package haproxy)")
        if not any(pathlib.Path("/usr/lib/postgresql").glob("*/bin/initdb")) and \
                not os.environ.get("POSTGRES_BINDIR"):
            raise Missing("no PostgreSQL server installed (Debian package postgresql)")
        return haproxy

    def __init__(self, build, nodes=2, workers=1, pin=False):
        self.build = pathlib.Path(build)
        self.binary = self.build / "server" / "kalvido-server"
        self.haproxy_binary = self.check_programs()
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="kalvido-nodes-"))
        self.pg_dir = None
        self.nodes = []
        self.haproxy = None
        self.pin = pin
        try:
            self._start(nodes, workers)
        except BaseException:
            self.close()
            raise

    def _start(self, count, workers):
        # Right under /tmp: the cluster's own user must pass through the folders above it.
        self.pg_dir = tempfile.mkdtemp(prefix="kalvido-nodes-pg-")
        started = subprocess.run(["sh", str(CLUSTER_SCRIPT), "start", self.pg_dir,
                                  str(os.getpid())], capture_output=True, text=True)
        if started.returncode != 0:
            raise RuntimeError("the PostgreSQL cluster did not start: " + started.stderr)
        self.database = started.stdout.strip().splitlines()[-1]
        for n in range(count):
            cpus = {sorted(os.sched_getaffinity(0))[n % len(os.sched_getaffinity(0))]} \
                if self.pin else None
            node = Node(self.binary, self.folder / f"node{n + 1}", self.database, workers,
                        BALANCER_SOURCE, cpus)
            if self.nodes:
                # Codes are keyed hashes: every node of one store needs the same key.
                node.data.mkdir(parents=True)
                shutil.copy2(self.nodes[0].data / "accounts.codekey", node.data)
            node.start()
            self.nodes.append(node)
        self.port = free_port()
        self.config = self.folder / "haproxy.cfg"
        self.config.write_text(self.haproxy_config())
        checked = subprocess.run([self.haproxy_binary, "-c", "-f", str(self.config)],
                                 capture_output=True, text=True)
        if checked.returncode != 0:
            raise RuntimeError("HAProxy refuses the configuration:\n" + checked.stdout +
                               checked.stderr)
        self.haproxy_log = open(self.folder / "haproxy.log", "w")
        self.haproxy = subprocess.Popen([self.haproxy_binary, "-db", "-f", str(self.config)],
                                        stdout=self.haproxy_log, stderr=subprocess.STDOUT,
                                        preexec_fn=die_with_parent)
        deadline = time.monotonic() + 30
        while request(self.port, "GET", "/v1/health", timeout=5)[0] != 200:
            if time.monotonic() > deadline or self.haproxy.poll() is not None:
                raise RuntimeError("HAProxy did not answer:\n" +
                                   (self.folder / "haproxy.log").read_text(errors="replace"))
            time.sleep(0.1)

    def haproxy_config(self):
        """The shipped example with this machine's loopback addresses."""
        text = HAPROXY_EXAMPLE.read_text()
        # Nothing of the system's: no chroot, user, socket or syslog of a running haproxy.
        text = re.sub(r"(?m)^    (log /dev/log|chroot|stats socket|user|group|daemon)\b.*\n", "",
                      text)
        text = re.sub(r"(?m)^(    bind) \S+.*$", rf"\1 127.0.0.1:{self.port}", text)
        text = re.sub(r" ssl verify required ca-file \S+", "", text)
        servers = "".join(f"    server node{i + 1} 127.0.0.1:{node.port}\n"
                          for i, node in enumerate(self.nodes))
        text = re.sub(r"(?m)^    server .*\n", "", text)
        text = re.sub(r"(?m)^(    default-server .*\n)",
                      lambda m: m.group(1) + servers + f"    source {BALANCER_SOURCE}\n", text)
        if text.count("    server ") != len(self.nodes) or "bind 127.0.0.1:" not in text:
            raise RuntimeError("the example HAProxy configuration no longer has the lines this "
                               "set-up replaces (bind, default-server, server)")
        return text

    def letters(self, email):
        """The texts of the letters to `email` on every node, oldest first (the outbox names
        its files by time)."""
        return [text for _, text in sorted(l for node in self.nodes for l in node.letters(email))]

    def code_for(self, email, count=1, timeout=15):
        """The code in the newest letter to `email` once there are `count` letters to it (the
        mail queue sends them soon after the request)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            letters = self.letters(email)
            if len(letters) >= count:
                found = re.search(rb"\b(\d{6})\b", letters[-1].split(b"\r\n\r\n", 1)[1])
                return found[1].decode() if found else None
            time.sleep(0.1)
        return None

    def register(self, email, via=None, source=None):
        """A new account through port `via` (the balancer by default); its token."""
        port = via or self.port
        status = post_json(port, "/v1/register/start", {"email": email}, source)[0]
        if status != 200:
            raise RuntimeError(f"register/start {email}: {status}")
        code = self.code_for(email)
        status = post_json(port, "/v1/register/confirm",
                           {"email": email, "code": code, "password": PASSWORD}, source)[0]
        if status != 200:
            raise RuntimeError(f"register/confirm {email}: {status}")
        return self.sign_in(email, port, source)

    def sign_in(self, email, via=None, source=None, password=PASSWORD):
        status, _, body = post_json(via or self.port, "/v1/login",
                                    {"email": email, "password": password}, source)
        if status != 200:
            raise RuntimeError(f"login {email}: {status} {body[:200]!r}")
        return json.loads(body)["token"]

    def close(self):
        if self.haproxy and self.haproxy.poll() is None:
            self.haproxy.terminate()
            try:
                self.haproxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait()
        for node in self.nodes:
            node.stop()
        if self.pg_dir:
            subprocess.run(["sh", str(CLUSTER_SCRIPT), "stop", self.pg_dir], capture_output=True)
        if os.environ.get("KALVIDO_KEEP_NODES"):
            print("kept", self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
