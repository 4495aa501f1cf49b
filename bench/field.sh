#!/usr/bin/env bash
# Times the displacement-field action on a 256x256x180 1 mm int16 reference:
#   (a) one affine, (b) one FLD field of the same size (the field written by
#   (a)), each with -mag;
# "compute" runs have no -o (no file is written: reading the inputs, the
# field and its statistics), "full" runs also write the .nii.gz outputs.
# Every case runs RUNS times under /usr/bin/time -v; the medians of wall
# time, processor time (user + system) and peak resident memory are printed
# as a Markdown table. On a shared machine the wall time includes waiting for
# a core; the processor time does not.
#
# Usage: bench/field.sh [path to nuqtransformvector] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_start 5 "$@"

bench_reference "$work/ref.nii" 256 256 180
bench_tilt "$work/tilt.AFF"

# The FLD input of (b) is the field that (a) writes.
(cd "$work" && "$tool" ref.nii -o field -n 1 -t tilt.AFF >/dev/null)

bench_table_head
# Reading the reference and creating the output images only: the run stops
# at the transform-count check (status 255) before any field is computed.
expect_status=255 bench_measure "(0) reference and images only" "$work" ref.nii -n 1
bench_measure "(a) affine, compute" "$work" ref.nii -n 1 -t tilt.AFF -mag
bench_measure "(a) affine, full" "$work" ref.nii -o outa -n 1 -t tilt.AFF -mag
bench_measure "(b) FLD, compute" "$work" ref.nii -n 1 -t field.FLD -mag
bench_measure "(b) FLD, full" "$work" ref.nii -o outb -n 1 -t field.FLD -mag
float_mib=$(( 256 * 256 * 180 * 4 / 1048576 ))
ref_mib=$(( 256 * 256 * 180 * 2 / 1048576 ))
echo
echo "float volume ${float_mib} MiB, reference ${ref_mib} MiB;" \
  "memory budget 6 x float + reference = $(( 6 * float_mib + ref_mib )) MiB; runs per case: $runs"
