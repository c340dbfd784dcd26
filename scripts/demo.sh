#!/usr/bin/env bash
# The main job on a demo: a small store's ERP database, the simulated web service and Pos
# Controle, and the agent running against them. Installs and builds what it needs; stops what
# it started when it ends. It leaves no autostart entry behind.
#   DEMO_SECONDS   how long the headless agent runs (default 45; the window runs until closed)
#   DEMO_HEADLESS  1: run quorvel-headless even where a display exists
#   DEMO_DB, DEMO_HOME, DEMO_WEB_PORT, DEMO_POS_PORT
#                  the names it uses (quorvel_demo, demo-home/, 18080, 18081): each is checked
#                  first, and a name already taken by something else stops the demo
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=build
DEMO_DB="${DEMO_DB:-quorvel_demo}"
DEMO_HOME="${DEMO_HOME:-$ROOT/demo-home}"
KEY=DemoKey123
WEB_PORT="${DEMO_WEB_PORT:-18080}"
POS_PORT="${DEMO_POS_PORT:-18081}"
export PGPASSWORD="${QUORVEL_DB_PASSWORD:-280946}"
# psql's NOTICE lines ("already exists, skipping") are not errors: keep them out of the way.
export PGOPTIONS="-c client_min_messages=warning"
# What marks the database and the home folder as the demo's own, so a second run may replace them.
DEMO_MARK="Quorvel demo: made by scripts/demo.sh"

taken() { echo "demo: $*" >&2; exit 1; }
[[ "$DEMO_DB" =~ ^[a-z_][a-z0-9_]*$ ]] || taken "DEMO_DB must be a plain lower-case name: $DEMO_DB"
for port in "$WEB_PORT" "$POS_PORT"; do
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -lt 65536 ] || taken "not a port: $port"
  # Something answering on the port: the simulated peers could not listen there.
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    taken "port $port on 127.0.0.1 is taken by another program; choose others with DEMO_WEB_PORT=... DEMO_POS_PORT=..."
  fi
done
[ "$WEB_PORT" != "$POS_PORT" ] || taken "DEMO_WEB_PORT and DEMO_POS_PORT must differ"
if [ -e "$DEMO_HOME" ] && [ "$(cat "$DEMO_HOME/.quorvel-demo" 2>/dev/null)" != "$DEMO_MARK" ]; then
  taken "$DEMO_HOME exists and is not a home folder this demo made; choose another with DEMO_HOME=..."
fi

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B "$BUILD" -G Ninja >/dev/null
targets=(quorvel-headless peer-sim)
want_window=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${DEMO_HEADLESS:-0}" != 1 ]; then want_window=1; fi
[ "$want_window" = 1 ] && targets+=(quorvel)
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"

started_pg=0
pg_isready -q -h 127.0.0.1 -p 5432 || started_pg=1
bash scripts/pg.sh start
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ "$started_pg" = 1 ] && bash scripts/pg.sh stop || true
}
trap cleanup EXIT

psql_demo() { psql -h 127.0.0.1 -U postgres -d "$DEMO_DB" -v ON_ERROR_STOP=1 -qAt "$@"; }

