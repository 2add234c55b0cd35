#!/usr/bin/env bash
# Every program of ours but QorTool (whose interface is fixed) answers
# --version with its name and this release, and --help with exit status 0.
# Usage: versions_check.sh VERSION PROGRAM...
set -euo pipefail
version=$1
shift
failed=0
for program in "$@"; do
    name=$(basename "$program")
    got=$("$program" --version) || { echo "FAIL: $name --version failed"; failed=1; continue; }
    if [ "$got" != "$name $version" ]; then
        echo "FAIL: $name --version printed '$got', expected '$name $version'"
        failed=1
    fi
    "$program" --help >/dev/null || { echo "FAIL: $name --help failed"; failed=1; }
    echo "$got"
done
exit $failed
