#!/usr/bin/env bash
# Times `obsnip IN OUT` on generated objects side by side with the floor of
# its job (one read and one write of the same file: bench/floor.cpp), cp,
# and llvm-objcopy and GNU objcopy stripping one symbol; then obsnip, cp and
# the floor on 1, 2, 4, 8 and all CPUs (pinned with taskset), and obsnip on
# all those sets in the same rounds; then obsnip and
# cp on the bundled example and a unit of about a kilobyte. Prints Markdown
# tables of medians and the figures obsnip is held to, each with its target
# and, when missed, by how much.
#   REPS=15 SIZES="10000 100000 1000000 2000000" SWEEP=1000000 bash bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${REPS:-15}
sizes=${SIZES:-"10000 100000 1000000 2000000"}

bash scripts/install-deps.sh test

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOBSNIP_BENCH=ON -DOBSNIP_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
bin=$PWD/build/bench # absolute: some rows run from the folder of their files
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strip='_Unit_UnusedThunk'

# medians COMMAND...: the median seconds of each command, one per line,
# each over the same warm page cache and writing its own output (a tool
# that replaces a file another tool wrote times that file's release, not
# its own), the commands run in turn round after
# round (bench/interleave.cpp), so a drift of the machine's speed during
# the timing weighs on all of them alike; with PIN set, the timer and the
# commands run on those CPUs only.
medians() {
    ${PIN:+taskset -c "$PIN"} "$bin/bench/obsnip-interleave" "$reps" 3 "$@"
}
# The host's share of the CPU time since a cpuTimes snapshot: on a virtual
# machine, the time its CPUs were ready to run but the host ran something
# else ("steal" in /proc/stat). Every timing shares it, so a table timed
# while the host was busy shows ratios that are not the tools' alone.
cpuTimes() { awk '/^cpu /{ print $2 + $3 + $4 + $7 + $8, $9 }' /proc/stat; }
stealSince() {
    local b0 s0 b1 s1
    read -r b0 s0 <<<"$1"
    read -r b1 s1 < <(cpuTimes)
    awk -v b="$((b1 - b0))" -v s="$((s1 - s0))" 'BEGIN { printf "%.0f", b + s ? 100 * s / (b + s) : 0 }'
}
declare -A steal
peak() { # peak resident KiB of one run
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
    tail -n 1 "$work/rss"
}

printf '| symbols | input MB | floor s | cp s | obsnip s | llvm-objcopy s | objcopy s | obsnip / floor | llvm-objcopy / obsnip | objcopy / obsnip | obsnip peak MB | peak / input |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
declare -A ours floors ratio llvmRatio peakRatio
since=$(cpuTimes)
for n in $sizes; do
    "$bin/bench/obsnip-generate" "$n" "$work/in.obj"
    bytes=$(stat -c %s "$work/in.obj")
    cat "$work/in.obj" >/dev/null # the page cache warm for every tool
    mapfile -t t < <(medians "$bin/bench/obsnip-floor $work/in.obj $work/floor.out" \
        "cp $work/in.obj $work/cp.out" "$bin/obsnip $work/in.obj $work/obsnip.out" \
        "llvm-objcopy --strip-symbol=$strip $work/in.obj $work/llvm-objcopy.out" \
        "objcopy --strip-symbol=$strip $work/in.obj $work/objcopy.out")
    p=$(peak "$bin/obsnip" "$work/in.obj" "$work/out.obj")
    ours[$n]=${t[2]}
    floors[$n]=${t[0]}
    ratio[$n]=$(awk -v o="${t[2]}" -v f="${t[0]}" 'BEGIN { printf "%.2f", o / f }')
    llvmRatio[$n]=$(awk -v o="${t[2]}" -v l="${t[3]}" 'BEGIN { printf "%.1f", l / o }')
    peakRatio[$n]=$(awk -v p="$p" -v b="$bytes" 'BEGIN { printf "%.2f", p * 1024 / b }')
    awk -v n="$n" -v b="$bytes" -v f="${t[0]}" -v c="${t[1]}" -v o="${t[2]}" -v l="${t[3]}" \
        -v g="${t[4]}" -v p="$p" 'BEGIN {
        printf "| %d | %.1f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %.2f |\n",
            n, b / 1e6, f, c, o, l, g, o / f, l / o, g / o, p / 1024, p * 1024 / b }'
