#!/usr/bin/env bash
# The main job on a demo: a small store's ERP database, the simulated web service and Pos
# Controle, and the agent running against them. Installs and builds what it needs; stops what
# it started when it ends.
#   DEMO_SECONDS   how long the headless agent runs (default 45; the window runs until closed)
#   DEMO_HEADLESS  1: run quorvel-headless even where a display exists
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=build
DEMO_DB=quorvel_demo
DEMO_HOME="$ROOT/demo-home"
KEY=DemoKey123
WEB_PORT=18080
POS_PORT=18081
export PGPASSWORD="${QUORVEL_DB_PASSWORD:-280946}"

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

echo "demo: creating the ERP database $DEMO_DB"
psql -h 127.0.0.1 -U postgres -d postgres -qc "DROP DATABASE IF EXISTS $DEMO_DB WITH (FORCE)"
psql -h 127.0.0.1 -U postgres -d postgres -qc "CREATE DATABASE $DEMO_DB ENCODING 'UTF8' TEMPLATE template0"
psql_demo -f tests/fixtures/erp.sql >/dev/null
psql_demo -f demo/demo-data.sql >/dev/null

echo "demo: writing the home folder $DEMO_HOME"
rm -rf "$DEMO_HOME"
mkdir -p "$DEMO_HOME/ini" "$DEMO_HOME/img"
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

if [ "$want_window" = 1 ] && [ -x "$BUILD/src/quorvel" ]; then
  echo "demo: running the window (close it to end the demo)"
  "$BUILD/src/quorvel" --home "$DEMO_HOME" || true
else
  secs="${DEMO_SECONDS:-45}"
  echo "demo: running quorvel-headless for $secs seconds (the Cadastros channel fires every 10 seconds)"
  timeout --signal=TERM "$secs" "$BUILD/src/quorvel-headless" --home "$DEMO_HOME" || true
fi

echo "demo: rows waiting for the web service after the run (rows outside the web's filters stay):"
pending
echo "demo: the web service received $(curl -sf "http://127.0.0.1:$WEB_PORT/_sim/requests" | grep -o '"resource":' | wc -l) requests"
echo "demo: the day's log: $(ls "$DEMO_HOME"/Log/Erro_*.txt 2>/dev/null | head -1)"
