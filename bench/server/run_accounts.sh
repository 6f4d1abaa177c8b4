#!/bin/sh
# Account store throughput on one node, SQLite against PostgreSQL, with the same durability
# (every commit on disk) and the same password hashing.
#
#   bench/server/run_accounts.sh BUILD [ACCOUNTS] [THREADS] [--light]
#
# Starts its own PostgreSQL cluster (Unix socket only, removed at the end), runs
# build/bench/server/bench_server_accounts against a fresh SQLite file and against it, and
# prints each figure and PostgreSQL's share of SQLite's.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: run_accounts.sh BUILD [ACCOUNTS] [THREADS] [--light]}" && pwd)
ACCOUNTS=${2:-120}
THREADS=${3:-4}
LIGHT=${4:-}
BENCH="$BUILD/bench/server/bench_server_accounts"
CLUSTER="$ROOT/server/tests/scripts/postgres_cluster.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kalvido-bench-accounts.XXXXXX")
PG="/tmp/kalvido-bench-postgres.$$"
trap '"$CLUSTER" stop "$PG"; rm -rf "$WORK"' EXIT INT TERM

URI=$(POSTGRES_CLUSTER_DURABLE=1 "$CLUSTER" start "$PG" $$)
run() {
    echo "== $1"
    # shellcheck disable=SC2086
    "$BENCH" --database "$2" --accounts "$ACCOUNTS" --threads "$THREADS" $LIGHT | tee "$WORK/$1"
}
run sqlite "sqlite:$WORK/accounts.sqlite3"
run postgresql "$URI"
echo "== PostgreSQL against SQLite"
awk 'NR == FNR { sqlite[FNR] = $(NF - 1); next }
     { printf "%s %6.1f %%\n", substr($0, 1, 12), 100 * $(NF - 1) / sqlite[FNR] }' \
    "$WORK/sqlite" "$WORK/postgresql"
