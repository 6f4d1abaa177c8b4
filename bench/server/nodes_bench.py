#!/usr/bin/python3
"""Throughput of several kalvido-server nodes behind HAProxy, on one PostgreSQL cluster, all
on loopback: a burst of sheets from several accounts at once (each account sends its sheets
one after another, as the desktop program does) through the balancer with one node and with
two, one worker each, and the sign-in latency meanwhile.

Usage: bench/server/nodes_bench.py [BUILD] [--sheets 48] [--accounts 6] [--no-pin]

By default each node runs on one processor of its own (node i on processor i), as if each
had a one-core machine to itself: without that, a single node's extra worker for a second
account (see README, "Recognition") would already use both cores of a two-core machine.
The sheet is server/test-sheets/sheet15.jpg (one A4 page, 15 receipt codes), made by
building test_server. Bounded: at most --sheets uploads and a sign-in every 0.25 s while
they run; traffic to 127.0.0.1 only; everything started is stopped at the end.
"""
import argparse
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "server" / "tests" / "scripts"))
import deployment  # noqa: E402


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def run(build, nodes, sheets, accounts, pin):
    data = (build / "server" / "test-sheets" / "sheet15.jpg").read_bytes()
    with deployment.Deployment(build, nodes=nodes, workers=1, pin=pin) as dep:
        emails = [f"bench{i}@example.org" for i in range(accounts)]
        tokens = [dep.register(e, source=f"127.0.2.{i + 1}") for i, e in enumerate(emails)]
        per_account = [sheets // accounts + (i < sheets % accounts) for i in range(accounts)]
        statuses = []
        sign_ins = []
        done = threading.Event()
        # For comparison: sign-in alone, before any sheet is sent.
        quiet = []
        for n in range(10):
            start = time.monotonic()
            deployment.post_json(dep.port, "/v1/login",
                                 {"email": emails[n % accounts], "password": deployment.PASSWORD},
                                 source=f"127.0.3.{n % accounts + 1}")
            quiet.append(time.monotonic() - start)

        def account_stream(i):
            out = []
            for k in range(per_account[i]):
                out.append(deployment.upload(dep.port, tokens[i], data, f"лист {k}.jpg",
                                             source=f"127.0.2.{i + 1}")[0])
            return out

        def signing_in():
            n = 0
            while not done.is_set():
                start = time.monotonic()
                status = deployment.post_json(
                    dep.port, "/v1/login",
                    {"email": emails[n % accounts], "password": deployment.PASSWORD},
                    source=f"127.0.3.{n % accounts + 1}")[0]
                sign_ins.append((time.monotonic() - start, status))
                n += 1
                time.sleep(0.25)

        watcher = threading.Thread(target=signing_in)
        began = time.monotonic()
        watcher.start()
        with concurrent.futures.ThreadPoolExecutor(accounts) as pool:
            for result in pool.map(account_stream, range(accounts)):
                statuses += result
        took = time.monotonic() - began
        done.set()
        watcher.join()
    latencies = [t for t, s in sign_ins if s == 200]
    return {
        "seconds": took,
        "per_second": len(statuses) / took,
        "answered": statuses.count(200),
        "other": sorted(s for s in statuses if s != 200),
        "sign_ins": len(sign_ins),
        "sign_in_refused": sum(1 for _, s in sign_ins if s != 200),
        "p50": statistics.median(latencies) if latencies else float("nan"),
        "p99": percentile(latencies, 0.99) if latencies else float("nan"),
        "quiet": statistics.median(quiet),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--sheets", type=int, default=48)
    parser.add_argument("--accounts", type=int, default=6)
    parser.add_argument("--no-pin", dest="pin", action="store_false")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    try:
        deployment.Deployment.check_programs()
    except deployment.Missing as why:
        sys.exit(f"cannot run: {why}")
    print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print(f"{args.sheets} uploads of sheet15.jpg from {args.accounts} accounts through HAProxy, "
          f"one worker per node, nodes {'pinned to a processor each' if args.pin else 'unpinned'}"
          f" ({os.cpu_count()} processors)")
    results = {}
    for nodes in (1, 2):
        r = run(build, nodes, args.sheets, args.accounts, args.pin)
        results[nodes] = r
        print(f"{nodes} node{'s' if nodes > 1 else ''}: {r['seconds']:.1f} s, "
              f"{r['per_second']:.2f} sheets/s, {r['answered']} answered 200"
              f"{', others: ' + str(r['other']) if r['other'] else ''}; sign-in under load "
              f"p50 {r['p50']:.2f} s, p99 {r['p99']:.2f} s ({r['sign_ins']} sign-ins, "
              f"{r['sign_in_refused']} refused; alone before the burst p50 {r['quiet']:.2f} s)")
    print(f"two nodes / one node: {results[2]['per_second'] / results[1]['per_second']:.2f}x")
    print("load after:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
