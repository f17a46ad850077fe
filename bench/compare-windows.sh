#!/usr/bin/env bash
# Times obsnip.exe under wine on a few hundred real objects, the i386
# members of the mingw-w64 i686 libraries: a cmd `for` loop of one-object
# runs, as a Windows user without the many-file form writes it, against one
# `obsnip.exe -d DIR *.obj` that expands the pattern itself. Both run in one
# cmd under one wineserver; the loop once (it is slow), the one run the
# median of REPS. Checks that both wrote the same bytes, and prints a
# Markdown table and the figure the many-file form is held to (at least 20
# times faster).
#   OBJECTS=300 REPS=5 bash bench/compare-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
objects=${OBJECTS:-300}
reps=${REPS:-5}
mingw=/usr/i686-w64-mingw32/lib
command -v i686-w64-mingw32-ar >/dev/null && [ -d "$mingw" ] || {
    echo "compare-windows.sh: needs the mingw-w64 i686 libraries and i686-w64-mingw32-ar" >&2
    exit 1
}

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target obsnip >/dev/null
root=$PWD
exe=$root/build/windows/obsnip.exe
run=$root/build/windows/wine-run
export WINEPREFIX=$root/build/windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d)
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
"$wineserver" -p 2>/dev/null || true # one wineserver for every run
"$run" cmd /c exit >/dev/null 2>&1 || true

# The objects: every k-th member of the libraries, k chosen for about
# OBJECTS of them, the i386 ones kept, each named after its number and
# its member.
mkdir -p "$work/units"
for archive in "$mingw"/*.a; do
    i686-w64-mingw32-ar t "$archive" | sort -u | sed "s|^|$archive\t|"
done >"$work/members"
stride=$(($(wc -l <"$work/members") / objects))
[ "$stride" -ge 1 ] || stride=1
count=0
while IFS=$'\t' read -r archive names; do
    rm -rf "$work/x" && mkdir "$work/x"
    # shellcheck disable=SC2086 # member names hold no spaces
    (cd "$work/x" && i686-w64-mingw32-ar x "$archive" $names) 2>/dev/null || continue
    for f in "$work/x"/*; do
        [ "$count" -lt "$objects" ] && [ -f "$f" ] || continue
        [ "$(od -An -tx2 -N2 "$f" | tr -d ' ')" = 014c ] || continue
        count=$((count + 1))
        cp "$f" "$work/units/$(printf %04d "$count")-$(basename "$f" .o).obj"
    done
done < <(awk -F'\t' -v k="$stride" '(NR - 1) % k == 0 { picked[$1] = picked[$1] " " $2 }
    END { for (a in picked) print a "\t" picked[a] }' "$work/members" | sort)
bytes=$(cat "$work/units"/*.obj | wc -c)
cat "$work/units"/*.obj >/dev/null # the page cache warm

now() { date +%s.%N; }
winexe=$("$run" winepath -w "$exe" 2>/dev/null | tr -d '\r')
cd "$work/units"
# Batch files, as a Windows user runs them (no quoting through wine's
# command line; the tool's path holds no space).
printf '@echo off\r\nfor %%%%f in (*.obj) do %s %%%%f loop\\%%%%f >nul\r\n' "$winexe" >loop.cmd
printf '@echo off\r\n%s -d many *.obj >nul\r\n' "$winexe" >many.cmd
mkdir loop
start=$(now)
"$run" cmd /c loop.cmd >/dev/null 2>&1 || true
loop=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
times=()
for _ in $(seq "$reps"); do
    rm -rf many && mkdir many
    start=$(now)
    "$run" cmd /c many.cmd >/dev/null 2>&1 || true
    times+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')")
done
median() { sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
many=$(printf '%s\n' "${times[@]}" | median)
# What starting cmd under wine costs, which both of them pay once.
times=()
for _ in $(seq "$reps"); do
    start=$(now)
    "$run" cmd /c exit >/dev/null 2>&1 || true
    times+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')")
done
empty=$(printf '%s\n' "${times[@]}" | median)

different=0
for f in *.obj; do
    cmp -s "loop/$f" "many/$f" || different=$((different + 1))
done
[ "$different" -eq 0 ] || {
    echo "the loop and the many-file run wrote different bytes for $different of $count objects"
    exit 1
}

echo "| objects | MB | cmd for loop of obsnip.exe s | obsnip.exe -d DIR *.obj s | cmd alone s | loop / one run |"
echo "|---:|---:|---:|---:|---:|---:|"
awk -v n="$count" -v b="$bytes" -v l="$loop" -v m="$many" -v e="$empty" 'BEGIN {
    printf "| %d | %.1f | %.2f | %.3f | %.3f | %.1f |\n", n, b / 1e6, l, m, e, l / m }'
echo
awk -v l="$loop" -v m="$many" 'BEGIN {
    r = l / m
    printf "- the many-file form under wine is %.1f times faster than the loop: target at least 20, %s\n",
        r, (r >= 20 ? "met" : "missed") }'
echo "($("$run" --version 2>/dev/null || echo wine), $(nproc) CPUs, one object a run in the loop; the one run the median of $reps)"