done

steal[sizes]=$(stealSince "$since")
echo
echo "The host took ${steal[sizes]} % of the CPU time while this table was timed."

# The CPU sweep: obsnip, cp and the floor side by side on the same object,
# pinned with taskset to the first 1, 2, 4, 8 and all CPUs the script may
# use, the three timed in turn, round after round, for each set.
sweep=${SWEEP-1000000} # SWEEP= skips the sweep
cpus=$(taskset -pc $$ | sed 's/.*: //') # the CPUs this script may run on
mapfile -t cpuList < <(python3 -c 'import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print("\n".join(str(c) for c in cpus))' "$cpus")
total=${#cpuList[@]}
sets=()
for n in 1 2 4 8; do ((n < total)) && sets+=("$n"); done
sets+=("$total")
declare -A sweepOurs sweepCp sweepFloor
if [[ -n "$sweep" ]]; then
    "$bin/bench/obsnip-generate" "$sweep" "$work/in.obj"
    cat "$work/in.obj" >/dev/null
    echo
    echo "CPU sweep at $sweep symbols ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $total CPUs):"
    echo
    printf '| CPUs | floor s | cp s | obsnip s | obsnip / cp | obsnip / floor | obsnip / the set before | host steal %% |\n'
    printf '|---:|---:|---:|---:|---:|---:|---:|---:|\n'
    previous=""
    for n in "${sets[@]}"; do
        list=$(IFS=,; echo "${cpuList[*]:0:$n}")
        since=$(cpuTimes)
        mapfile -t t < <(PIN=$list medians "$bin/bench/obsnip-floor $work/in.obj $work/floor.out" \
            "cp $work/in.obj $work/cp.out" "$bin/obsnip $work/in.obj $work/obsnip.out")
        sweepFloor[$n]=${t[0]}
        sweepCp[$n]=${t[1]}
        sweepOurs[$n]=${t[2]}
        steal[$n]=$(stealSince "$since")
        awk -v n="$n" -v f="${t[0]}" -v c="${t[1]}" -v o="${t[2]}" -v p="$previous" \
            -v st="${steal[$n]}" 'BEGIN {
            printf "| %d | %.3f | %.3f | %.3f | %.2f | %.2f | %s | %d |\n", n, f, c, o, o / c, o / f,
                p == "" ? "" : sprintf("%.2f", o / p), st }'
        previous=${t[2]}
    done

    # obsnip on every set in the same rounds, each run pinned with taskset
    # and the timer not: above, the sets are timed one after another, and the
    # machine's speed may drift from one to the next; here a drift weighs on
    # every set alike, so whether more CPUs are ever slower is read from these.
    commands=()
    for n in "${sets[@]}"; do
        list=$(IFS=,; echo "${cpuList[*]:0:$n}")
        commands+=("taskset -c $list $bin/obsnip $work/in.obj $work/obsnip-$n.out")
    done
    since=$(cpuTimes)
    mapfile -t t < <(medians "${commands[@]}")
    steal[together]=$(stealSince "$since")
    echo
    echo "obsnip on every set in the same rounds (the host took ${steal[together]} % of the CPU time):"
    echo
    printf '| CPUs | obsnip s | obsnip / the set before |\n'
    printf '|---:|---:|---:|\n'
    declare -A together
    k=0
    previous=""
    for n in "${sets[@]}"; do
        together[$n]=${t[$k]}
        k=$((k + 1))
        awk -v n="$n" -v o="${together[$n]}" -v p="$previous" 'BEGIN {
            printf "| %d | %.3f | %s |\n", n, o, p == "" ? "" : sprintf("%.2f", o / p) }'
        previous=${together[$n]}
    done
