#!/usr/bin/env bash
# Builds tests/package/project, which links kit units through an installed
# obsnip package, for 32-bit Windows with one generator and one toolchain, and
# checks the build as its user sees it:
#   - a malformed unit fails the build with the tool's message naming it,
#     leaves no output, and the next build tries it again;
#   - the program links (the units' module code calls a kit runtime the link
#     does not have) and returns what the kept code computes, under wine;
#   - a second build does no work;
#   - a touched unit is trimmed again, alone; a result that comes out the same
#     relinks nothing with Ninja (restat), and does with make;
#   - a changed unit is trimmed again, alone, and the program relinked;
#   - a unit that goes bad after a good build fails every build until mended.
# Usage: check-project.sh GENERATOR TOOLCHAIN PREFIX WORK, TOOLCHAIN one of
# mingw-i686 and clang-i686-msvc (examples/toolchains/).
# LLVM_MC, LLVM_AR and LLVM_NM name the tools; WINEPREFIX a wine prefix
# already made (tests/package/wine-prefix.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine.sh"
generator=$1 toolchain=$2 prefix=$3 work=$4
mc=${LLVM_MC:-llvm-mc} ar=${LLVM_AR:-llvm-ar} nm=${LLVM_NM:-llvm-nm}
src=$work/src build=$work/build log=$work/build.log
rm -rf "$work"
mkdir -p "$work"
cp -r "$here/project" "$src"

fail() {
    echo "$generator, $toolchain: $*"
    [[ -f $log ]] && sed 's/^/  | /' "$log"
    exit 1
}

# unit FILE FUNCTION VALUE: a kit unit whose kept code, FUNCTION, returns
# VALUE; its module code registers the unit with the kit runtime and, through
# a helper the cut takes with it, hands the finalization to it.
unit() {
    mkdir -p "$(dirname "$1")"
    "$mc" -triple=i386-pc-win32 -filetype=obj -o "$1" - <<EOF
        .text
        .globl  _$2
_$2:
        movl    Value, %eax
        retl

        .globl  initialization
initialization:
        pushl   \$Value
        calll   _KitRegisterUnit
        addl    \$4, %esp
        retl

        .globl  Finalization
Finalization:
        calll   HandleFinallyHelper
        retl

HandleFinallyHelper:
        pushl   \$Value
        calll   _System_HandleFinally
        addl    \$4, %esp
        retl

        .data
Value:
        .long   $3
EOF
}
units=$src/units
unit "$units/alpha.obj" Alpha 1
unit "$units/one/common.obj" OneCommon 2
unit "$units/two/common.obj" TwoCommon 3
unit "$work/gamma.obj" Gamma 4
unit "$work/delta.obj" Delta 5
"$ar" rcs "$units/kit.a" "$work/gamma.obj" "$work/delta.obj"
unit "$work/outside/epsilon.obj" Epsilon 6
good_common=$work/two-common.obj
cp "$units/two/common.obj" "$good_common"

configure=(-S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE="$here/../../examples/toolchains/$toolchain.cmake")
if [[ $toolchain == mingw* ]]; then
    # The toolchain keeps the package search in the target's root.
    configure+=(-Dobsnip_DIR="$prefix/lib/cmake/obsnip")
else
    configure+=(-DCMAKE_PREFIX_PATH="$prefix")
fi
exe=$build/prog.exe
[[ $generator == "Ninja Multi-Config" ]] && exe=$build/Release/prog.exe

build() { cmake --build "$build" --config Release >"$log" 2>&1; }
trimmed() { grep -o 'Trimming [^ ]*' "$log" | sed 's/^Trimming //' | sort | tr '\n' ' ' || true; }
linked() { if grep -q 'Linking C executable' "$log"; then echo yes; else echo no; fi; }
# expect WHAT UNITS LINKED: the last build trimmed UNITS (sorted, each
# followed by a space) and linked or not.
expect() {
    [[ $(trimmed) == "$2" ]] || fail "$1: trimmed '$(trimmed)', not '$2'"
    [[ $(linked) == "$3" ]] || fail "$1: linked: $(linked), not $3"
}
runs_to() {
    [[ -f $exe ]] || fail "no $exe"
    if [[ ! -x /usr/lib/wine/wine ]]; then
        # No 32-bit wine: the units lost their module code, and the program
        # calls the kept functions.
        for obj in "$build"/obsnip/units/*.obj "$build"/obsnip/*/*/*.obj; do
            ! "$nm" "$obj" | grep -q -e initialization -e Finalization -e KitRegisterUnit ||
                fail "$obj keeps module code"
        done
        echo "$generator, $toolchain: no 32-bit wine; checked the trimmed units instead of running"
        return
    fi
    exits_under_wine "$exe" "$1" || fail "prog.exe returned $wine_exit, not $1"
}

# A malformed unit from the first build on.
printf 'not an object' >"$units/two/common.obj"
cmake "${configure[@]}" >"$log" 2>&1 || fail "configure failed"
for attempt in first second; do
    ! build || fail "the $attempt build with a malformed unit passed"
    grep -q "obsnip: $units/two/common.obj: " "$log" ||
        fail "the $attempt build with a malformed unit does not name it"
    [[ ! -e $build/obsnip/units/two/common.obj ]] || fail "a malformed unit left an output"
    grep -q 'Trimming units/two/common.obj' "$log" ||
        fail "the $attempt build did not try the malformed unit"
done

cp "$good_common" "$units/two/common.obj"
build || fail "the build failed"
# Ninja stopped at the malformed unit, make may have gone on to others.
[[ $(trimmed) == *"units/two/common.obj "* ]] || fail "the mended unit was not trimmed"
[[ $(linked) == yes ]] || fail "the program was not linked"
[[ -f $build/obsnip/units/one/common.obj && -f $build/obsnip/units/two/common.obj ]] ||
    fail "units of one name in two folders did not get two outputs"
compgen -G "$build/obsnip/_other/*/epsilon.obj" >/dev/null ||
    fail "the unit from outside the source folder has no output of its own"
runs_to 21

build || fail "the second build failed"
expect "the second build" "" no

touch "$units/alpha.obj"
build || fail "the build after a touch failed"
if [[ $generator == Ninja* ]]; then
    expect "after a touch" "units/alpha.obj " no
else
    expect "after a touch" "units/alpha.obj " yes
fi

unit "$units/alpha.obj" Alpha 21
build || fail "the build after a change failed"
expect "after a change" "units/alpha.obj " yes
runs_to 41

touch "$units/kit.a"
build || fail "the build after touching the library failed"
[[ $(trimmed) == "units/kit.a " ]] || fail "after touching the library: trimmed '$(trimmed)'"

# A unit that goes bad after a good build: its old result is not linked, and
# every build tries it again until it is mended.
printf 'not an object' >"$units/two/common.obj"
for attempt in first second; do
    ! build || fail "the $attempt build after a unit went bad passed"
    grep -q "obsnip: $units/two/common.obj: " "$log" ||
        fail "the $attempt build after a unit went bad does not name it"
    [[ $(linked) == no ]] || fail "the $attempt build after a unit went bad linked"
done
cp "$good_common" "$units/two/common.obj"
build || fail "the build after mending the unit failed"
[[ $(trimmed) == "units/two/common.obj " ]] || fail "after mending: trimmed '$(trimmed)'"
runs_to 41
echo "$generator, $toolchain: ok"
