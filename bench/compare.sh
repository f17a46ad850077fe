#!/usr/bin/env bash
# Times `obsnip IN OUT` on generated objects side by side with the floor of
# its job (one read, one write), cp, llvm-objcopy and GNU objcopy stripping
# one symbol, and prints medians, ratios and peak memory as a Markdown table.
#   REPS=5 SIZES="10000 100000 1000000 2000000" bash bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${REPS:-5}
sizes=${SIZES:-"10000 100000 1000000 2000000"}
slow=${SLOW_SECONDS:-60} # a tool slower than this is run once

bash scripts/install-deps.sh

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOBSNIP_BENCH=ON -DOBSNIP_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
bin=build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strip='@Unit@Unused$qqrv'

# run NAME CMD...: median seconds over the repetitions and the peak RSS in KiB.
run() {
    local name=$1
    shift
    local times=() peak=0
    for ((r = 0; r < reps; r++)); do
        rm -f "$work/out.obj"
        local start end
        start=$(date +%s%N)
        /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
        local rss
        rss=$(tail -n 1 "$work/rss")
        ((rss > peak)) && peak=$rss
        (((end - start) / 1000000000 >= slow)) && break
    done
    local median
    median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    echo "$name $median $peak"
}

printf '| symbols | input MB | floor s | cp s | obsnip s | llvm-objcopy s | objcopy s | obsnip / floor | llvm-objcopy / obsnip | objcopy / obsnip | obsnip peak MB | peak / input | llvm-objcopy peak MB |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
declare -A obsnipAt
for n in $sizes; do
    "$bin/bench/obsnip-generate" "$n" "$work/in.obj"
    bytes=$(stat -c %s "$work/in.obj")
    # Warm the page cache so every tool reads from memory.
    cat "$work/in.obj" >/dev/null
    read -r _ floor _ < <(run floor "$bin/bench/obsnip-floor" "$work/in.obj" "$work/out.obj")
    read -r _ cpt _ < <(run cp cp "$work/in.obj" "$work/out.obj")
    read -r _ ours oursPeak < <(run obsnip "$bin/obsnip" "$work/in.obj" "$work/out.obj")
    read -r _ llvm llvmPeak < <(run llvm-objcopy llvm-objcopy "--strip-symbol=$strip" "$work/in.obj" "$work/out.obj")
    read -r _ gnu _ < <(run objcopy objcopy "--strip-symbol=$strip" "$work/in.obj" "$work/out.obj")
    obsnipAt[$n]=$ours
    awk -v n="$n" -v b="$bytes" -v f="$floor" -v c="$cpt" -v o="$ours" -v l="$llvm" -v g="$gnu" \
        -v op="$oursPeak" -v lp="$llvmPeak" 'BEGIN {
        printf "| %d | %.1f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %.2f | %.1f |\n",
            n, b / 1e6, f / 1e6, c / 1e6, o / 1e6, l / 1e6, g / 1e6, o / f, l / o, g / o,
            op / 1024, op * 1024 / b, lp / 1024 }'
done
if [[ -n "${obsnipAt[1000000]:-}" && -n "${obsnipAt[2000000]:-}" ]]; then
    awk -v a="${obsnipAt[1000000]}" -v b="${obsnipAt[2000000]}" \
        'BEGIN { printf "\nobsnip at 2,000,000 symbols takes %.2fx its time at 1,000,000.\n", b / a }'
fi
