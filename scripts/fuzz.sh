#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build for a bounded time each.
#
#   scripts/fuzz.sh [-b BUILD_DIR] [-t SECONDS] [-j JOBS] [TARGET...]
#
# Defaults: build-fuzz, 30 s, every target built there.  Each target starts
# from its committed seeds (tests/fuzz/corpus/TARGET) plus what earlier runs
# kept in BUILD_DIR/fuzz-corpus/TARGET; new inputs go only to the latter, so
# the committed seeds never change.  Crash reproducers land in
# BUILD_DIR/fuzz-artifacts/; any crash, leak or sanitizer report fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds=30
jobs=1
while getopts "b:t:j:" opt; do
  case "$opt" in
    b) build="$(cd "$OPTARG" && pwd)" ;;
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-t SECONDS] [-j JOBS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }

# AddressSanitizer keeps freed chunks out of reuse for a while (256 MB of
# them by default).  An input GDAL opens as tens of thousands of bands makes
# over a million small allocations, and that quarantine alone then takes the
# process to 1.9 GB, near the RSS limit, where the plain build needs 136 MB.
# A smaller quarantine still catches a use after free of recent memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=32"

mkdir -p "$build/fuzz-artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  seeds="$root/tests/fuzz/corpus/$t"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  log="$build/fuzz-artifacts/$t.log"
  start=$(date +%s)
  # -fork keeps going across processes when JOBS > 1; one job runs in-process.
  extra=()
  [ "$jobs" -gt 1 ] && extra=(-fork="$jobs")
  if "$build/fuzz/$t" "${dirs[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
       "${extra[@]}" >"$log" 2>&1; then
    # In-process runs print a final count; fork runs a running one (#N:).
    runs=$( { grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' ||
              grep -Eo '^#[0-9]+:' "$log" | tr -d '#:' || true; } | tail -1)
    echo "fuzz $t: clean, ${runs:-?} runs in $(( $(date +%s) - start )) s, corpus $(ls "$corpus" | wc -l)"
  else
    echo "fuzz $t: FAILED after $(( $(date +%s) - start )) s; log $log" >&2
    grep -E 'ERROR|SUMMARY|broken promise|runtime error' "$log" | head -5 >&2 || true
    status=1
  fi
done
exit $status
