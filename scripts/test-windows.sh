#!/usr/bin/env bash
# Builds obsnip.exe for 64-bit Windows (the windows preset) and tests it
# under wine: the Windows test programs through ctest, the DLLs the exe
# needs, the same bytes as the Linux build for every object at hand, alone
# and in the many-file forms (wildcards, response files, a pattern that
# matches nothing), a full disk, and the zip package. Run by scripts/test.sh
# after the Linux build; takes the Linux obsnip and obsnip-generate from
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
linux=build/release
[ -x "$linux/obsnip" ] && [ -x "$linux/bench/obsnip-generate" ] || {
    echo "test-windows.sh: build $linux first (scripts/test.sh does)" >&2
    exit 1
}

cmake --preset windows >/dev/null
exe=build/windows/obsnip.exe
run=build/windows/wine-run

# One wineserver for the whole run, in the build's own prefix; the first
# program creates the prefix (several seconds, once).
export WINEPREFIX=$PWD/build/windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d)
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    if mountpoint -q "$work/full" 2>/dev/null; then umount "$work/full"; fi
    rm -rf "$work"
}
trap cleanup EXIT
"$wineserver" -p 2>/dev/null || true # (fails when one is up already)
"$run" cmd /c exit >/dev/null 2>&1 || true

# The build runs the test programs under wine to list their tests.
cmake --build --preset windows -j "$jobs"

ctest --preset windows -j "$jobs"

# Only DLLs that every Windows has.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $dlls; do
    case $dll in
    kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll | ntdll.dll) ;;
    *)
        echo "obsnip.exe needs $dll, which not every Windows has"
        exit 1
        ;;
    esac
done
echo "obsnip.exe needs only system DLLs: $(echo $dlls)"

# The same bytes as the Linux build. Every object in its own folder, so
# that each run writes beside its input and names it as a relative path.
mkdir -p "$work/objects"
n=0
add() { # add FILE: a copy to trim
    n=$((n + 1))
    mkdir -p "$work/objects/$n"
    cp "$1" "$work/objects/$n/in.obj"
}
for f in tests/corpus/*.obj "$linux/example.obj"; do add "$f"; done
for symbols in 10000 300000; do
    "$linux/bench/obsnip-generate" "$symbols" "$work/generated.obj"
    add "$work/generated.obj"
done
# Every 40th member of the mingw-w64 i686 libraries, and the loose objects.
mingw=/usr/i686-w64-mingw32/lib
if [ -d "$mingw" ] && command -v i686-w64-mingw32-ar >/dev/null; then
    member=0
    for archive in "$mingw"/*.a; do
        picked=()
        while read -r name; do
            if [ $((member % 40)) -eq 0 ]; then picked+=("$name"); fi
            member=$((member + 1))
        done < <(i686-w64-mingw32-ar t "$archive")
        [ ${#picked[@]} -gt 0 ] || continue
        mkdir -p "$work/x" && rm -rf "$work/x"/*
        (cd "$work/x" && i686-w64-mingw32-ar x "$archive" "${picked[@]}")
        for f in "$work/x"/*; do [ -f "$f" ] && add "$f"; done
    done
    for f in "$mingw"/*.o; do add "$f"; done
    # Libraries, each as "in.obj": the tool tells an archive by its bytes.
    for f in "$mingw"/libmingwex.a "$mingw"/libkernel32.a "$mingw"/libmsvcrt.a; do add "$f"; done
fi
for f in tests/corpus-archive/*; do add "$f"; done
compare() { # compare DIR: Linux's and Windows' outputs and messages for DIR/in.obj
    local dir=$1 root=$PWD rc=0 wrc try
    (cd "$dir" && "$root/$linux/obsnip" in.obj linux.obj >linux.txt) || rc=$?
    # obsnip.exe prints its banner first on every run: output without it is
    # wine's failure to start the program (seen now and then on a loaded
    # machine), not the tool's answer. So is the Linux loader's "Inconsistency
    # detected by ld.so" as wine's own process ends (seen once in many
    # thousands of runs, with exit 127 after the tool had printed all it prints):
    # no Windows program can print it. Such a run is tried again, twice at
    # most.
    for try in 1 2 3; do
        wrc=0
        (cd "$dir" && "$root/$run" "$root/$exe" in.obj windows.obj >windows.txt 2>windows.err) ||
            wrc=$?
        head -n 1 "$dir/windows.txt" | grep -q '^OBSNIP ' &&
            ! grep -q 'Inconsistency detected by ld.so' "$dir/windows.err" "$dir/windows.txt" &&
            break
        echo "wine did not start or end obsnip.exe cleanly for $dir (exit $wrc, try $try): $(head -c 200 "$dir/windows.err")" >&2
    done
    if [ "$rc" != "$wrc" ] || ! cmp -s "$dir/linux.obj" "$dir/windows.obj" ||
        ! cmp -s "$dir/linux.txt" <(tr -d '\r' <"$dir/windows.txt"); then
        echo "different: $dir (exit $rc on Linux, $wrc on Windows): $(tr -d '\r' <"$dir/windows.txt" | tail -n 2 | tr '\n' ' ') $(head -c 200 "$dir/windows.err" | tr '\n' ' ')"
    fi
}
export -f compare
export linux exe run
different=$(find "$work/objects" -mindepth 1 -maxdepth 1 -type d |
    xargs -P "$jobs" -I{} bash -c 'compare "$1"' _ {})
if [ -n "$different" ]; then
    echo "$different" | head -n 20
    echo "obsnip.exe and the Linux build differ for $(echo "$different" | wc -l) of $n objects"
    exit 1
fi
echo "obsnip.exe gives the Linux build's bytes and messages for all $n objects"

# The many-file forms: every object above in one folder, trimmed by the
# Linux build and by obsnip.exe in copies of it, with -d and in place, by a
# pattern (bash expands it for Linux; obsnip.exe expands "*.obj" itself)
# and through nested response files: the same bytes, lines on stdout,
# messages on stderr and exit code. The names are digits (and one with a
# space), which every system orders alike.
mkdir -p "$work/many/objects"
k=0
for d in "$work/objects"/*/; do
    k=$((k + 1))
    cp "$d/in.obj" "$work/many/objects/$(printf %04d "$k").obj"
