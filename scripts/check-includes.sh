#!/usr/bin/env bash
# Checks that no room of src/ includes one above it: each room may include
# only itself and the rooms before it in this order (error and checksum
# stand alone, below everything). Prints each upward include and exits 1
# when there is one.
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
exit $bad
