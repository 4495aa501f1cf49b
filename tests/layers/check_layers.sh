#!/usr/bin/env bash
# Fails when a file includes a header of a folder above its own.
# The layers, lowest first: common < image < transform < field < app.
# Usage: check_layers.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: check_layers.sh SOURCE_ROOT}
layers=(common image transform field app)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}
bad=0
for own in "${layers[@]}"; do
  [ -d "$root/$own" ] || continue
  own_rank=$(rank "$own")
  while IFS= read -r hit; do
    file=${hit%%:*}; rest=${hit#*:}; line=${rest%%:*}
    inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
    case "$inc" in
      */*) folder=${inc%%/*} ;;
      *) # Our own headers must name their folder, so a back-include cannot hide.
         case "$inc" in nuq*) echo "${file#"$root"/}:$line: include without its folder: $inc"; bad=1 ;; esac
         continue ;;
    esac
    inc_rank=$(rank "$folder")
    if [ "$inc_rank" -gt "$own_rank" ]; then
      echo "${file#"$root"/}:$line: $own may not include $inc ($folder is above it)"
      bad=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/$own" || true)
done
if [ "$bad" -ne 0 ]; then
  echo "layer check failed: each folder may only use the folders below it (${layers[*]})"
  exit 1
fi
echo "layer check passed"
