#!/usr/bin/env bash
# Installs what is missing, builds, starts the test services and runs every test suite.
#   scripts/test.sh              the normal build (build/)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build
CMAKE_ARGS=(-DQUORVEL_SANITIZE=OFF)
if [ "${1:-}" = "--sanitize" ]; then
  BUILD=build-asan
  CMAKE_ARGS=(-DQUORVEL_SANITIZE=ON -DQUORVEL_GUI=OFF -DQUORVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

bash scripts/setup.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B "$BUILD" -G Ninja "${CMAKE_ARGS[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

started_pg=0
if ! pg_isready -q -h 127.0.0.1 -p 5432; then started_pg=1; fi
bash scripts/pg.sh start
cleanup() { [ "$started_pg" = 1 ] && bash scripts/pg.sh stop || true; }
trap cleanup EXIT

# Workers and fixtures connect to 127.0.0.1:5432 as postgres.
export QUORVEL_DB_PASSWORD="${QUORVEL_DB_PASSWORD:-280946}"
ctest --test-dir "$BUILD" --output-on-failure -j 2 --timeout 600
