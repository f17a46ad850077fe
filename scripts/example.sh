#!/usr/bin/env bash
# Builds obsnip, runs it on the bundled example object and shows with
# llvm-objdump what it removed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target obsnip example_object >/dev/null
cp build/release/example.obj build/release/example-trimmed.obj
build/release/obsnip build/release/example-trimmed.obj
echo
echo "=== before ==="
llvm-objdump -h -r -t build/release/example.obj
echo "=== after ==="
llvm-objdump -h -r -t build/release/example-trimmed.obj
