#!/usr/bin/env bash
# Builds obsnip and runs every test: once in a release build with warnings as
# errors, once under AddressSanitizer and UndefinedBehaviorSanitizer; checks
# installing and packaging; builds obsnip.exe and tests it under wine; then
# replays the fuzzers' kept findings and runs each fuzzer from fixed seeds for
# a fixed number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

# No room of src/ includes one above it.
bash scripts/check-includes.sh

# The tests on, also where an earlier configure of the same folder left them off.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOBSNIP_WERROR=ON -DOBSNIP_BENCH=ON \
    -DOBSNIP_TESTS=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DOBSNIP_WERROR=ON -DOBSNIP_SANITIZE=ON \
    -DOBSNIP_TESTS=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# Installing into a fresh prefix and the Debian package both give a working
# obsnip, its man page and the CMake package.
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
cmake --install build/release --prefix "$pkg/prefix" >/dev/null
(cd build/release && cpack -G DEB >/dev/null)
# The package's name carries the banner's version; its binary is stripped and
# its man page gzipped, as Debian's own are.
dpkg-deb -x build/release/obsnip_1.0_amd64.deb "$pkg/deb"
build/release/obsnip --version | grep -q '^OBSNIP 1\.0 '
if readelf -S "$pkg/deb/usr/bin/obsnip" | grep -q '\.symtab'; then
    echo "the package's obsnip is not stripped"
    exit 1
fi
for root in "$pkg/prefix" "$pkg/deb/usr"; do
    cp build/release/example.obj "$pkg/example.obj"
    "$root/bin/obsnip" "$pkg/example.obj" | grep -q 'Process OK'
    gzip -cd "$root/share/man/man1/obsnip.1.gz" | grep -q '^\.TH OBSNIP 1'
    for file in obsnipConfig.cmake obsnipConfigVersion.cmake ObsnipUnits.cmake; do
        [[ -f $root/lib/cmake/obsnip/$file ]] || { echo "$root lacks lib/cmake/obsnip/$file"; exit 1; }
    done
done
echo "install and package: ok"

# obsnip.exe: the Windows tests under wine, and the same bytes as this build.
bash scripts/test-windows.sh

# The fuzzers. For one commit their verdict is the same on every machine
# (with Debian 12's clang 14): first every kept finding under
# tests/fuzz-regressions/TARGET is replayed, then each target runs from
# FuzzSeeds fixed seeds, a fixed number of inputs each, in processes of their
# own (as many at once as there are cores), and any finding fails. No input
# depends on an address or the clock: libFuzzer's mutations that copy compared
# values into the input are off (-use_cmp=0; they copy addresses too, and a
# dictionary of the format's values stands in), so is its reload of the corpus
# once a second (-reload=0), and the build leaves out the stack-depth
# coverage. There is no time limit, which a slower machine would reach
# sooner. FUZZ_RUNS sets the inputs per seed of obsnip_fuzz (the structured
# target gets half, the library target a quarter), FUZZ_SEED the first seed;
# FUZZ_SEED=0 lets libFuzzer pick new seeds, a search that no other run
# repeats.
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBSNIP_FUZZ=ON \
    -DOBSNIP_TESTS=OFF -DOBSNIP_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target obsnip_fuzz obsnip_fuzz_structure obsnip_fuzz_archive \
    obsnip_fuzz_threads >/dev/null
FuzzSeeds=8
fuzz_first_seed=${FUZZ_SEED:-1}
fuzz_open=tests/fuzz-regressions/open

