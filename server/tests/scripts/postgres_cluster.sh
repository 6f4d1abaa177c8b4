#!/bin/sh
# A throw-away PostgreSQL cluster for tests and benchmarks, reached through a Unix socket in
# its own folder (and on 127.0.0.1 only when a port is asked for).
#
#   postgres_cluster.sh start DIR [OWNER_PID]   start a cluster in DIR (created when missing,
#                                               must be empty); prints the connection URI of
#                                               its database "kalvido", also kept in DIR/uri.
#                                               With OWNER_PID the cluster is stopped and DIR
#                                               removed once that process ends, however it ends.
#   postgres_cluster.sh database DIR NAME       create database NAME; prints its URI
#   postgres_cluster.sh stop DIR                stop the cluster and remove DIR
#
# initdb and postgres refuse to run as root: as root they run as POSTGRES_CLUSTER_USER
# (default "nobody"), otherwise as the calling user; that user must be able to pass through
# DIR's parent folders (a DIR right under /tmp always works). POSTGRES_CLUSTER_PORT=N also listens on
# 127.0.0.1:N; POSTGRES_CLUSTER_DURABLE=1 keeps fsync and synchronous commit on (benchmarks
# comparing engines want the same durability on both sides). Exit status 0 on success; on a
# failure the reason and the server's log go to stderr.
set -eu

fail() {
    echo "postgres_cluster.sh: $*" >&2
    exit 1
}

bindir() {
    if [ -n "${POSTGRES_BINDIR:-}" ]; then
        echo "$POSTGRES_BINDIR"
        return
    fi
    # The newest installed server (Debian keeps each major version in its own folder).
    found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$found" ] || [ ! -x "$found/initdb" ]; then
        fail "no PostgreSQL server installed (Debian package postgresql)"
    fi
    echo "$found"
}

# Runs a command as the cluster's owner.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        user=${POSTGRES_CLUSTER_USER:-nobody}
        setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups \
            env HOME="$DIR" "$@"
    else
        env HOME="$DIR" "$@"
    fi
}

uri_of() {
    echo "postgresql:///$1?host=$DIR/socket&user=kalvido"
}

start() {
    BIN=$(bindir)
    mkdir -p "$DIR"
    [ -z "$(ls -A "$DIR")" ] || fail "$DIR is not empty"
    mkdir "$DIR/data" "$DIR/socket"
    chmod 0700 "$DIR"
    if [ "$(id -u)" -eq 0 ]; then
        user=${POSTGRES_CLUSTER_USER:-nobody}
        id "$user" >/dev/null 2>&1 || fail "no user $user to run the cluster as"
        chown -R "$(id -u "$user"):$(id -g "$user")" "$DIR"
        as_owner test -x "$DIR/data" ||
            fail "$user cannot reach $DIR: put it in a folder others may pass through (e.g. /tmp)"
    fi
    cd "$DIR"
    as_owner "$BIN/initdb" -D "$DIR/data" -U kalvido --auth=trust --encoding=UTF8 \
        --locale=C.UTF-8 >"$DIR/initdb.log" 2>&1 || {
        cat "$DIR/initdb.log" >&2
        fail "initdb failed"
    }
    listen="''"
    [ -n "${POSTGRES_CLUSTER_PORT:-}" ] && listen=127.0.0.1
    durable="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${POSTGRES_CLUSTER_DURABLE:-0}" = 1 ] && durable=""
    as_owner "$BIN/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w -t 60 \
        -o "-k $DIR/socket -c listen_addresses=$listen -p ${POSTGRES_CLUSTER_PORT:-5432} $durable -c max_connections=200" \
        start >/dev/null 2>&1 || {
        cat "$DIR/server.log" >&2 || true
        fail "the server did not start"
    }
    "$BIN/createdb" -h "$DIR/socket" -p "${POSTGRES_CLUSTER_PORT:-5432}" -U kalvido kalvido ||
        fail "could not create database kalvido"
    echo "${POSTGRES_CLUSTER_PORT:-5432}" >"$DIR/port"
    uri_of kalvido >"$DIR/uri"
    if [ -n "${OWNER_PID:-}" ]; then
        # Outlives the caller on purpose: a test killed half-way still leaves nothing running.
        setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"' \
            watch "$OWNER_PID" "$SELF" "$DIR" </dev/null >/dev/null 2>&1 &
    fi
    cat "$DIR/uri"
}

database() {
    [ -f "$DIR/port" ] || fail "no cluster runs in $DIR"
    "$(bindir)/createdb" -h "$DIR/socket" -p "$(cat "$DIR/port")" -U kalvido "$1" ||
        fail "could not create database $1"
    uri_of "$1"
}

stop() {
    [ -d "$DIR" ] || return 0
    if [ -f "$DIR/data/postmaster.pid" ]; then
        cd "$DIR"
        as_owner "$(bindir)/pg_ctl" -D "$DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    cd /
    rm -rf "$DIR"
}

[ $# -ge 2 ] || fail "usage: $0 start DIR [OWNER_PID] | database DIR NAME | stop DIR"
SELF=$(readlink -f "$0")
DIR=$(readlink -m "$2")
case "$1" in
start)
    OWNER_PID=${3:-}
    start
    ;;
database)
    [ $# -eq 3 ] || fail "usage: $0 database DIR NAME"
    database "$3"
    ;;
stop) stop ;;
*) fail "unknown command $1" ;;
esac