fi

# The bundled example, and a generated unit of about a kilobyte.
cmake --build build/bench --target example_object >/dev/null
cp "$bin/example.obj" "$work/unit.obj"
"$bin/bench/obsnip-generate" 5 "$work/kilo.obj"
mapfile -t small < <(reps=$((reps * 20)) medians "cp $work/unit.obj $work/cp.out" \
    "$bin/obsnip $work/unit.obj $work/obsnip.out" "cp $work/kilo.obj $work/cp.out" \
    "$bin/obsnip $work/kilo.obj $work/obsnip.out")

# figure VALUE TARGET le|ge WHAT WHY [STEAL]: one line with the verdict;
# STEAL, the host's share (%) of the CPU time while VALUE was timed, is
# told with a miss when it was large enough to explain one.
figure() {
    awk -v v="$1" -v t="$2" -v way="$3" -v what="$4" -v why="$5" -v st="${6:-0}" 'BEGIN {
        ok = (way == "le") ? v <= t : v >= t
        if (st >= 10)
            why = why sprintf("; the host took %d %% of the CPU time meanwhile", st)
        printf "- %s: %s (target %s %s): %s\n", what, v, way == "le" ? "at most" : "at least", t,
            ok ? "met" : sprintf("missed by %.0f%%; %s", 100 * (way == "le" ? v / t - 1 : 1 - v / t), why)
    }'
}
echo
echo "Figures (medians of $reps runs, page cache warm):"
for n in 1000000 2000000; do
    [[ -n "${ratio[$n]:-}" ]] || continue
    figure "${ratio[$n]}" 1.3 le "obsnip / floor at $n symbols" \
        "the analysis did not hide behind the copying this time (see the micro-benchmark)"
done
if [[ -n "${llvmRatio[1000000]:-}" ]]; then
    figure "${llvmRatio[1000000]}" 8 ge "llvm-objcopy / obsnip at 1000000 symbols" \
        "obsnip's own time grew (see the micro-benchmark)"
    figure "${peakRatio[1000000]}" 1.35 le "peak memory / input at 1000000 symbols" \
        "the catalogue and the name partitions outgrew the raw data left unread"
fi
if [[ -n "${ours[2000000]:-}" && -n "${ours[1000000]:-}" ]]; then
    growth=$(awk -v a="${ours[1000000]}" -v b="${ours[2000000]}" -v fa="${floors[1000000]}" \
        -v fb="${floors[2000000]}" 'BEGIN { printf "%.2f", (b / a) / (fb / fa) }')
    figure "$growth" 1.1 le "obsnip 2M/1M over the floor's own 2M/1M" \
        "the larger object's tables left the caches"
fi
small=$(awk -v c="${small[0]}" -v o="${small[1]}" 'BEGIN { printf "%.2f", o / c }')
figure "$small" 1.1 le "obsnip / cp on the bundled example ($(stat -c %s "$work/unit.obj") bytes)" \
    "process start-up: obsnip starts more than cp (is it still one static executable?)"
kilo=$(awk -v c="${small[2]}" -v o="${small[3]}" 'BEGIN { printf "%.2f", o / c }')
figure "$kilo" 1.1 le "obsnip / cp on a generated unit ($(stat -c %s "$work/kilo.obj") bytes)" \
    "process start-up: obsnip starts more than cp (is it still one static executable?)"
if [[ -n "$sweep" ]]; then
    ratioOf() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    figure "$(ratioOf "${sweepOurs[$total]}" "${sweepCp[$total]}")" 1.5 le \
        "obsnip / cp on all $total CPUs at $sweep symbols" \
        "the tables obsnip reads and writes cost what cp, copying in the kernel, does not" \
        "${steal[$total]}"
    figure "$(ratioOf "${sweepOurs[$total]}" "${sweepFloor[$total]}")" 0.8 le \
        "obsnip / floor on all $total CPUs at $sweep symbols" \
        "the analysis did not hide behind the copying this time" "${steal[$total]}"
    figure "$(ratioOf "${sweepOurs[1]}" "${sweepCp[1]}")" 2.5 le \
        "obsnip / cp on one CPU at $sweep symbols" "the analysis on one core outweighs the copying" \
        "${steal[1]}"
    previous=""
    for n in "${sets[@]}"; do
        [[ -n "$previous" ]] && figure "$(ratioOf "${together[$n]}" "${together[$previous]}")" \
            1.05 le "obsnip on $n CPUs / on $previous CPUs, in the same rounds" \
            "more workers than the work pays for, or other load on the added CPUs" \
            "${steal[together]}"
        previous=$n
    done
