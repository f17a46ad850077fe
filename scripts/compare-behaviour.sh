#!/usr/bin/env bash
# Runs the obsnip of revision REV (default f6df750) and the one of this tree
# on the same inputs and compares, per input, the exit code, the standard
# output and the bytes written: the test corpora, the fuzz regressions, the
# bundled example, every mingw-w64 library and a sample of its members (all
# with MEMBERS=all), a generated object of a million symbols, and the
# argument forms. Prints each difference with its input named, then one
# summary line; exits 1 when a difference is not listed as intended.
#
#   bash scripts/compare-behaviour.sh [REV]
#   MEMBERS=all JOBS=8 NEW=build/release/obsnip bash scripts/compare-behaviour.sh
#
# Intended differences are listed in scripts/compare-behaviour.known, one
# extended regular expression a line matched against the input's name
# ('#' starts a comment). REV is built once in a temporary worktree and its
# binary kept under build/compare-REV/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rev=${1:-f6df750}
jobs=${JOBS:-8}
members=${MEMBERS:-sample}
known=${KNOWN:-scripts/compare-behaviour.known}
new=${NEW:-build/release/obsnip}

sha=$(git rev-parse --short=12 "$rev^{commit}")
oldDir=build/compare-$sha
old=$oldDir/obsnip
if [[ ! -x $old ]]; then
    src=$(mktemp -d)
    git worktree add --detach "$src/tree" "$sha" >/dev/null 2>&1
    cmake -S "$src/tree" -B "$oldDir" -DCMAKE_BUILD_TYPE=Release -DOBSNIP_TESTS=OFF \
        -DOBSNIP_BENCH=ON >/dev/null
    cmake --build "$oldDir" -j "$jobs" --target obsnip obsnip-generate >/dev/null
    git worktree remove --force "$src/tree"
    rm -rf "$src"
fi
if [[ ! -x $new ]]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOBSNIP_BENCH=ON >/dev/null
    cmake --build build/release -j "$jobs" --target obsnip >/dev/null
fi
old=$(realpath "$old")
new=$(realpath "$new")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=$work/inputs
: >"$inputs"
add() { printf '%s\n' "$@" >>"$inputs"; }

for f in tests/corpus/* tests/corpus-archive/*; do add "$root/$f"; done
while IFS= read -r f; do add "$root/$f"; done < <(find tests/fuzz-regressions -type f | sort)
mc=$(command -v llvm-mc || command -v llvm-mc-14 || true)
if [[ -n $mc ]]; then
    "$mc" -triple=i386-pc-win32 -filetype=obj -o "$work/example.obj" examples/example.s
    add "$work/example.obj"
fi
"$oldDir/bench/obsnip-generate" 1000000 "$work/generated-1M.obj"
add "$work/generated-1M.obj"
n=0
for lib in /usr/i686-w64-mingw32/lib/*.a; do
    [[ -e $lib ]] || continue
    add "$lib"
    dir=$work/members/$(basename "$lib")
    mkdir -p "$dir"
    (cd "$dir" && ar x "$lib" 2>/dev/null) || true
    while IFS= read -r m; do
        n=$((n + 1))
        [[ $members == all || $((n % 10)) == 0 ]] && add "$m"
    done < <(find "$dir" -type f | sort)
done

# run TOOL IN OUTDIR: the tool on a copy of IN, writing a second path; the
# exit code, the standard output (the paths made alike) and the bytes it
# wrote go to OUTDIR.
run() {
    local tool=$1 in=$2 dir=$3
    mkdir -p "$dir"
    cp "$in" "$dir/in"
    (cd "$dir" && "$tool" in out >stdout 2>/dev/null; echo $? >rc) || true
    rm -f "$dir/in"
}
compare() {
    local in=$1 id
    id=$(printf '%s' "$in" | md5sum | cut -c1-16)
    run "$old" "$in" "$work/run/$id/old"
    run "$new" "$in" "$work/run/$id/new"
    local what=()
    cmp -s "$work/run/$id/old/rc" "$work/run/$id/new/rc" || what+=(exit)
    cmp -s "$work/run/$id/old/stdout" "$work/run/$id/new/stdout" || what+=(stdout)
    if [[ -e $work/run/$id/old/out || -e $work/run/$id/new/out ]]; then
        cmp -s "$work/run/$id/old/out" "$work/run/$id/new/out" 2>/dev/null || what+=(output)
    fi
    if ((${#what[@]})); then
        printf 'DIFF %s: %s\n' "${in#"$work"/}" "${what[*]}"
    else
        printf 'SAME %s\n' "${in#"$work"/}"
    fi
    rm -rf "${work:?}/run/$id"
}
export -f run compare
export old new work

# form TOOL DIR ARGS...: the tool run with ARGS in a folder holding
# unit.obj; its exit code, standard output and unit.obj afterwards.
form() {
    local tool=$1 dir=$2
    shift 2
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$root/tests/corpus/unit.obj" "$dir/unit.obj"
    (cd "$dir" && "$tool" "$@" 2>/dev/null; echo "rc=$?") || true
    cat "$dir/unit.obj"
}

results=$work/results
xargs -d '\n' -P "$jobs" -I{} bash -c 'compare "$1"' _ {} <"$inputs" >"$results"
for args in "" "--version" "-h" "--help" "missing.obj" "unit.obj a.obj b.obj" "unit.obj" \
    "unit.obj out.obj" "-i unit.obj" "-n unit.obj" "-i -v unit.obj" "-i unit.obj -v" \
    "unit.obj -i" "--report=json -n unit.obj" "-o out.obj unit.obj"; do
    # shellcheck disable=SC2086
    if [[ $(form "$old" "$work/form" $args | md5sum) == $(form "$new" "$work/form" $args | md5sum) ]]; then
        echo "SAME arguments '$args'" >>"$results"
    else
        echo "DIFF arguments '$args': exit, stdout or in-place output" >>"$results"
    fi
done

patterns=()
if [[ -f $known ]]; then
    while IFS= read -r line; do
        line=${line%%#*}
        line=${line%"${line##*[![:space:]]}"}
        [[ -n $line ]] && patterns+=("$line")
    done <"$known"
fi
same=0 intended=0 unexpected=0
while IFS= read -r line; do
    case $line in
    SAME*) same=$((same + 1)) ;;
    DIFF*)
        name=${line#DIFF }
        name=${name%%:*}
        hit=0
        for p in "${patterns[@]}"; do
            [[ $name =~ $p ]] && hit=1 && break
        done
        if ((hit)); then
            intended=$((intended + 1))
            echo "intended: ${line#DIFF }"
        else
            unexpected=$((unexpected + 1))
            echo "${line}"
        fi
        ;;
    esac
done < <(sort "$results")
echo "compare-behaviour against $sha: $((same + intended + unexpected)) inputs, $same the same," \
    "$intended intended differences, $unexpected unexpected differences"
((unexpected == 0))
