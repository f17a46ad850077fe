#!/usr/bin/env bash
# Installs the built obsnip into a fresh PREFIX, as a user would, and makes
# the wine prefix the package tests run their programs in (where 32-bit wine
# is installed). Usage: setup.sh BUILD_DIR CONFIG PREFIX WINEPREFIX
set -euo pipefail
build=$1 config=$2 prefix=$3
export WINEPREFIX=$4
rm -rf "$prefix"
cmake --install "$build" --config "$config" --prefix "$prefix" >/dev/null
[[ -f $prefix/lib/cmake/obsnip/obsnipConfig.cmake ]] || {
    echo "the install has no lib/cmake/obsnip/obsnipConfig.cmake"
    exit 1
}
if [[ -x /usr/lib/wine/wine && ! -f $WINEPREFIX/system.reg ]]; then
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine cmd.exe /c exit 0 >/dev/null 2>&1 || true
fi
echo "installed into $prefix"
