# shellcheck shell=bash
# Pieces shared by the benchmark scripts: the inputs they build, one run
# under /usr/bin/time -v read back as numbers, medians and the table row.
# Sourced by the scripts after they cd to the repository root.

# bench_start DEFAULT_RUNS [TOOL] [RUNS]: sets tool (the built tool unless
# given), runs, and work, a folder removed when the script exits.
bench_start() {
  tool=$(realpath "${2:-build/nuqtransformvector}")
  runs=${3:-$1}
  [ -x "$tool" ] || { echo "error: no tool at $tool (build it first)" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# bench_reference FILE NX NY NZ [SPACING]: a single-file NIfTI-1 reference,
# int16, qform of an axis-aligned grid of SPACING mm (1 by default) centred
# on world 0, voxels a ramp along x (the values do not matter here).
bench_reference() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
nx, ny, nz = (int(v) for v in sys.argv[2:5])
sp = float(sys.argv[5]) if len(sys.argv) > 5 else 1.0
h = bytearray(348)
struct.pack_into('<i', h, 0, 348)
struct.pack_into('<8h', h, 40, 3, nx, ny, nz, 1, 1, 1, 1)
struct.pack_into('<hh', h, 70, 4, 16)                      # int16
struct.pack_into('<8f', h, 76, 1, sp, sp, sp, 1, 1, 1, 1)  # qfac, spacing
struct.pack_into('<f', h, 108, 352.0)                      # vox_offset
struct.pack_into('<f', h, 112, 1.0)                        # scl_slope
struct.pack_into('<hh', h, 252, 1, 0)                      # qform, sform
origin = (-(nx - 1) * sp / 2, -(ny - 1) * sp / 2, -(nz - 1) * sp / 2)
struct.pack_into('<6f', h, 256, 0, 0, 0, *origin)
h[344:348] = b'n+1\0'
row = struct.pack('<%dh' % nx, *range(nx))
with open(sys.argv[1], 'wb') as f:
    f.write(h + b'\0' * 4)
    f.write(row * (ny * nz))
PY
}

# bench_ffd FILE NX NY NZ [SPACING]: a free-form deformation with 10 mm
# control spacing covering the reference of the same arguments: control
# index 0 on reference index 0, the same axes, offsets in [-3, 3] mm from a
# fixed pseudo-random sequence.
bench_ffd() {
  /usr/bin/python3 - "$@" <<'PY'
import math, sys
nx, ny, nz = (int(v) for v in sys.argv[2:5])
sp = float(sys.argv[5]) if len(sys.argv) > 5 else 1.0
origin = (-(nx - 1) * sp / 2, -(ny - 1) * sp / 2, -(nz - 1) * sp / 2)
s = 10.0
n = [math.ceil((m - 1) * sp / s) + 1 for m in (nx, ny, nz)]
seed = 12345
lines = ['#dimension#', '3', '#one to one#', '1', '#control grid size#']
lines += ['%d' % v for v in n] + ['#control grid spacing#'] + ['%15f' % s] * 3
lines += ['#offsets of the control points#']
for z in range(n[2]):
    for y in range(n[1]):
        vals = []
        for x in range(n[0]):
            for c in range(3):
                seed = (seed * 1103515245 + 12345) % 2 ** 31
                vals.append('%f' % (6.0 * seed / 2 ** 31 - 3.0))
        lines.append(' '.join(vals))
    lines.append('')
lines += ['#quaternion qf,qb,qc,qd,qx,qy,qz#', '1\t 0\t0\t0\t %f\t%f\t%f' % origin]
open(sys.argv[1], 'w').write('\n'.join(lines) + '\n')
PY
}

# bench_tilt FILE: the affine of the field and inverse cases (a few degrees
# about each axis, scalings near 1, a translation of a few mm).
bench_tilt() {
  printf '%s\n' '#dimension#' 3 '#one to one#' 1 '#rotation center#' $'0\t0\t0' \
    '#rotation angle#' $'4\t-3\t6' '#scaling#' $'1.02\t0.98\t1.01' '#translation#' \
    $'2.5\t-1.5\t3' >"$1"
}

# bench_time_line REPORT: "wall peak cpu" of one /usr/bin/time -v report:
# wall time (s), peak resident memory (KiB), user + system time (s).
bench_time_line() {
  local wall mem cpu
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$1" |
    awk -F: '{s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s}')
  mem=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$1")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$1")
  echo "$wall $mem $cpu"
}

# median VALUES...: the middle value; the mean of the two middle ones for
# an even count.
median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {
    if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# median_low VALUES...: the middle value; the lower of the two middle ones
# for an even count (a value that was measured).
median_low() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

# peak_mib TIMES: the largest peak memory, in MiB, of a file of
# bench_time_line lines.
peak_mib() {
  awk '$2 > m {m = $2} END {printf "%.0f", m / 1024}' "$1"
}

# bench_measure NAME DIR ARGS...: runs "$tool ARGS..." in DIR RUNS times
# under /usr/bin/time -v, each ending with status ${expect_status:-0}, and
# prints the Markdown row: name, arguments, medians of wall time, user +
# system time and peak memory (MiB).
bench_measure() {
  local name=$1 dir=$2; shift 2
  local times=() cpus=() mems=() wall mem cpu
  for _ in $(seq "$runs"); do
    local status=0
    (cd "$dir" && /usr/bin/time -v "$tool" "$@" >/dev/null 2>"$dir/time.txt") || status=$?
    [ "$status" = "${expect_status:-0}" ] || { cat "$dir/time.txt" >&2; exit 1; }
    read -r wall mem cpu < <(bench_time_line "$dir/time.txt")
    times+=("$wall"); cpus+=("$cpu"); mems+=("$mem")
  done
  local mm
  mm=$(median_low "${mems[@]}")
  printf '| %s | %s | %.2f | %.2f | %.0f |\n' "$name" "$*" "$(median_low "${times[@]}")" \
    "$(median_low "${cpus[@]}")" "$((mm / 1024))"
}

# The header of the tables bench_measure fills.
bench_table_head() {
  echo "| case | arguments | wall time (s) | user + system (s) | peak memory (MiB) |"
  echo "|---|---|---|---|---|"
}
