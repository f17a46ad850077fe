#!/usr/bin/env bash
# obsnip against cp in interleaved rounds (bench/interleave.cpp): on a
# generated object of SYMBOLS symbols on one CPU and on all, and on
# libkernel32.a, each ratio timed in one run; with OTHER set, that obsnip
# (another build) in the same rounds. Prints one Markdown table, and the
# host's and the machine's other load while it ran.
#   SYMBOLS=1000000 REPS=15 OTHER=build/compare-REV/obsnip bash bench/rounds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
symbols=${SYMBOLS:-1000000}
reps=${REPS:-15}
bin=${BIN:-build/release}
other=${OTHER:-}
[[ -n $other ]] && other=$(realpath "$other")
tool=$(realpath "$bin/obsnip")
interleave=$(realpath "$bin/bench/obsnip-interleave")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/bench/obsnip-generate" "$symbols" "$work/in.obj"
lib=/usr/i686-w64-mingw32/lib/libkernel32.a
cd "$work"
cpus=$(nproc)
last=$((cpus - 1))

# row LABEL PIN INPUT: cp, obsnip (and the other) on INPUT, pinned to PIN.
row() {
    local label=$1 pin=$2 input=$3 t
    local cmds=("cp $input cp.out" "$tool $input new.out")
    [[ -n $other ]] && cmds+=("$other $input other.out")
    mapfile -t t < <(taskset -c "$pin" "$interleave" "$reps" 3 "${cmds[@]}")
    local peak
    peak=$( { /usr/bin/time -f '%M' taskset -c "$pin" "$tool" "$input" new.out >/dev/null; } 2>&1 | tail -n 1)
    if [[ -n $other ]]; then
        awk -v l="$label" -v c="${t[0]}" -v n="${t[1]}" -v o="${t[2]}" -v p="$peak" 'BEGIN {
            printf "| %s | %.4f | %.4f | %.2f | %.4f | %.2f | %.1f |\n", l, c, n, n / c, o, o / c, p / 1024 }'
    else
        awk -v l="$label" -v c="${t[0]}" -v n="${t[1]}" -v p="$peak" 'BEGIN {
            printf "| %s | %.4f | %.4f | %.2f | | | %.1f |\n", l, c, n, n / c, p / 1024 }'
    fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| input, CPUs | cp s | obsnip s | obsnip / cp | other s | other / cp | obsnip peak MB |\n'
printf '|---|---:|---:|---:|---:|---:|---:|\n'
row "$symbols symbols, 1 CPU" "$last" in.obj
row "$symbols symbols, $cpus CPUs" "0-$last" in.obj
[[ -f $lib ]] && row "libkernel32.a, $cpus CPUs" "0-$last" "$lib"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
