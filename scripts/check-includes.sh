#!/usr/bin/env bash
# Checks that no room of src/ includes one above it: each room may include
# only itself and the rooms before it in this order (error and checksum
# stand alone, below everything). Also that platform/ keeps each system to
# its own files: every CONCERN_posix.cpp has its twin CONCERN_windows.cpp
# and back, and what a system's files share (posix_common.h,
# windows_common.h) is included by that system's files only. Prints each
# fault and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(error checksum platform parallel coff strings state prune write report input job archive run
    cli)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
bad=0
for dir in */; do
    room=${dir%/}
    if [[ -z ${rank[$room]+x} ]]; then
        echo "src/$room: a room not in the order of scripts/check-includes.sh"
        bad=1
        continue
    fi
    while IFS=: read -r file _ line; do
        target=$(sed -n 's|.*#include "\([a-z_]*\)/.*|\1|p' <<<"$line")
        [[ -z $target || $target == "$room" ]] && continue
        if [[ -z ${rank[$target]+x} ]] || ((rank[$target] > rank[$room])) ||
            { [[ $room == checksum || $room == error ]] && [[ $target != error ]]; }; then
            echo "$file includes $target/, above $room/"
            bad=1
        fi
    done < <(grep -Hn '#include "' "$room"/* || true)
done
for file in platform/*_posix.cpp platform/*_windows.cpp; do
    concern=${file%_*}
    for system in posix windows; do
        [[ -e ${concern}_$system.cpp ]] || {
            echo "src/$file: no twin src/${concern}_$system.cpp"
            bad=1
        }
    done
done
for system in posix windows; do
    while IFS=: read -r file _; do
        file=${file#./}
        [[ $file == platform/*_$system.cpp ]] && continue
        echo "src/$file includes platform/${system}_common.h, which only platform/*_$system.cpp may"
        bad=1
    done < <(grep -rHn "#include \"platform/${system}_common.h\"" . || true)
done
exit $bad
