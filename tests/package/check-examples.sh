#!/usr/bin/env bash
# Builds the example project (examples/) against an installed obsnip: with
# CMake and with its Makefile, each with mingw-w64's GCC and with clang and
# lld-link, and runs each program under wine (it returns 30, what its units'
# kept code computes). Checks too that every README snippet marked
# <!-- examples/FILE --> is, word for word, part of that file, so that the
# README shows what these builds run, and that a second make does no work.
# Usage: check-examples.sh PREFIX WORK; WINEPREFIX as for check-project.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$here/wine.sh"
prefix=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log
fail() {
    echo "$*"
    [[ -f $log ]] && sed 's/^/  | /' "$log"
    exit 1
}

# Each marked snippet, the indented block after its marker less the indent,
# into a file of its own beside the name of the file it is from.
awk -v dir="$work" '
    /^<!-- examples\/[A-Za-z.\/-]+ -->$/ {
        n++; on = 1; started = 0
        name = $2; print name > (dir "/snippet-" n ".from"); next
    }
    on && /^$/ && !started { next }
    on && /^    / { started = 1; print substr($0, 5) > (dir "/snippet-" n); next }
    on { on = 0 }' "$top/README.md"
snippets=0
for from in "$work"/snippet-*.from; do
    [[ -f $from ]] || continue
    file=$(cat "$from")
    snippet=$(cat "${from%.from}" 2>/dev/null || true)
    [[ -n $snippet ]] || fail "README: no snippet after the marker of $file"
    [[ $(cat "$top/$file") == *"$snippet"* ]] || fail "README: this snippet is not in $file:
$snippet"
    snippets=$((snippets + 1))
done
((snippets)) || fail "README: no snippet marked as one of examples/"

runs_to_30() {
    [[ -f $1 ]] || fail "no $1"
    if [[ ! -x /usr/lib/wine/wine ]]; then
        echo "no 32-bit wine: $1 linked, not run"
        return
    fi
    exits_under_wine "$1" 30 || fail "$1 returned $wine_exit, not 30"
}

generator="Unix Makefiles"
command -v ninja >/dev/null && generator=Ninja
for toolchain in mingw-i686 clang-i686-msvc; do
    build=$work/cmake-$toolchain
    package=(-DCMAKE_PREFIX_PATH="$prefix")
    [[ $toolchain == mingw* ]] && package=(-Dobsnip_DIR="$prefix/lib/cmake/obsnip")
    cmake -S "$top/examples" -B "$build" -G "$generator" "${package[@]}" \
        -DCMAKE_TOOLCHAIN_FILE=toolchains/$toolchain.cmake >"$log" 2>&1 ||
        fail "examples, CMake, $toolchain: configure failed"
    cmake --build "$build" >"$log" 2>&1 || fail "examples, CMake, $toolchain: the build failed"
    runs_to_30 "$build/example.exe"
done
for toolchain in mingw lld-link; do
    make=(make -C "$top/examples" O="$work/make-$toolchain" TOOLCHAIN=$toolchain
        OBSNIP="$prefix/bin/obsnip" LLVM_MC="${LLVM_MC:-llvm-mc}" LLVM_AR="${LLVM_AR:-llvm-ar}")
    "${make[@]}" >"$log" 2>&1 || fail "examples, make, $toolchain: the build failed"
    runs_to_30 "$work/make-$toolchain/example.exe"
    "${make[@]}" -q >"$log" 2>&1 || fail "examples, make, $toolchain: a second make has work to do"
    # A touched unit: trimmed again, alone, and linked again.
    touch "$work/make-$toolchain/kit/scale.obj"
    "${make[@]}" >"$log" 2>&1 || fail "examples, make, $toolchain: the build after a touch failed"
    [[ $(grep -c -- "$prefix/bin/obsnip -o " "$log") == 1 ]] && grep -q -- "-o $work/make-$toolchain/trimmed/scale.obj " "$log" &&
        grep -q -- "$work/make-$toolchain/example.exe" "$log" ||
        fail "examples, make, $toolchain: a touched unit was not trimmed again alone and linked"
done
echo "examples: built with CMake ($generator) and make, with mingw-w64 and lld-link; $snippets README snippets found in them"