psql_admin() { psql -h 127.0.0.1 -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
# A database of that name that the demo did not make is someone's data: never dropped.
if [ "$(psql_admin -c "SELECT 1 FROM pg_database WHERE datname = '$DEMO_DB'")" = 1 ]; then
  comment=$(psql_admin -c "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '$DEMO_DB'")
  [ "$comment" = "$DEMO_MARK" ] ||
    taken "the database $DEMO_DB exists and was not made by this demo; choose another name with DEMO_DB=..."
  echo "demo: replacing the demo database $DEMO_DB of an earlier run"
  psql_admin -c "DROP DATABASE $DEMO_DB WITH (FORCE)"
fi
echo "demo: creating the ERP database $DEMO_DB"
psql_admin -c "CREATE DATABASE $DEMO_DB ENCODING 'UTF8' TEMPLATE template0"
psql_admin -c "COMMENT ON DATABASE $DEMO_DB IS '$DEMO_MARK'"
psql_demo -f tests/fixtures/erp.sql >/dev/null
psql_demo -f demo/demo-data.sql >/dev/null
# The simulated peers' ports as chosen above.
psql_demo -c "UPDATE PARAMETROS SET SITE_RDW_HOST = '127.0.0.1', SITE_RDW_PORT = '$WEB_PORT',
  SITE_POS_CONTROLE_URL = 'http://127.0.0.1:$POS_PORT/'"

echo "demo: writing the home folder $DEMO_HOME"
rm -rf "$DEMO_HOME"
mkdir -p "$DEMO_HOME/ini" "$DEMO_HOME/img"
echo "$DEMO_MARK" > "$DEMO_HOME/.quorvel-demo"
cat > "$DEMO_HOME/ini/config.ini" <<INI
[CONEXAO]
Base=$DEMO_DB
Host=127.0.0.1

[QUORVEL]
WebServiceKey=$KEY
HttpConnectTimeout=5
HttpTimeout=20
INI

echo "demo: starting the simulated web service and Pos Controle"
"$BUILD/tools/peer-sim/peer-sim" --key "$KEY" --web-port "$WEB_PORT" --pos-port "$POS_PORT" \
  --company 12345678000199 --pos-user padaria --pos-pass senha-pos-demo &
sim_pid=$!
for _ in $(seq 1 50); do
  curl -sf "http://127.0.0.1:$WEB_PORT/_sim/status" >/dev/null 2>&1 && break
  kill -0 "$sim_pid" 2>/dev/null || { sim_pid=""; taken "the simulated peers did not start"; }
  sleep 0.2
done

pending() {
  psql_demo -c "SELECT 'SECAO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM SECAO
    UNION ALL SELECT 'GRUPO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM GRUPO
    UNION ALL SELECT 'FRETE', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FRETE
    UNION ALL SELECT 'FRETE_RAIO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FRETE_RAIO
    UNION ALL SELECT 'BANNER', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM BANNER
    UNION ALL SELECT 'CUPOM_DESCONTO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM CUPOM_DESCONTO
    UNION ALL SELECT 'FABRICANTE', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FABRICANTE
    UNION ALL SELECT 'GRUPO_ACOMPANHAMENTO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM GRUPO_ACOMPANHAMENTO
    UNION ALL SELECT 'FORMA_PAGAMENTO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FORMA_PAGAMENTO
    UNION ALL SELECT 'VENDEDOR', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM VENDEDOR
    UNION ALL SELECT 'PARAMETROS', count(*) FILTER (WHERE UPDATE='S') FROM PARAMETROS" |
    awk -F'|' '{printf "  %-22s %s\n", $1, $2}'
}
echo "demo: rows waiting for the web service before the run:"
pending

# Earlier versions of this demo left an autostart entry starting this checkout's window without
# its home folder ("Base Invalid!" at every login): that exact entry is removed.
old_entry="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/Quorvel.desktop"
if [ -f "$old_entry" ] && grep -qx "Exec=$ROOT/$BUILD/src/quorvel" "$old_entry"; then
  rm -f "$old_entry"
  echo "demo: removed $old_entry, left by an earlier demo run"
fi

# The agent refuses to start beside another process of the same executable file name.
agent=quorvel-headless
[ "$want_window" = 1 ] && [ -x "$BUILD/src/quorvel" ] && agent=quorvel
for p in /proc/[0-9]*; do
  if [ "$(basename "$(readlink "$p/exe" 2>/dev/null)")" = "$agent" ]; then
    taken "another $agent runs on this machine (process ${p#/proc/}); a second one would not start"
  fi
done

if [ "$want_window" = 1 ] && [ -x "$BUILD/src/quorvel" ]; then
  echo "demo: running the window (close it to end the demo)"
  # A demo writes no autostart entry: the next login starts nothing.
  "$BUILD/src/quorvel" --home "$DEMO_HOME" --no-autostart || true
else
  secs="${DEMO_SECONDS:-45}"
  echo "demo: running quorvel-headless for $secs seconds (the Cadastros channel fires every 10 seconds)"
  timeout --signal=TERM "$secs" "$BUILD/src/quorvel-headless" --home "$DEMO_HOME" || true
fi

echo "demo: rows waiting for the web service after the run (rows outside the web's filters stay):"
pending
echo "demo: the web service received $(curl -sf "http://127.0.0.1:$WEB_PORT/_sim/requests" | grep -o '"resource":' | wc -l) requests"
echo "demo: the channels' status (quorvel-headless --status):"
"$BUILD/src/quorvel-headless" --home "$DEMO_HOME" --status || true
echo "demo: the day's log: $(ls "$DEMO_HOME"/Log/Erro_*.txt 2>/dev/null | head -1)"
