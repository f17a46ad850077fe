#!/usr/bin/env bash
# Builds obsnip and runs every test: once in a release build with warnings as
# errors, once under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# fuzzer for FUZZ_SECONDS (default 180) on the committed corpus, and checks
# installing and packaging.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOBSNIP_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DOBSNIP_WERROR=ON -DOBSNIP_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# Installing into a fresh prefix and the Debian package both give a working
# obsnip and its man page.
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
cmake --install build/release --prefix "$pkg/prefix" >/dev/null
(cd build/release && cpack -G DEB >/dev/null)
dpkg-deb -x build/release/obsnip_*.deb "$pkg/deb"
for root in "$pkg/prefix" "$pkg/deb/usr"; do
    cp build/release/example.obj "$pkg/example.obj"
    "$root/bin/obsnip" "$pkg/example.obj" | grep -q 'Process OK'
    gzip -cdf "$root/share/man/man1/obsnip.1"* | grep -q '^\.TH OBSNIP 1'
done
echo "install and package: ok"

# The fuzzer, for FUZZ_SECONDS on the committed seed objects; any finding fails.
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBSNIP_FUZZ=ON \
    -DOBSNIP_TESTS=OFF -DOBSNIP_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target obsnip_fuzz >/dev/null
corpus=$(mktemp -d)
build/fuzz/fuzz/obsnip_fuzz -max_total_time="${FUZZ_SECONDS:-180}" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/ "$corpus" tests/corpus >build/fuzz/fuzz.log 2>&1 ||
    { tail -n 60 build/fuzz/fuzz.log; exit 1; }
rm -rf "$corpus"
grep -E '^(Done|stat::number_of_executed_units)' build/fuzz/fuzz.log
echo "fuzzing: no finding"