fi
if [[ -n "${peakRatio[1000000]:-}" ]]; then
    figure "${peakRatio[1000000]}" 1.15 le "peak memory / input at 1000000 symbols (tightened)" \
        "the workspace of the duplicate search outgrew the raw data left unread"
fi

# ---- Libraries ---------------------------------------------------------------
# The mingw-w64 i686 libraries of the most members, where installed: obsnip
# IN OUT against cp IN OUT on the whole archive, medians of $reps runs, and
# obsnip's time per member on one thread and on all (the same bytes).
mingw=/usr/i686-w64-mingw32/lib
if [[ -f "$mingw/libmingwex.a" && -f "$mingw/libkernel32.a" ]]; then
    echo
    printf '| library | members | MB | cp s | obsnip s | obsnip / cp | obsnip peak MB | host steal %% |\n'
    printf '|---|---:|---:|---:|---:|---:|---:|---:|\n'
    declare -A libRatio
    for lib in libmingwex.a libkernel32.a; do
        cp "$mingw/$lib" "$work/$lib"
        members=$("$bin/obsnip" "$work/$lib" "$work/out.a" | sed -n 's/^Archive of \([0-9]*\) members.*/\1/p')
        since=$(cpuTimes)
        mapfile -t t < <(medians "cp $work/$lib $work/cp.out" "$bin/obsnip $work/$lib $work/obsnip.out")
        steal[$lib]=$(stealSince "$since")
        p=$(peak "$bin/obsnip" "$work/$lib" "$work/out.a")
        libRatio[$lib]=$(awk -v o="${t[1]}" -v c="${t[0]}" 'BEGIN { printf "%.2f", o / c }')
        awk -v l="$lib" -v m="$members" -v b="$(stat -c %s "$work/$lib")" -v c="${t[0]}" \
            -v o="${t[1]}" -v p="$p" -v st="${steal[$lib]}" 'BEGIN {
            printf "| %s | %d | %.1f | %.4f | %.4f | %.2f | %.1f | %d |\n", l, m, b / 1e6, c, o, o / c,
                p / 1024, st }'
    done
    echo
    echo "Libraries (medians of $reps runs, page cache warm):"
    for lib in libmingwex.a libkernel32.a; do
        figure "${libRatio[$lib]}" 2.0 le "obsnip / cp on $lib" \
            "each member is analysed as a whole object: some microseconds apiece" "${steal[$lib]}"
    done
fi

