#!/usr/bin/env bash
# Runs two builds of nuqtransformvector on the same small cases, one per
# action and transform kind, and compares what they print, their exit status
# and every file they write (compressed images compared decompressed). For
# changes that must not change any output; prints one line per case and ends
# with a failing status when anything differs.
#
# Usage: bench/same_outputs.sh OLD_TOOL NEW_TOOL
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
old=$(realpath "$1")
new=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
cp examples/phantom.nii.gz examples/tilt.AFF "$work/in/"
/usr/bin/python3 bench/same_outputs_make.py "$work/in" examples/phantom.nii.gz
# A second affine with other angles and a skew.
sed -e 's/^4.000000\t-3.000000\t6.000000/-2.000000\t5.000000\t1.000000/' \
    -e '/skew in x-y/{n;s/.*/0.020000/}' examples/tilt.AFF | sed '/#matrix#/,$d' >"$work/in/b.AFF"

cases=(
  "field_aff|phantom.nii.gz -o out -n 1 -t tilt.AFF -mag -mask mask.nii.gz"
  "field_ffd|phantom.nii.gz -o out -n 1 -t warp.FFD -mag"
  "chain|phantom.nii.gz -o out -n 2 -t tilt.AFF -t warp.FFD"
  "sum|phantom.nii.gz -o out -n 2 -t b.AFF -t warp.FFD -sum -mag"
  "vec|phantom.nii.gz -o out -n 1 -t warp.FFD -vec itk -vec mrtrix"
  "jac_ffd|phantom.nii.gz -o out -n 1 -t warp.FFD -jac -mask mask.nii.gz"
  "jac_chain|phantom.nii.gz -o out -n 2 -t tilt.AFF -t warp.FFD -jac"
  "diff|phantom.nii.gz -o out -n 2 -t tilt.AFF -t warp.FFD -diff -mag"
  "ic|phantom.nii.gz -o out -n 2 -t b.AFF -t warp.FFD -ic -mag"
  "inv_aff|phantom.nii.gz -o out -n 1 -t b.AFF -inv -inverr"
  "inv_ffd|phantom.nii.gz -o out -n 1 -t warp.FFD -inv -inverr"
  "invsdi|phantom.nii.gz -o out -n 1 -t warp.FFD -invsdi"
  "sqrt|small.nii.gz -o out -n 1 -t warp.FFD -sqrt 1"
  "matrix|phantom.nii.gz -o out -n 2 -t tilt.AFF -t b.AFF -matrix"
  "locaff|phantom.nii.gz -o out -n 1 -locaff 2 tilt.AFF b.AFF -loc 2 r1.nii.gz r2.nii.gz -savenewAFFS -mag"
  "locaff_jac|phantom.nii.gz -o out -n 1 -locaff 2 tilt.AFF b.AFF -loc 2 r1.nii.gz r2.nii.gz -jac"
  "fld|phantom.nii.gz -o again -n 1 -t FIELD -mag"
)

# run TOOL DIR ARGS: runs in a fresh DIR holding the inputs, keeps status and streams.
run() {
  local tool=$1 dir=$2; shift 2
  rm -rf "$dir"; cp -r "$work/in" "$dir"
  (cd "$dir" && set +e; "$tool" "$@" >stdout.txt 2>stderr.txt; echo $? >status.txt)
  # The echoed command line names the tool; durations are wall-clock seconds.
  sed -i -e "s#$tool#TOOL#g" -e 's/[0-9][0-9]* *seconds*/N seconds/g' "$dir/stdout.txt" "$dir/stderr.txt"
}

# same DIR_A DIR_B: true when both folders hold the same files with the same content.
same() {
  local a=$1 b=$2 f rel ok=0
  if [ "$(cd "$a" && find . -type f | sort)" != "$(cd "$b" && find . -type f | sort)" ]; then
    echo "  different file lists"; diff <(cd "$a" && find . -type f | sort) <(cd "$b" && find . -type f | sort) | head -5
    return 1
  fi
  while IFS= read -r rel; do
    f=$a/$rel
    if [[ $rel == *.gz ]]; then
      cmp -s <(zcat "$f") <(zcat "$b/$rel") || { echo "  differs: $rel"; ok=1; }
    else
      cmp -s "$f" "$b/$rel" || { echo "  differs: $rel"; ok=1; }
    fi
  done < <(cd "$a" && find . -type f | sort)
  return $ok
}

bad=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}; args=${entry#*|}
  if [[ $args == *FIELD* ]]; then
    # The field of the first case read back as a transform.
    cp "$work/old_field_aff"/out_{x,y,z}.nii.gz "$work/old_field_aff"/out.FLD "$work/in/"
    args=${args/FIELD/out.FLD}
  fi
  # shellcheck disable=SC2086
  run "$old" "$work/old_$name" $args
  # shellcheck disable=SC2086
  run "$new" "$work/new_$name" $args
  if same "$work/old_$name" "$work/new_$name"; then
    echo "same      $name (status $(cat "$work/new_$name/status.txt"))"
  else
    echo "DIFFERENT $name"; bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "all outputs identical" || { echo "outputs differ"; exit 1; }
