#!/usr/bin/env bash
# The layer check must fail on a back-include and on an include without its
# folder, and pass on a tree that only reaches down.
set -euo pipefail
check=$(dirname "$0")/check_layers.sh
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/{common,image,transform,field,app}
echo '#include "common/nuqConsole.h"' > "$tmp/image/a.cpp"
echo '#include "image/nuqImageData.h"' > "$tmp/field/b.h"
echo '#include <vector>' > "$tmp/app/c.cpp"
bash "$check" "$tmp" >/dev/null || { echo "a downward tree was refused"; exit 1; }
echo '  #include "field/nuqTransformFields.h"' > "$tmp/transform/d.cpp"
if out=$(bash "$check" "$tmp"); then echo "a back-include passed"; exit 1; fi
grep -q 'transform/d.cpp:1: transform may not include field/nuqTransformFields.h' <<<"$out" \
  || { echo "the back-include was not named: $out"; exit 1; }
rm "$tmp/transform/d.cpp"
echo '#include "nuqImageData.h"' > "$tmp/app/e.cpp"
if bash "$check" "$tmp" >/dev/null; then echo "an include without its folder passed"; exit 1; fi
echo "layer check catches back-includes"
