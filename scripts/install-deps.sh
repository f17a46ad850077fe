#!/usr/bin/env bash
# Installs the Debian packages that building obsnip needs, where they are
# missing (needs root or sudo).
#   install-deps.sh example   what building the tool and its example needs
#   install-deps.sh test      that and what the tests, the fuzzer and the
#                             benchmarks need
# A package manager busy with another install is waited for, not failed on.
set -euo pipefail
mode=${1:-test}

need=()
why=()
have() { command -v "$1" >/dev/null 2>&1; }
want() { # want PACKAGE REASON: needed when the test before it failed
    need+=("$1")
    why+=("$2")
}
have cmake || want cmake "to configure the build"
have g++ || want g++ "to compile the tool"
have llvm-mc || want llvm "to assemble the example object and read it back"
[ -f /usr/include/zlib.h ] || want zlib1g-dev "for section checksums"
if [ "$mode" = test ]; then
    have clang++ || want clang "for the fuzzer and the C++ objects of the tests"
    [ -f /usr/include/gtest/gtest.h ] || want libgtest-dev "to build the tests"
    [ -f /usr/include/benchmark/benchmark.h ] || want libbenchmark-dev "for the micro-benchmark"
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        want libclang-rt-14-dev "for the fuzzer's runtime"
    have i686-w64-mingw32-ld || want binutils-mingw-w64-i686 "to link trimmed objects with GNU ld"
    have lld-link || want lld "to link trimmed objects with lld-link"
    [ -d /usr/i686-w64-mingw32/lib ] || want mingw-w64-i686-dev "for real objects to trim"
    [ -x /usr/bin/time ] || want time "for peak memory in the benchmark"
    have x86_64-w64-mingw32-g++-posix || want g++-mingw-w64-x86-64-posix "to build obsnip.exe"
    [ -f /usr/x86_64-w64-mingw32/include/zlib.h ] || want libz-mingw-w64-dev "zlib for obsnip.exe"
    [ -f /usr/src/googletest/CMakeLists.txt ] || want googletest "to build the Windows tests"
    [ -x /usr/lib/wine/wine64 ] || want wine64 "to run obsnip.exe and its tests"
    have ninja || want ninja-build "for the CMake package's tests with Ninja"
    have i686-w64-mingw32-gcc || want gcc-mingw-w64-i686 "to build the package tests' programs"
    # Not needed: without it the package tests check the links instead.
    [ -x /usr/lib/wine/wine ] || wine32=1
    have xbuild || want mono-xbuild "to test the MSBuild targets"
    have nuget || want nuget "for the NuGet package"
    have groff || want groff-base "for the man page as text in the Windows zip"
    have col || want bsdextrautils "for the man page as text in the Windows zip"
fi

if [ ${#need[@]} -eq 0 ] && [ -z "${wine32:-}" ]; then
    exit 0
fi
if [ ${#need[@]} -gt 0 ]; then
    reasons=$(printf '%s, ' "${why[@]}")
    echo "installing ${need[*]} (${reasons%, })"
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Wait up to ten minutes for another apt or dpkg run to let go of its locks.
lock=(-o DPkg::Lock::Timeout=600)
# wine32, to run the package tests' 32-bit programs, is a package of the
# i386 architecture.
if [ -n "${wine32:-}" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get "${lock[@]}" update -qq
if [ ${#need[@]} -gt 0 ]; then
    $sudo apt-get "${lock[@]}" install -y -qq "${need[@]}" >/dev/null
fi
if [ -n "${wine32:-}" ]; then
    echo "installing wine32:i386 (to run the package tests' 32-bit programs)"
    $sudo apt-get "${lock[@]}" install -y -qq wine32:i386 >/dev/null ||
        echo "wine32:i386 could not be installed: the package tests check the links instead"
fi