done
cp "$work/many/objects/0001.obj" "$work/many/objects/with space.obj"
# The response files, as a Windows editor saves them: a byte-order mark,
# CR LF, a quoted name; the nested one lists the objects backwards.
(
    cd "$work/many/objects"
    printf '\xEF\xBB\xBF-v\r\n"with space.obj" @inner.rsp\r\n' >outer.rsp
    ls -r -- *.obj | grep -v ' ' >inner.rsp
)
root=$PWD
many() { # many TAG ARGS...: "PATTERN" is the objects on Linux, "*.obj" for obsnip.exe
    local tag=$1 rc=0 wrc try side
    shift
    local linuxArgs=() windowsArgs=()
    for a in "$@"; do
        if [ "$a" = PATTERN ]; then
            mapfile -t -O "${#linuxArgs[@]}" linuxArgs < <(cd "$work/many/objects" && printf '%s\n' *.obj)
            windowsArgs+=('*.obj')
        else
            linuxArgs+=("$a")
            windowsArgs+=("$a")
        fi
    done
    fresh() { # fresh SIDE: a new copy of the objects to work in
        rm -rf "${work:?}/many/$1" && cp -r "$work/many/objects" "$work/many/$1"
        mkdir "$work/many/$1/out"
    }
    fresh linux
    (cd "$work/many/linux" && "$root/$linux/obsnip" "${linuxArgs[@]}" >../linux.out 2>../linux.err) ||
        rc=$?
    # wine fails now and then to start a program on a loaded machine: tried
    # again when the exit code differs, twice at most.
    for try in 1 2 3; do
        wrc=0
        fresh windows
        (cd "$work/many/windows" &&
            "$root/$run" "$root/$exe" "${windowsArgs[@]}" >../windows.out 2>../windows.err) ||
            wrc=$?
        [ "$wrc" = "$rc" ] && break
        echo "obsnip.exe $tag: exit $wrc, try $try: $(head -c 200 "$work/many/windows.err")" >&2
    done
    if [ "$rc" != "$wrc" ] || ! diff -r "$work/many/linux" "$work/many/windows" >/dev/null ||
        ! cmp -s "$work/many/linux.out" <(tr -d '\r' <"$work/many/windows.out") ||
        ! cmp -s "$work/many/linux.err" <(tr -d '\r' <"$work/many/windows.err"); then
        echo "obsnip.exe $tag differs from the Linux build (exit $rc on Linux, $wrc on Windows):"
        diff -r -q "$work/many/linux" "$work/many/windows" | head -n 5
        diff <(cat "$work/many/linux.out" "$work/many/linux.err") \
            <(tr -d '\r' <"$work/many/windows.out" "$work/many/windows.err") | head -n 10
        exit 1
    fi
    echo "obsnip.exe $tag: the Linux build's bytes, its $(wc -l <"$work/many/linux.out") lines and $(wc -l <"$work/many/linux.err") messages, exit $rc"
}
many "-d out *.obj" -d out PATTERN
many "-i *.obj" -i PATTERN
many "-d out @outer.rsp" -d out @outer.rsp
# A pattern that matches nothing is named, and nothing is touched.
rm -rf "$work/many/none" && cp -r "$work/many/objects" "$work/many/none"
status=0
message=$(cd "$work/many/none" && "$root/$run" "$root/$exe" -i 'none*.obj' 2>&1 >/dev/null) ||
    status=$?
message=$(tr -d '\r' <<<"$message")
if [ "$status" -eq 0 ] || [ "$message" != "obsnip: none*.obj: no file matches the pattern" ] ||
    ! diff -r "$work/many/objects" "$work/many/none" >/dev/null; then
    echo "a pattern that matches nothing: exit $status, $message"
    exit 1
fi
echo "a pattern that matches nothing: exit $status, $message"

