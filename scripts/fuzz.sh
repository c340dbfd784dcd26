#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer, in
# build-fuzz/) and runs them one after the other, each on one core, printing its executions.
#
#   scripts/fuzz.sh [--seconds N] [--runs N] [--no-build] [TARGET...]
#                                                            run each target (default: every target,
#                                                            1800 s each, no execution limit)
#   scripts/fuzz.sh --seeds                                  rebuild the seed folders from the
#                                                            replies the test suites' simulated
#                                                            peers serve (needs PostgreSQL)
#
# Each target starts from fuzz/corpus/<target>/ (seeds) and fuzz/regressions/<target>/ (inputs of
# past findings), which are read, never written; what the run adds goes to build-fuzz/corpus/.
# An input that makes a target fail is written to build-fuzz/findings/<target>/ and the script
# ends with status 1: keep it in fuzz/regressions/<target>/ once the fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=1800
RUNS=-1
SEEDS=0
BUILD_FIRST=1
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --seeds) SEEDS=1; shift ;;
    --no-build) BUILD_FIRST=0; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done

BUILD=build-fuzz
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ "$BUILD_FIRST" = 1 ]; then
  cmake -S . -B "$BUILD" -G Ninja -DQUORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
fi

ALL=()
for src in fuzz/*_fuzz.cpp; do ALL+=("$(basename "$src" .cpp)"); done
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")

# Leaks are looked for at the end of each run; a finding aborts, so the input is kept.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$SEEDS" = 1 ]; then
  # The test suites of the normal build, with the simulated peers keeping every reply they serve.
  [ -d build ] || { echo "fuzz.sh: build the tests first (scripts/test.sh --normal)" >&2; exit 1; }
  dump="$(mktemp -d)"
  trap 'rm -rf "$dump"' EXIT
  export QUORVEL_DB_PASSWORD="${QUORVEL_DB_PASSWORD:-280946}"
  bash scripts/pg.sh start >/dev/null
  QUORVEL_FUZZ_SEEDS="$dump" ctest --test-dir build -j 2 --timeout 600 >/dev/null || true
  python3 scripts/fuzz-seeds.py "$dump" "$dump/sorted"
  for t in "${ALL[@]}"; do
    [ -d "$dump/sorted/$t" ] || continue
    mkdir -p "fuzz/corpus/$t"
    # only the inputs that add coverage to what the folder holds
    "$BUILD/fuzz/$t" -merge=1 "fuzz/corpus/$t" "$dump/sorted/$t" >/dev/null 2>&1
    echo "$t: $(ls "fuzz/corpus/$t" | wc -l) seeds"
  done
  exit 0
fi

status=0
printf '%-24s %14s %9s %12s %8s %s\n' target executions seconds "exec/s" corpus result
for t in "${TARGETS[@]}"; do
  bin="$BUILD/fuzz/$t"
  [ -x "$bin" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  work="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$work" "$findings" "fuzz/corpus/$t" "fuzz/regressions/$t"
  log="$BUILD/logs/$t.log"
  mkdir -p "$(dirname "$log")"
  start=$(date +%s)
  result=ok
  if ! "$bin" -max_total_time="$SECONDS_EACH" -runs="$RUNS" -print_final_stats=1 -timeout=25 \
      -rss_limit_mb=2048 -artifact_prefix="$findings/" \
      "$work" "fuzz/corpus/$t" "fuzz/regressions/$t" >"$log" 2>&1; then
    result="FINDING (see $log and $findings/)"
    status=1
  fi
  end=$(date +%s)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(ls "$work" | wc -l)
  printf '%-24s %14s %9s %12s %8s %s\n' "$t" "${execs:-?}" "$((end - start))" "${rate:-?}" "$units" "$result"
done
exit $status
