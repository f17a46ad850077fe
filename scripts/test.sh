#!/usr/bin/env bash
# Builds obsnip and runs every test: once in a release build with warnings as
# errors, once under AddressSanitizer and UndefinedBehaviorSanitizer; checks
# installing and packaging; builds obsnip.exe and tests it under wine; then
# runs the two fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOBSNIP_WERROR=ON -DOBSNIP_BENCH=ON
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

# obsnip.exe: the Windows tests under wine, and the same bytes as this build.
bash scripts/test-windows.sh

# The two fuzzers, from a fixed seed for a fixed number of inputs each, so
# that every run tries the same inputs and a finding shows on every machine:
# obsnip_fuzz on the committed seed objects, obsnip_fuzz_structure on objects
# it puts together. FUZZ_SEED=0 lets libFuzzer pick a new seed; FUZZ_RUNS
# scales both. Any finding fails.
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBSNIP_FUZZ=ON \
    -DOBSNIP_TESTS=OFF -DOBSNIP_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target obsnip_fuzz obsnip_fuzz_structure obsnip_fuzz_archive >/dev/null
runs=${FUZZ_RUNS:-2000000}
fuzz() { # target, runs, seed directories...
    local target=$1 count=$2 corpus
    shift 2
    corpus=$(mktemp -d)
    build/fuzz/fuzz/"$target" -seed="${FUZZ_SEED:-1}" -runs="$count" -max_total_time=1200 \
        -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
        "$corpus" "$@" >build/fuzz/"$target".log 2>&1 ||
        { tail -n 60 build/fuzz/"$target".log; exit 1; }
    rm -rf "$corpus"
    echo "$target: $(grep -E '^stat::number_of_executed_units' build/fuzz/"$target".log), no finding"
}
fuzz obsnip_fuzz "$runs" tests/corpus
fuzz obsnip_fuzz_structure $((runs / 2))
# Libraries, on the committed seed archives.
fuzz obsnip_fuzz_archive $((runs / 4)) tests/corpus-archive
