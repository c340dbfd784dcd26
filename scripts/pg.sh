#!/usr/bin/env bash
# Starts (or stops) the PostgreSQL 15 server the tests and the demo use, on 127.0.0.1:5432 with
# the user "postgres" and the configured password. A server already answering there with that
# password is used as it is and never stopped; only a server this script started is stopped.
set -euo pipefail

PGPASSWORD_WANTED="${QUORVEL_DB_PASSWORD:-280946}"
DATA="${QUORVEL_PGDATA:-/var/tmp/quorvel-pg}"
MARK="$DATA/.started-by-quorvel"
BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
[ -n "$BIN" ] || { echo "pg.sh: no PostgreSQL server installed (run scripts/setup.sh)" >&2; exit 1; }

as_pg() {
  if [ "$(id -un)" = postgres ]; then "$@"; elif [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

can_login() {
  PGPASSWORD="$PGPASSWORD_WANTED" PGCONNECT_TIMEOUT=3 psql -h 127.0.0.1 -p 5432 -U postgres -d postgres \
    -Atqc 'select 1' >/dev/null 2>&1
}

start() {
  if pg_isready -q -h 127.0.0.1 -p 5432; then
    if can_login; then echo "pg.sh: using the server already running on 127.0.0.1:5432"; return 0; fi
    echo "pg.sh: a server on 127.0.0.1:5432 refuses user postgres with the configured password" >&2
    exit 1
  fi
  if [ ! -f "$DATA/PG_VERSION" ]; then
    mkdir -p "$DATA"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$DATA"
    chmod 700 "$DATA"
    pw=$(mktemp); printf '%s\n' "$PGPASSWORD_WANTED" > "$pw"; chmod 644 "$pw"
    as_pg "$BIN/initdb" -D "$DATA" -U postgres --pwfile="$pw" --auth=scram-sha-256 \
      --encoding=UTF8 --locale=C.UTF-8 >/dev/null
    rm -f "$pw"
  fi
  # Tuned for throw-away test data: no durability, more memory for batches.
  as_pg "$BIN/pg_ctl" -D "$DATA" -l "$DATA/server.log" -w -t 60 start \
    -o "-c listen_addresses=127.0.0.1 -p 5432 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200 -c shared_buffers=256MB -c unix_socket_directories=/tmp" >/dev/null
  touch "$MARK" 2>/dev/null || as_pg touch "$MARK"
  can_login || { echo "pg.sh: started, but login as postgres fails" >&2; exit 1; }
  echo "pg.sh: started PostgreSQL on 127.0.0.1:5432 ($DATA)"
}

stop() {
  if [ -f "$MARK" ] && [ -f "$DATA/postmaster.pid" ]; then
    as_pg "$BIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null && rm -f "$MARK"
    echo "pg.sh: stopped the server it started"
  fi
}

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  status) pg_isready -h 127.0.0.1 -p 5432 ;;
  *) echo "usage: pg.sh start|stop|status" >&2; exit 2 ;;
esac
