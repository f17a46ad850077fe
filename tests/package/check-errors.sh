#!/usr/bin/env bash
# The package's functions called wrongly: each case's project fails to
# configure, with a message that says what is wrong; and the version file
# refuses a version the package is not.
# Usage: check-errors.sh PREFIX WORK
set -euo pipefail
prefix=$1 work=$2
rm -rf "$work"
mkdir -p "$work"

# name | the project's lines after find_package | a part of the message
cases=(
    "no units|obsnip_trim(out)|obsnip_trim: no units given"
    "not a target|obsnip_target_units(nothing unit.obj)|nothing is not a target"
    "neither object nor library|add_library(t INTERFACE)
obsnip_target_units(t INTERFACE unit.txt)|unit.txt is neither an object (.obj, .o) nor a library (.lib, .a)"
    "an interface library, not INTERFACE|add_library(t INTERFACE)
obsnip_target_units(t PRIVATE unit.obj)|t is an interface library: use INTERFACE"
    "a target of another folder|add_subdirectory(sub)
obsnip_target_units(t PRIVATE unit.obj)|call it in the folder that creates t"
    "a version the package is not|find_package(obsnip 2.0 REQUIRED)|version: 1.0"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name lines want <<<"${entry//$'\n'/;}"
    lines=${lines//;/$'\n'}
    dir=$work/${name// /-}
    mkdir -p "$dir/sub"
    printf 'add_library(t INTERFACE)\n' >"$dir/sub/CMakeLists.txt"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(bad NONE)\nfind_package(obsnip 1.0 REQUIRED)\n%s\n' \
        "$lines" >"$dir/CMakeLists.txt"
    if cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" >"$dir/log" 2>&1; then
        echo "$name: configured"
        exit 1
    fi
    # CMake wraps a long message: compare with the lines joined.
    if ! tr -s ' \n' ' ' <"$dir/log" | grep -qF "$want"; then
        sed 's/^/  | /' "$dir/log"
        echo "$name: the message does not say '$want'"
        exit 1
    fi
done
echo "the functions called wrongly: ${#cases[@]} cases refused, each with its message"