# Every kept finding of a target passes, but those on the open list (found,
# not mended yet), which must still fail: a mended one leaves the list.
fuzz_replay() { # target
    local target=$1 input name log=build/fuzz/$1-replay.log kept=0
    for input in tests/fuzz-regressions/"$target"/*; do
        [[ -f $input ]] || continue
        name=${input#tests/fuzz-regressions/}
        kept=$((kept + 1))
        if build/fuzz/fuzz/"$target" "$input" >"$log" 2>&1; then
            if grep -qxF "$name" "$fuzz_open"; then
                echo "$name passes now: take it off $fuzz_open"
                exit 1
            fi
        elif grep -qxF "$name" "$fuzz_open"; then
            echo "$name: $(grep -m1 '^finding:' "$log" || echo crash) (open)"
        else
            tail -n 60 "$log"
            echo "$name: a kept finding fails again"
            exit 1
        fi
    done
    echo "$target: $kept kept findings replayed"
}

# One seed's run: empty corpus folder, the target's dictionary if it has one.
fuzz_seed() { # target, index, seed, inputs, seed directories...
    local target=$1 index=$2 seed=$3 count=$4 corpus rc=0 dict=()
    shift 4
    [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
    corpus=$(mktemp -d)
    build/fuzz/fuzz/"$target" -seed="$seed" -runs="$count" -use_cmp=0 -reload=0 "${dict[@]}" \
        -timeout=60 -rss_limit_mb=3072 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/"$target-$index"- "$corpus" "$@" \
        >build/fuzz/"$target-$index".log 2>&1 || rc=$?
    rm -rf "$corpus"
    return "$rc"
}

# A target's replay and its seeded runs; prints each seed's final coverage,
# which two machines that tried the same inputs agree on.
fuzz_target() { # target, inputs per seed, seed directories...
    local target=$1 count=$2 index pids=() failed=() finals=() log
    shift 2
    fuzz_replay "$target"
    for ((index = 0; index < FuzzSeeds; ++index)); do
        fuzz_seed "$target" "$index" $((fuzz_first_seed ? fuzz_first_seed + index : 0)) \
            "$count" "$@" &
        pids+=($!)
        if ((${#pids[@]} >= jobs)); then
            wait "${pids[0]}" || true
            pids=("${pids[@]:1}")
        fi
    done
    wait "${pids[@]}" || true
    for ((index = 0; index < FuzzSeeds; ++index)); do
        log=build/fuzz/$target-$index.log
        # libFuzzer says "Done" only when it ran all its inputs.
        if ! grep -qx "Done [0-9]* runs in [0-9]* second(s)" "$log"; then
            failed+=("$log")
            continue
        fi
        finals+=("$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" |
            sed -E 's|.*cov: ([0-9]+) ft: ([0-9]+).*|\1/\2|')")
    done
    if ((${#failed[@]})); then
        tail -n 60 "${failed[0]}"
        for log in "${failed[@]}"; do
            echo "$target: $(grep -m1 -E '^finding:|^SUMMARY:' "$log" || echo 'stopped early'), see" \
                "$log; $(grep -m1 -o 'Test unit written to .*' "$log" || echo 'no input written')"
        done
        exit 1
    fi
    local seeds="seeds $fuzz_first_seed..$((fuzz_first_seed + FuzzSeeds - 1))"
    ((fuzz_first_seed)) || seeds="$FuzzSeeds new seeds"
    echo "$target: $seeds, $count inputs each, no finding; cov/ft per seed: ${finals[*]}"
}

runs=${FUZZ_RUNS:-1000000}
fuzz_target obsnip_fuzz "$runs" tests/corpus
fuzz_target obsnip_fuzz_structure $((runs / 2))
# Libraries, on the committed seed archives.
fuzz_target obsnip_fuzz_archive $((runs / 4)) tests/corpus-archive
# Large objects on one thread and on several: the threads fuzzer's search is
# not the same from run to run (its workers bump the coverage counters at
# once, so what it sees of an input varies), so here it only runs the object
# seeds and the kept findings, each made large, once.
fuzz_replay obsnip_fuzz_threads
build/fuzz/fuzz/obsnip_fuzz_threads tests/corpus/* tests/fuzz-regressions/obsnip_fuzz/* \
    >build/fuzz/obsnip_fuzz_threads.log 2>&1 || {
    tail -n 60 build/fuzz/obsnip_fuzz_threads.log
    echo "obsnip_fuzz_threads: $(grep -m1 -E '^finding:|^SUMMARY:' build/fuzz/obsnip_fuzz_threads.log || echo 'failed')"
    exit 1
}
echo "obsnip_fuzz_threads: the object seeds and kept findings, made large, give one thread's outcome on eight"
