#!/usr/bin/env bash
# Installs what building and testing obsnip needs, where it is missing
# (Debian packages; needs root or sudo).
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake || need+=(cmake)
have g++ || need+=(g++)
have clang++ || need+=(clang)
have llvm-mc || need+=(llvm)
have i686-w64-mingw32-ld || need+=(binutils-mingw-w64-i686)
have lld-link || need+=(lld)
[ -d /usr/i686-w64-mingw32/lib ] || need+=(mingw-w64-i686-dev) # real objects for the tests
[ -x /usr/bin/time ] || need+=(time) # peak memory in bench/compare.sh
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    need+=(libclang-rt-14-dev)

if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi
echo "installing: ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${need[@]}" >/dev/null