# ---- Many files ----------------------------------------------------------------
# Every i386 object member of the mingw-w64 i686 libraries, each extracted
# to a file of its own (numbered, so that the names of all fit on one
# command line), trimmed in one run with -d into an empty folder, on all
# CPUs and on one (taskset), against one cp of the same files into an
# empty folder; and a shell loop of one-file runs over every eighth of them
# against one -d run over the same eighth. Fresh folders each round, made
# before the timing; the commands in turn, round after round.
if compgen -G "$mingw/*.a" >/dev/null; then
    members=$work/members
    mkdir -p "$members" "$work/sample"
    count=$(python3 - "$mingw" "$members" <<'PY'
import glob, os, sys
src, out = sys.argv[1], sys.argv[2]
n = 0
for lib in sorted(glob.glob(src + "/*.a")):
    data = open(lib, "rb").read()
    if not data.startswith(b"!<arch>\n"):
        continue
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if header[:16].rstrip(b" ") in (b"/", b"//", b"/SYM64/"):
            continue
        if body[:2] == b"\x4c\x01":
            n += 1
            open(os.path.join(out, "%05d.o" % n), "wb").write(body)
print(n)
PY
)
    (cd "$members" && ls | awk 'NR % 8 == 0' | while read -r f; do cp "$f" "$work/sample/"; done)
    sampled=$(ls "$work/sample" | wc -l)
    first=${cpuList[0]}
    manyReps=${MANY_REPS:-5}
    # seconds COMMAND...: the wall time of one run, in seconds.
    seconds() {
        local t0 t1
        t0=$(date +%s.%N)
        # A run that failed timed nothing: the benchmark stops there.
        if ! "$@" >/dev/null 2>&1; then
            echo "bench/compare.sh: failed: $*" >&2
            return 1
        fi
        t1=$(date +%s.%N)
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
    }
    fresh() { rm -rf "$work/to" && mkdir "$work/to"; }
    declare -A manyTimes
    since=$(cpuTimes)
    for ((round = 0; round < manyReps; round++)); do
        for kind in cp all one; do
            fresh
            case $kind in
            cp) t=$(cd "$members" && seconds cp -- * "$work/to/") ;;
            all) t=$(cd "$members" && seconds "$bin/obsnip" -d "$work/to" -- *) ;;
            one) t=$(cd "$members" && seconds taskset -c "$first" "$bin/obsnip" -d "$work/to" -- *) ;;
            esac
            manyTimes[$kind]+="$t "
        done
    done
    steal[many]=$(stealSince "$since")
    median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
    cpMany=$(median "${manyTimes[cp]}")
    allMany=$(median "${manyTimes[all]}")
    oneMany=$(median "${manyTimes[one]}")
    # The loop over the sample once (it takes long), the one run over it
    # thrice.
    fresh
    loop=$(cd "$work/sample" && seconds bash -c 'for f in *; do "$0" "$f" "$1/$f"; done' \
        "$bin/obsnip" "$work/to")
    sampleTimes=""
    for round in 1 2 3; do
        fresh
        sampleTimes+="$(cd "$work/sample" && seconds "$bin/obsnip" -d "$work/to" -- *) "
    done
    sampleMany=$(median "$sampleTimes")
    echo
    echo "Many files: $count i386 objects of the mingw-w64 i686 libraries, $(du -sm "$members" | cut -f1) MB (medians of $manyReps rounds; the host took ${steal[many]} % of the CPU time):"
    echo
    printf '| run | files | s | / cp |\n'
    printf '|---|---:|---:|---:|\n'
    awk -v n="$count" -v c="$cpMany" -v a="$allMany" -v o="$oneMany" -v cpus="$total" 'BEGIN {
        printf "| cp, one run | %d | %.3f | 1.00 |\n", n, c
        printf "| obsnip -d, all %d CPUs | %d | %.3f | %.2f |\n", cpus, n, a, a / c
        printf "| obsnip -d, one CPU | %d | %.3f | %.2f |\n", n, o, o / c }'
    awk -v n="$sampled" -v l="$loop" -v s="$sampleMany" 'BEGIN {
        printf "| a shell loop of one-file runs | %d | %.3f | |\n", n, l
        printf "| obsnip -d over the same files | %d | %.3f | |\n", n, s }'
    ratioOf() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
    echo
    figure "$(ratioOf "$allMany" "$cpMany")" 1.5 le "obsnip -d / cp over $count files, all CPUs" \
        "the folder takes one change a file, as cp's; the rest is the analysis" "${steal[many]}"
    figure "$(ratioOf "$oneMany" "$cpMany")" 3 le "obsnip -d / cp over $count files, one CPU" \
        "the analysis of each file on one core" "${steal[many]}"
    figure "$(ratioOf "$loop" "$sampleMany")" 20 ge \
        "a shell loop of one-file runs / one -d run over $sampled files" \
        "a process start costs less than it did" "${steal[many]}"
    rm -rf "$members" "$work/sample" "$work/to"
fi