# A full disk: a small tmpfs where the output goes (where mounting is allowed).
mkdir -p "$work/full"
if mount -t tmpfs -o size=64k tmpfs "$work/full" 2>/dev/null; then
    "$linux/bench/obsnip-generate" 10000 "$work/full.obj"
    status=0
    output=$("$run" "$exe" "$work/full.obj" "$work/full/out.obj") || status=$?
    if [ "$status" -ne 4 ] || ! grep -q "Cannot write .*out.obj: " <<<"$output" ||
        [ -n "$(ls -A "$work/full")" ]; then
        echo "a full disk: exit $status, left $(ls -A "$work/full"):"
        echo "$output"
        exit 1
    fi
    echo "a full disk: exit 4, $(grep -o 'Cannot write.*' <<<"$output" | tr -d '\r'), nothing left"
else
    echo "a full disk: not tested (cannot mount a tmpfs here)"
fi

# Interrupted while it writes: wine hands SIGINT to the console handler as
# Ctrl+C, which removes the temporary; the target keeps its old bytes.
"$linux/bench/obsnip-generate" 2000000 "$work/big.obj"
mkdir -p "$work/interrupt"
echo old >"$work/interrupt/out.obj"
"$run" "$exe" "$work/big.obj" "$work/interrupt/out.obj" >"$work/interrupt.txt" &
writer=$!
for _ in $(seq 1 3000); do
    compgen -G "$work/interrupt/.out.obj.obsnip-*" >/dev/null && break
    sleep 0.01
done
compgen -G "$work/interrupt/.out.obj.obsnip-*" >/dev/null || {
    echo "an interruption: no temporary appeared"
    exit 1
}
pkill -INT -f "obsnip.exe $work/big.obj" || true
status=0
wait "$writer" || status=$?
left=$(ls -A "$work/interrupt")
if [ "$status" -eq 0 ] || [ "$left" != out.obj ] || [ "$(cat "$work/interrupt/out.obj")" != old ]; then
    echo "an interruption: exit $status, left: $left"
    exit 1
fi
echo "an interruption (Ctrl+C): exit $status, the temporary removed, the target as it was"

# The zip and the NuGet package: obsnip.exe, the user README, the man page
# as text, the MSBuild files and the CMake package, nothing else (the engineers' documents under
# docs/ stay in the source tree).
(cd build/windows && rm -f obsnip-*-win64.zip obsnip.*.nupkg && cpack -G ZIP >/dev/null &&
    cpack -G NuGet >/dev/null)
zip=$(ls build/windows/obsnip-*-win64.zip)
nupkg=$(ls build/windows/obsnip.*.nupkg)
files="obsnip.exe README.md obsnip.txt build/native/obsnip.props build/native/obsnip.targets
    lib/cmake/obsnip/obsnipConfig.cmake lib/cmake/obsnip/obsnipConfigVersion.cmake
    lib/cmake/obsnip/obsnipTargets.cmake lib/cmake/obsnip/obsnipTargets-release.cmake
    lib/cmake/obsnip/ObsnipUnits.cmake"
# package ARCHIVE PREFIX EXTRA...: ARCHIVE holds the files under PREFIX, the
# EXTRA entries, and no other file.
package() {
    local archive=$1 prefix=$2 entries want
    shift 2
    entries=$(cmake -E tar tf "$archive" | grep -v '/$' | sort)
    want=$(printf '%s\n' $files | sed "s|^|$prefix|" | cat - <(printf '%s\n' "$@") | sed '/^$/d' | sort)
    [ "$entries" = "$want" ] || {
        echo "$archive holds:"
        diff <(echo "$want") <(echo "$entries")
        exit 1
    }
    rm -rf "$work/package" && mkdir -p "$work/package" && (cd "$work/package" && cmake -E tar xf "$OLDPWD/$archive")
    local root=$work/package/$prefix
    cmp -s "$root/build/native/obsnip.props" msbuild/build/native/obsnip.props &&
        cmp -s "$root/build/native/obsnip.targets" msbuild/build/native/obsnip.targets || {
        echo "$archive: the MSBuild files differ from msbuild/build/native"
        exit 1
    }
    # The man page as text Notepad shows: ASCII, CR LF, no overstrike or
    # escape, the page's sections and its options.
    local text=$root/obsnip.txt heading
    plain() {
        head -n 1 "$text" | grep -q '^OBSNIP(1) ' || return 1
        ! LC_ALL=C grep -q '[^ -~'$'\r'']' "$text" || return 1
        [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || return 1
        for heading in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' MESSAGES; do
            grep -q "^$heading"$'\r$' "$text" || return 1
        done
        grep -q -- '-o output' "$text"
    }
    plain || {
        echo "$archive: obsnip.txt is not the man page as plain text:"
        head -n 8 "$text" | od -c | head -n 12
        exit 1
    }
}
package "$zip" "$(basename "$zip" .zip)/"
package "$nupkg" "" "[Content_Types].xml" _rels/.rels obsnip.nuspec \
    "$(cmake -E tar tf "$nupkg" | grep '^package/services/metadata/core-properties/.*\.psmdcp$')"
echo "packages: $zip and $nupkg hold $(echo $files)"
# find_package on the unpacked zip gives its obsnip.exe as obsnip::obsnip.
bash tests/package/check-zip.sh "$zip"
