#!/usr/bin/env bash
# Every program of ours but QorTool (whose interface is fixed) answers
# --version with its name and this release, and --help with exit status 0;
# the pkg-config files, the CMake package version and the manual pages'
# footers say the same release.
# Usage: versions_check.sh VERSION [--files FILE...] [--programs] PROGRAM...
set -euo pipefail
version=$1
shift
failed=0
if [ "${1:-}" = --files ]; then
    shift
    while [ $# -gt 0 ] && [ "$1" != --programs ]; do
        file=$1
        shift
        case $file in
        *.pc) got=$(sed -n 's/^Version: //p' "$file") ;;
        *ConfigVersion.cmake) got=$(sed -n 's/^set(PACKAGE_VERSION "\([^"]*\)")$/\1/p' "$file") ;;
        # .TH NAME SECTION DATE "SOURCE RELEASE" ...: the release ends the fourth field.
        *.[1-8]) got=$(sed -n 's/^\.TH [^ ]* [0-9] "[^"]*" "[^"]* \([^" ]*\)".*/\1/p' "$file") ;;
        *) got="(a file of no known kind)" ;;
        esac
        if [ "$got" != "$version" ]; then
            echo "FAIL: $file says release '$got', expected '$version'"
            failed=1
        else
            echo "$(basename "$file"): $got"
        fi
    done
fi
[ "${1:-}" != --programs ] || shift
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
