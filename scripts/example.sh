#!/usr/bin/env bash
# Builds obsnip, runs it on the bundled example object (assembled from
# examples/example.s) and shows what it changed: a diff of llvm-objdump's
# section headers, relocations and symbols before and after, then both full
# listings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh example
build=build/example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOBSNIP_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target obsnip example_object >/dev/null
cp "$build/example.obj" "$build/example-trimmed.obj"
"$build/obsnip" "$build/example-trimmed.obj"

objdump=$(command -v llvm-objdump || command -v llvm-objdump-14)
# The listing without the line naming the file, so that only changes show.
listing() { "$objdump" -h -r -t "$1" | sed -e '/file format/d' -e '1{/^$/d}'; }
listing "$build/example.obj" >"$build/before.txt"
listing "$build/example-trimmed.obj" >"$build/after.txt"
echo
echo "=== What changed (- before, + after) ==="
diff -U1 --label before --label after "$build/before.txt" "$build/after.txt" || true
echo
echo "=== Before ==="
cat "$build/before.txt"
echo "=== After ==="
cat "$build/after.txt"
