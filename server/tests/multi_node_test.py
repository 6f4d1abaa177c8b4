#!/usr/bin/python3
"""Two kalvido-server nodes on one PostgreSQL cluster behind HAProxy, as README's "Several
machines" sets them up, on loopback: accounts, letters, throttles and sessions are shared; a
node that drains or is killed loses nothing that the program cannot send again; the desktop
program's own run through the balancer records every receipt once.

Usage: multi_node_test.py BUILD_DIR
Exit status 77 (skipped) when haproxy or a PostgreSQL server is not installed, unless
KALVIDO_REQUIRE_POSTGRES=1 (as scripts/test.sh sets) makes that a failure.
"""
import concurrent.futures
import csv
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "scripts"))
import deployment  # noqa: E402
from deployment import PASSWORD, RETRYABLE, post_json, request, upload  # noqa: E402

BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
SHEETS = BUILD / "server" / "test-sheets"
MANIFEST = json.loads((SHEETS / "manifest.json").read_text()) if SHEETS.is_dir() else {}
SKIPPED = 77


def wait_for(done, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def rows_of(body):
    return [{k: r.get(k) for k in ("date", "fd", "fn", "total_sum")}
            for r in json.loads(body).get("rows", [])]


def expected_rows(name):
    return [{k: r.get(k) for k in ("date", "fd", "fn", "total_sum")} for r in MANIFEST[name]["rows"]]


class MultiNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dep = deployment.Deployment(BUILD, nodes=2, workers=1)
        cls.port = cls.dep.port
        cls.one, cls.two = cls.dep.nodes

    @classmethod
    def tearDownClass(cls):
        cls.dep.close()

    def log_count(self, node, text):
        return node.log().count(text)

    def wait_balancer_sees(self, node):
        """Until HAProxy sends requests to `node` again (its checks passed)."""
        before = node.log().count("POST /v1/login 200")
        email = "probe@example.org"
        if not self.dep.letters(email):
            self.dep.register(email)

        def reached():
            self.dep.sign_in(email)
            return node.log().count("POST /v1/login 200") > before

        self.assertTrue(wait_for(reached, 30, 0.5), "HAProxy never sent to the restarted node")

    def test_1_an_account_made_through_one_node_signs_in_through_the_other(self):
        self.dep.register("both@example.org", via=self.one.port, source="127.0.0.5")
        self.assertTrue(self.dep.sign_in("both@example.org", via=self.two.port, source="127.0.0.5"))
        self.assertTrue(self.dep.sign_in("both@example.org"))

    def test_2_a_letter_is_written_once_with_both_mail_queues_running(self):
        addresses = [f"letter{i}@example.org" for i in range(8)]
        for i, email in enumerate(addresses):
            status = post_json(self.port, "/v1/register/start", {"email": email},
                               source=f"127.0.1.{i + 1}")[0]
            self.assertEqual(status, 200, email)
        for email in addresses:
            self.assertIsNotNone(self.dep.code_for(email), email)
        # Both queues had their turn to pick any letter a second time.
        time.sleep(3)
        for email in addresses:
            self.assertEqual(len(self.dep.letters(email)), 1, email)
        starts = [self.log_count(n, "POST /v1/register/start 200") for n in self.dep.nodes]
        self.assertTrue(all(starts), f"requests per node: {starts}")

    def throttle_run(self, port, source, header=lambda i: {}):
        """Five wrong passwords one after another, then six at once: the statuses of both."""
        def wrong(i):
            return post_json(port, "/v1/login", {"email": "throttle@example.org",
                                                 "password": "wrong!"}, source, header(i))[0]

        first = [wrong(i) for i in range(5)]
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            rest = list(pool.map(wrong, range(5, 11)))
        return first, rest

    def assert_tripped_at_five(self, run, where):
        first, rest = run
        self.assertEqual(first, [401] * 5, where)
        # Every try from the sixth on waits. The store counts whole seconds, so a try that
        # arrives just as the first one-second pause ends may still be checked (and doubles
        # the pause for the others).
        self.assertLessEqual(rest.count(401), 1, f"{where}: {rest}")
        self.assertEqual(rest.count(401) + rest.count(429), 6, f"{where}: {rest}")

    def test_3_wrong_passwords_over_both_nodes_trip_the_throttle_at_one_nodes_count(self):
        self.dep.register("throttle@example.org")
        before = [self.log_count(n, " 127.0.0.2 POST /v1/login 401") for n in self.dep.nodes]
        # Straight to one node, as a client of its own; then through the balancer, which
        # spreads the tries over both nodes.
        self.assert_tripped_at_five(self.throttle_run(self.one.port, "127.0.0.6"), "one node")
        self.assert_tripped_at_five(self.throttle_run(self.port, "127.0.0.2"), "both nodes")
        spread = [self.log_count(n, " 127.0.0.2 POST /v1/login 401") - b
                  for n, b in zip(self.dep.nodes, before)]
        self.assertTrue(all(spread), f"wrong passwords per node: {spread}")
        # Clients of the balancer are throttled apart ...
        self.assertTrue(self.dep.sign_in("throttle@example.org", source="127.0.0.3"))
        # ... and a client that writes X-Forwarded-For itself spreads nothing, nor can it
        # pass for another client.
        self.assert_tripped_at_five(
            self.throttle_run(self.port, "127.0.0.4",
                              lambda i: {"X-Forwarded-For": f"10.1.2.{i}"}), "forged")
        status = post_json(self.port, "/v1/login", {"email": "throttle@example.org",
                                                    "password": PASSWORD}, "127.0.0.4",
                           {"X-Forwarded-For": "127.0.0.3"})[0]
        self.assertEqual(status, 429)

    def test_4_a_reset_through_one_node_ends_a_session_held_on_the_other(self):
        email = "reset@example.org"
        self.dep.register(email, via=self.one.port)
        token = self.dep.sign_in(email, via=self.two.port)
        self.assertEqual(upload(self.two.port, token, b"not a scan", "x.png")[0], 200)
        self.assertEqual(post_json(self.one.port, "/v1/password/reset/start",
                                   {"email": email})[0], 200)
        code = self.dep.code_for(email, count=2)
        self.assertEqual(post_json(self.one.port, "/v1/password/reset/confirm",
                                   {"email": email, "code": code, "password": "новый123"})[0],
                         200)
        self.assertEqual(upload(self.two.port, token, b"not a scan", "x.png")[0], 401)
        self.assertEqual(upload(self.port, token, b"not a scan", "x.png")[0], 401)
        self.assertTrue(self.dep.sign_in(email, via=self.two.port, password="новый123"))

    def burst(self, stopping, number, sheets=12):
        """`sheets` uploads through the balancer, four at a time, with `number` sent to node
        `stopping` a second in; then every upload not answered is sent again until it is."""
        tokens = [self.dep.register(f"burst{number}-{i}@example.org") for i in range(2)]
        data = (SHEETS / "sheet15.jpg").read_bytes()
        want = expected_rows("sheet15.jpg")

        def send(i):
            return upload(self.port, tokens[i % 2], data, f"лист {i}.jpg")

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = [pool.submit(send, i) for i in range(sheets)]
            time.sleep(1)
            stopping.signal(number)
            answers = [f.result() for f in futures]
        statuses = [a[0] for a in answers]
        for status, _, body in answers:
            self.assertTrue(status == 200 or status in RETRYABLE or status is None,
                            f"{status} {body[:200]!r}")
            if status == 200:
                self.assertEqual(rows_of(body), want)
        self.assertIn(200, statuses)
        ended = stopping.wait(30)
        stopping.stop()
        stopping.start()
        self.wait_balancer_sees(stopping)
        for i, status in enumerate(statuses):
            if status != 200:
                again = send(i)
                self.assertEqual(again[0], 200, again[2][:200])
                self.assertEqual(rows_of(again[2]), want)
        return statuses, ended

    def test_5_a_node_stopped_mid_burst_drains(self):
        statuses, ended = self.burst(self.two, signal.SIGTERM)
        self.assertEqual(ended, 0, "SIGTERM: a clean exit after the drain")
        self.assertRegex(self.two.log(), r"draining, [1-9]\d* requests in flight",
                         "the signal came while the node had uploads in flight")
        self.assertNotIn(None, statuses, "a draining node breaks no connection")
        print(f"SIGTERM mid-burst: {statuses}", file=sys.stderr)

    def test_6_a_node_killed_mid_burst_loses_nothing_the_program_cannot_retry(self):
        statuses, ended = self.burst(self.one, signal.SIGKILL)
        self.assertEqual(ended, -signal.SIGKILL)
        print(f"SIGKILL mid-burst: {statuses}", file=sys.stderr)

    def test_7_the_program_through_the_balancer_records_every_receipt_once(self):
        program = BUILD / "src" / "interface" / "kalvido"
        xvfb = shutil.which("xvfb-run")
        if not program.exists() or not xvfb:
            self.skipTest("the desktop program is not built or xvfb-run is missing")
        email = "desk@example.org"
        self.dep.register(email)
        names = ["sheet15.jpg", "pages.pdf", "long-and-short.png", "sideways.png",
                 "upside-down.jpg", "bilevel.tif", "faded-150dpi.jpg", "small-skewed.jpg"]
        want = {(r["fn"], r["fd"]) for n in names for r in MANIFEST[n]["rows"]}
        work = pathlib.Path(tempfile.mkdtemp(prefix="kalvido-nodes-desk-"))
        session = None
        try:
            home, scans, folder = work / "home", work / "home" / "Сканы", work / "Программа"
            for d in (scans, folder, home / ".config" / "kalvido", work / "staging"):
                d.mkdir(parents=True)
            (home / "run").mkdir(mode=0o700)
            shutil.copy2(program, folder / "kalvido")
            (home / ".config" / "kalvido" / "config.json").write_text(json.dumps(
                {"email": email, "password": PASSWORD, "scan_folder": str(scans),
                 "server_url": f"http://127.0.0.1:{self.port}"}, ensure_ascii=False))
            script = work / "session.sh"
            script.write_text(
                "mkdir -p \"$HOME/.local/share/keyrings\"\n"
                "printf login > \"$HOME/.local/share/keyrings/default\"\n"
                "printf kalvido | gnome-keyring-daemon --unlock --components=secrets "
                ">/dev/null 2>&1\n"
                f"exec '{folder / 'kalvido'}' > '{work / 'program.log'}' 2>&1\n")
            env = {k: v for k, v in os.environ.items()
                   if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
            env.update(HOME=str(home), XDG_RUNTIME_DIR=str(home / "run"), QT_QPA_PLATFORM="xcb")
            command = [xvfb, "-a", "-s", "-screen 0 1024x800x24"]
            if shutil.which("dbus-run-session"):
                command += ["dbus-run-session", "--"]
            # A group of its own, ended with this test however it ends.
            session = subprocess.Popen(command + ["sh", str(script)], env=env,
                                       preexec_fn=deployment.die_with_parent)
            before = [n.log().count("POST /v1/process") for n in self.dep.nodes]
            # Watching has begun once the password moved from the settings into the keyring.
            config = home / ".config" / "kalvido" / "config.json"
            self.assertTrue(wait_for(lambda: "password" not in config.read_text(), 60),
                            (work / "program.log").read_text(errors="replace"))
            time.sleep(1)
            for n in names:
                shutil.copy2(SHEETS / n, work / "staging" / n)
            for n in names:
                os.rename(work / "staging" / n, scans / n)
            # One node is killed while the program uploads, and comes back later.
            self.assertTrue(wait_for(lambda: sum(n.log().count("POST /v1/process") for n in
                                                 self.dep.nodes) > sum(before), 120),
                            "the program sent nothing")
            self.one.signal(signal.SIGKILL)
            self.one.wait(10)
            time.sleep(5)
            self.one.stop()
            self.one.start()
            left = lambda: [p for p in scans.iterdir() if p.is_file()]  # noqa: E731
            self.assertTrue(wait_for(lambda: not left(), 600, 1),
                            f"still in the scan folder: {left()}\n" +
                            (work / "program.log").read_text(errors="replace"))
            done = sorted(p.name for p in (scans / "Обработано").iterdir())
            failed = scans / "Не удалось"
            self.assertEqual(done, sorted(names))
            self.assertFalse(failed.exists() and any(failed.iterdir()))
            with open(folder / "Чеки.csv", encoding="utf-8-sig", newline="") as f:
                table = list(csv.reader(f, delimiter=";"))[1:]
            fds = sorted(row[1] for row in table)
            self.assertEqual(fds, sorted(fd for _, fd in want), "every receipt once")
        finally:
            if session and session.poll() is None:
                os.killpg(session.pid, signal.SIGTERM)
                try:
                    session.wait(20)
                except subprocess.TimeoutExpired:
                    os.killpg(session.pid, signal.SIGKILL)
                    session.wait()
            shutil.rmtree(work, ignore_errors=True)

    def test_8_health_answers_503_once_the_store_is_gone(self):
        for node in self.dep.nodes:
            self.assertEqual(request(node.port, "GET", "/v1/health")[0], 200)
        subprocess.run(["sh", str(deployment.CLUSTER_SCRIPT), "stop", self.dep.pg_dir],
                       capture_output=True, check=True)
        self.dep.pg_dir = None
        for node in self.dep.nodes:
            answer = {}

            def unavailable():
                status, _, body = request(node.port, "GET", "/v1/health", timeout=10)
                answer.update(status=status, body=body)
                return status == 503

            self.assertTrue(wait_for(unavailable, 15, 0.5), answer)
            self.assertEqual(json.loads(answer["body"])["status"], "unavailable")
        # The balancer takes both out and says so itself.
        self.assertTrue(wait_for(lambda: request(self.port, "GET", "/v1/health")[0] == 503, 15))


def main():
    try:
        deployment.Deployment.check_programs()
    except deployment.Missing as why:
        # scripts/test.sh (CI) installs both and wants this run, not skipped.
        if os.environ.get("KALVIDO_REQUIRE_POSTGRES") == "1":
            print(f"cannot run: {why}", file=sys.stderr)
            return 1
        print(f"skipped: {why}")
        return SKIPPED
    if not MANIFEST:
        print(f"no test sheets in {SHEETS}: build test_server first", file=sys.stderr)
        return 1
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(MultiNode)
    result = unittest.TextTestRunner(verbosity=2, failfast=False).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
