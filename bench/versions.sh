#!/usr/bin/env bash
# Times two builds of nuqtransformvector on the inputs of bench/compare (a
# 256x256x180 1 mm reference, an affine and a 10 mm B-spline) and the second
# build once more on one thread, to show what a change gave and how much of
# it is threads. Cases: the field of the B-spline and of the affine with -o,
# -jac of the B-spline with -o, and -inv of the B-spline's dense field.
# Each case runs RUNS times per build, alternating; printed are the medians
# of the wall time and of the processor time (user + system) and the largest
# peak memory, from /usr/bin/time -v.
# Each build writes under its own prefix; after the runs of a case the
# outputs of the two builds are compared (compressed images decompressed)
# and the total size of each build's files is printed.
#
# Usage: bench/versions.sh OLD_TOOL NEW_TOOL [runs]
#   CASES="bspline affine" runs only those cases (default: all four).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
source "$bench/lib.sh"
old=$(realpath "$1")
new=$(realpath "$2")
runs=${3:-3}
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
$py "$bench/compare_make.py" "$work" >/dev/null
# The dense field the inverse starts from: the B-spline's, written by the new build.
"$new" ref.nii -o fwd -n 1 -t bspline.FFD >/dev/null

# once LABEL THREADS TOOL ARGS...: appends "wall kbytes cpu" to LABEL.times.
once() {
  local label=$1 threads=$2; shift 2
  if ! env ${threads:+OMP_NUM_THREADS=$threads} /usr/bin/time -v "$@" >run.out 2>run.time; then
    tail -5 run.out run.time >&2; echo "error: $label failed" >&2; exit 1
  fi
  bench_time_line run.time >>"$label.times"
}

declare -A args=(
  [bspline]="ref.nii -o PREFIX -n 1 -t bspline.FFD"
  [affine]="ref.nii -o PREFIX -n 1 -t affine.AFF"
  [jac]="ref.nii -o PREFIX -n 1 -t bspline.FFD -jac"
  [inv]="ref.nii -o PREFIX -n 1 -t fwd.FLD -inv"
)
# output_bytes PREFIX: the bytes of the files a run wrote under PREFIX.
output_bytes() { find . -maxdepth 1 -name "$1*" ! -name '*.times' -printf '%s\n' | awk '{s += $1} END {print s}'; }

# outputs_compared CASE: one line: the files of the old and the new build
# (and of the new build on one thread) the same decompressed or not, and
# the bytes each build wrote.
outputs_compared() {
  local c=$1 f rel same=yes
  for f in old_"$c"*; do
    case $f in *.times) continue ;; esac
    rel=${f#old_}
    for b in new new1; do
      if [[ $f == *.gz ]]; then
        cmp -s <(zcat "$f") <(zcat "${b}_$rel") || same="no (${b}_$rel)"
      elif [[ $f == *.FLD ]]; then
        cmp -s <(sed "s/old_/X_/" "$f") <(sed "s/${b}_/X_/" "${b}_$rel") || same="no (${b}_$rel)"
      else
        cmp -s "$f" "${b}_$rel" || same="no (${b}_$rel)"
      fi
    done
  done
  echo "$c: outputs the same decompressed: $same; bytes old $(output_bytes old_"$c")," \
    "new $(output_bytes new_"$c")"
}

echo "| case | build | wall (s) | user + system (s) | peak MiB |"
echo "|---|---|---|---|---|"
for c in ${CASES:-bspline affine jac inv}; do
  for _ in $(seq "$runs"); do
    # shellcheck disable=SC2086
    once "old_$c" "" "$old" ${args[$c]/PREFIX/old_$c}
    # shellcheck disable=SC2086
    once "new_$c" "" "$new" ${args[$c]/PREFIX/new_$c}
    # shellcheck disable=SC2086
    once "new1_$c" 1 "$new" ${args[$c]/PREFIX/new1_$c}
  done
  outputs_compared "$c" >>outputs.txt
  for b in old new new1; do
    name=$b; [ "$b" = new1 ] && name="new, OMP_NUM_THREADS=1"
    # shellcheck disable=SC2046
    echo "| $c | $name | $(median $(awk '{print $1}' "${b}_$c.times")) |" \
      "$(median $(awk '{print $3}' "${b}_$c.times")) |" \
      "$(peak_mib "${b}_$c.times") |"
  done
done
echo
cat outputs.txt
