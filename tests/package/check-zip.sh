#!/usr/bin/env bash
# Checks the CMake package of the Windows zip: unpacked, with
# CMAKE_PREFIX_PATH set to its folder, find_package(obsnip 1.0) gives
# obsnip::obsnip as the zip's obsnip.exe, and obsnip_trim's commands run it.
# Only configured: the build would need Windows. Usage: check-zip.sh ZIP
set -euo pipefail
zip=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
root=$(echo "$work"/obsnip-*-win64)
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(uses_zip NONE)
find_package(obsnip 1.0 REQUIRED)
file(GENERATE OUTPUT tool.txt CONTENT "$<TARGET_FILE:obsnip::obsnip>")
obsnip_trim(trimmed unit.obj)
add_custom_target(units ALL DEPENDS ${trimmed})
PROJECT
printf 'stand-in' >"$work/project/unit.obj"
cmake -S "$work/project" -B "$work/build" -G "Unix Makefiles" -DCMAKE_PREFIX_PATH="$root" \
    >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    echo "$zip: find_package(obsnip 1.0) fails on the unpacked zip"
    exit 1
}
tool=$(cat "$work/build/tool.txt")
[[ $(realpath -m "$tool") == "$root/obsnip.exe" ]] || {
    echo "$zip: obsnip::obsnip is $tool, not the zip's obsnip.exe"
    exit 1
}
grep -qF "$root/obsnip.exe -o " "$work/build/CMakeFiles/units.dir/build.make" || {
    echo "$zip: obsnip_trim does not run the zip's obsnip.exe -o"
    exit 1
}
echo "package: the zip's CMake package gives obsnip::obsnip as its obsnip.exe"
