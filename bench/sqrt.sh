#!/usr/bin/env bash
# Times the square-root action: -sqrt 1 of a 10 mm free-form deformation
# (offsets in [-3, 3] mm from the pseudo-random sequence of bench/ffd.sh) on
# a 96x96x72 2 mm int16 reference, with -o (the root is saved).
# The case runs RUNS times under /usr/bin/time -v; the medians of wall time,
# processor time (user + system) and peak resident memory are printed as a
# Markdown table. One more run at -v 2 counts the optimiser steps and the
# line-search evaluations of every level, and prints how each level ended
# and whether it was put back on its best evaluated state. Last, the fit
# |S(S(p)) - T(p)| over the reference voxels of that root and of the
# starting estimate T/2, both measured by the tool (S o S sampled as a
# field, then -diff against T; T/2 is half of T's sampled displacement,
# written with nibabel).
#
# Usage: bench/sqrt.sh [path to nuqtransformvector] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_start 3 "$@"

# Reference: 2 mm axis-aligned grid centred on world 0. FFD: control index
# 0 on reference index 0, the same axes, 10 mm spacing.
bench_reference "$work/ref.nii" 96 96 72 2
bench_ffd "$work/warp.FFD" 96 96 72 2

row=$(bench_measure "-sqrt 1 of a 10 mm FFD" "$work" ref.nii -o root -n 1 -t warp.FFD -sqrt 1)
bench_table_head
echo "$row"
echo
echo "runs: $runs"
echo

# Steps per level: "Optimisation Step" lines; metric values of the line
# searches: "test roi" debug lines (one per value, gradient steps included).
(cd "$work" && "$tool" ref.nii -o root -n 1 -t warp.FFD -sqrt 1 -v 2) | awk '
  /success: Optimization [0-9]+ of/ { level = $3; grid[level] = $0; sub(/^.*with /, "", grid[level]) }
  /Optimisation Step:/ { steps[level]++ }
  /test roi/ { values[level]++ }
  /Reach zero gradient/ { end[level] = "zero gradient" }
  /Reach a local optimum/ { end[level] = "local optimum" }
  /can not be optimized/ { end[level] = "no improvement" }
  /Back to the best evaluated state/ { back[level] = $NF }
  END {
    print "| level | grid | optimiser steps | metric values | end | put back on (value) |"
    print "|---|---|---|---|---|---|"
    for (l = 1; l <= level; l++)
      printf "| %d | %s | %d | %d | %s | %s |\n", l, grid[l], steps[l], values[l],
        (l in end ? end[l] : "step limit"), (l in back ? back[l] : "-")
  }'

(cd "$work" && "$tool" ref.nii -o T -n 1 -t warp.FFD >/dev/null)
/usr/bin/python3 - "$work" <<'PY'
import sys
import nibabel as nib
import numpy as np
work = sys.argv[1]
for c in 'xyz':
    image = nib.load('%s/T_%s.nii.gz' % (work, c))
    half = np.asarray(image.dataobj, dtype=np.float32) * np.float32(0.5)
    nib.save(nib.Nifti1Image(half, image.affine, image.header), '%s/half_%s.nii.gz' % (work, c))
with open('%s/T.FLD' % work) as f:
    text = f.read()
with open('%s/half.FLD' % work, 'w') as f:
    f.write(text.replace('T_', 'half_'))
PY
echo
echo "| estimate | rms (mm) | mean (mm) | std (mm) | max (mm) | min (mm) |"
echo "|---|---|---|---|---|---|"
for estimate in half root; do
  label=$([ "$estimate" = half ] && echo "T/2 (start)" || echo "S (-sqrt 1)")
  (cd "$work" && "$tool" ref.nii -o twice -n 2 -t "$estimate.FLD" -t "$estimate.FLD" >/dev/null &&
    "$tool" ref.nii -n 2 -t twice.FLD -t warp.FFD -diff) |
    awk -v name="$label" '/RealError/ { getline; printf "| %s | %s | %s | %s | %s | %s |\n", name, $1, $2, $3, $4, $5 }'
done
