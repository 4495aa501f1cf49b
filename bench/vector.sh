#!/usr/bin/env bash
# Times writing a 256x256x180 float displacement field (3 components) as one
# vector image (field.nii.gz, 5-D, its blocks compressed as gzip members on
# all cores) against writing it as three per-axis images at the same time
# (nuqImageSaveBatch, as the tool saves them: one file per thread). Row (0)
# only builds the field, which both writing cases do first.
# Each case runs RUNS times under /usr/bin/time -v; the table gives the
# medians of the program's own timing of the write alone, of the whole run's
# wall time, user + system time and peak memory, and the bytes written.
#
# Usage: bench/vector.sh [path to bench_vector_write] [runs]
# Without a path the program is built into build/ (-DNUQ_BENCH=ON) when it
# is not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
if [ -z "${1:-}" ] && [ ! -x build/bench/bench_vector_write ]; then
  cmake -S . -B build -G Ninja -DNUQ_BENCH=ON >/dev/null
  cmake --build build --target bench_vector_write -j "$(nproc)" >/dev/null
fi
bench_start 5 "${1:-build/bench/bench_vector_write}" "${2:-}"

# bench_vector_row MODE LABEL: one table row of RUNS runs of the program.
bench_vector_row() {
  local mode=$1 label=$2
  local writes=() walls=() cpus=() mems=() wall mem cpu bytes
  for _ in $(seq "$runs"); do
    rm -f "$work"/*.nii.gz
    (cd "$work" && /usr/bin/time -v "$tool" "$mode" >"$work/out.txt" 2>"$work/time.txt") ||
      { cat "$work/time.txt" >&2; exit 1; }
    read -r wall mem cpu < <(bench_time_line "$work/time.txt")
    walls+=("$wall"); cpus+=("$cpu"); mems+=("$mem")
    writes+=("$(awk '/^write / {print $2}' "$work/out.txt")")
  done
  bytes=$(find "$work" -name '*.nii.gz' -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
  printf '| %s | %.2f | %.2f | %.2f | %.0f | %s |\n' "$label" "$(median_low "${writes[@]}")" \
    "$(median_low "${walls[@]}")" "$(median_low "${cpus[@]}")" "$(($(median_low "${mems[@]}") / 1024))" \
    "$bytes"
}

echo "| case | write (s) | wall time (s) | user + system (s) | peak memory (MiB) | bytes written |"
echo "|---|---|---|---|---|---|"
bench_vector_row field "(0) field only"
bench_vector_row vector "(v) one vector image field.nii.gz"
bench_vector_row axes "(a) three per-axis images field_{x,y,z}.nii.gz"
echo
echo "runs: $runs, threads: ${OMP_NUM_THREADS:-all} of $(nproc --all) cores"
