#!/usr/bin/env bash
# Times the inverse action (-inv, -invsdi and -invfp):
#   (e) a 10 mm free-form deformation (offsets in [-3, 3] mm, as in
#       bench/ffd.sh) on a 128x128x96 1 mm int16 reference;
#   (f) the chain of an affine (the tilt of bench/field.sh) and a 10 mm FFD
#       on a 256x256x180 1 mm reference: the joint field is sampled first,
#       then inverted (skipped with SIZES=small).
# Every case runs RUNS times under /usr/bin/time -v (with -o, so the inverse
# field files are written); the medians of wall time, processor time and
# peak resident memory are printed as a Markdown table.
#
# Usage: bench/inverse.sh [path to nuqtransformvector] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_start 3 "$@"

# Reference (1 mm axis-aligned grid centred on world 0), an FFD with 10 mm
# control spacing covering it, and the tilt affine.
make_case() {  # folder nx ny nz
  mkdir -p "$1"
  bench_reference "$1/ref.nii" "$2" "$3" "$4"
  bench_ffd "$1/warp.FFD" "$2" "$3" "$4"
  bench_tilt "$1/tilt.AFF"
}

bench_table_head
make_case "$work/e" 128 128 96
bench_measure "(e) FFD -inv, 128x128x96" "$work/e" ref.nii -o inv -n 1 -t warp.FFD -inv
bench_measure "(e) FFD -invsdi, 128x128x96" "$work/e" ref.nii -o sdi -n 1 -t warp.FFD -invsdi
bench_measure "(e) FFD -invfp, 128x128x96" "$work/e" ref.nii -o fp -n 1 -t warp.FFD -invfp
if [ "${SIZES:-all}" != small ]; then
  make_case "$work/f" 256 256 180
  bench_measure "(f) AFF+FFD -inv, 256x256x180" "$work/f" ref.nii -o inv -n 2 -t tilt.AFF -t warp.FFD -inv
  bench_measure "(f) AFF+FFD -invsdi, 256x256x180" "$work/f" ref.nii -o sdi -n 2 -t tilt.AFF -t warp.FFD -invsdi
  bench_measure "(f) AFF+FFD -invfp, 256x256x180" "$work/f" ref.nii -o fp -n 2 -t tilt.AFF -t warp.FFD -invfp
fi
echo
echo "control grids at 10 mm; runs per case: $runs"
