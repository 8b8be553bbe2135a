#!/usr/bin/env bash
# The sender's and the receiver's folders are layers, and their includes run one way only:
#   src/send:  exports -> engine -> server
#   src/recv:  exports -> native, plugin -> shared -> pipeline
# A folder may include its own files and any folder below it, never one above it or beside it.
# Prints each include that points the wrong way and fails when there is one.
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../../src" && pwd)}

declare -A rank=(  # each folder's layer, 0 at the top
    [send/exports]=0 [send/engine]=1 [send/server]=2
    [recv/exports]=0 [recv/native]=1 [recv/plugin]=1 [recv/shared]=2 [recv/pipeline]=3)

wrong=0
for area in send recv; do
    while IFS= read -r hit; do
        file=${hit%%:*}
        target=${hit#*#include \"}
        target=${target%%\"*}
        from=${file#"$src/$area/"}
        from=${from%%/*}
        [[ $target == send/* || $target == recv/* ]] || continue
        to_area=${target%%/*}
        to=${target#*/}
        to=${to%%/*}
        if [ "$to_area" != "$area" ]; then
            echo "$file includes $target: the sender and the receiver include nothing of each other"
            wrong=$((wrong + 1))
            continue
        fi
        [ "$from" = "$to" ] && continue
        r_from=${rank[$area/$from]:-}
        r_to=${rank[$area/$to]:-}
        if [ -z "$r_from" ] || [ -z "$r_to" ]; then
            echo "$file includes $target: $area/$from or $area/$to is no known layer (add it to $0)"
            wrong=$((wrong + 1))
        elif [ "$r_to" -le "$r_from" ]; then
            echo "$file includes $target: $area/$to is not below $area/$from"
            wrong=$((wrong + 1))
        fi
    done < <(grep -rHn --include='*.h' --include='*.cpp' '^#include "' "$src/$area")
done
if [ "$wrong" -ne 0 ]; then
    echo "$wrong include(s) against the layers"
    exit 1
fi
echo "the includes of src/send and src/recv run one way"
