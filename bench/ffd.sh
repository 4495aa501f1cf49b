#!/usr/bin/env bash
# Times a 3-D free-form deformation with 10 mm control spacing covering a
# 256x256x180 1 mm int16 reference (27x27x19 control points, offsets of a
# few millimetres):
#   (c) the displacement field, "compute" without -o (reading the inputs, the
#       field and its statistics) and "full" with the .nii.gz outputs;
#   (d) the Jacobian map (-jac) of the same deformation, when this build has
#       the action.
# Every case runs RUNS times under /usr/bin/time -v; the medians of wall
# time, processor time (user + system) and peak resident memory are printed
# as a Markdown table. On a shared machine the wall time includes waiting for
# a core; the processor time does not.
#
# Usage: bench/ffd.sh [path to nuqtransformvector] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_start 5 "$@"

# The reference as in bench/field.sh and an FFD of 10 mm control spacing
# covering it.
bench_reference "$work/ref.nii" 256 256 180
bench_ffd "$work/warp.FFD" 256 256 180

bench_table_head
bench_measure "(c) FFD field, compute" "$work" ref.nii -n 1 -t warp.FFD -mag
bench_measure "(c) FFD field, full" "$work" ref.nii -o outc -n 1 -t warp.FFD -mag
if (cd "$work" && "$tool" ref.nii -n 1 -t warp.FFD -jac >/dev/null 2>&1); then
  bench_measure "(d) FFD -jac, compute" "$work" ref.nii -n 1 -t warp.FFD -jac
  bench_measure "(d) FFD -jac, full" "$work" ref.nii -o outd -n 1 -t warp.FFD -jac
else
  echo "| (d) FFD -jac | ref.nii -n 1 -t warp.FFD -jac | not available in this build | | |"
fi
echo
echo "control grid 27x27x19 at 10 mm; runs per case: $runs"
