#!/usr/bin/env bash
# Checks with readelf that programs and shared libraries carry the hardening
# Debian builds its packages with: position independent (PIE for programs),
# relocations bound at start-up (BIND_NOW) and read-only after it (RELRO),
# no executable stack, the stack protector, and, unless the first argument
# is "no-fortify" (sanitizer builds leave fortification out), fortified
# libc calls. Usage: hardening_check.sh fortify|no-fortify FILE...
set -euo pipefail
mode=$1
shift
failed=0
fail() { echo "FAIL: $1: $2"; failed=1; file_failed=1; }

for file in "$@"; do
    file_failed=0
    header=$(readelf -hW "$file")
    dynamic=$(readelf -dW "$file")
    segments=$(readelf -lW "$file")
    symbols=$(readelf --dyn-syms -W "$file")
    grep -qE 'Type:[[:space:]]+DYN' <<<"$header" || fail "$file" "not position independent"
    if grep -q 'Library soname' <<<"$dynamic"; then
        kind=library
    else
        kind=program
        grep -qE 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$file" "not a PIE program"
    fi
    grep -qE '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)|FLAGS_1.*NOW' <<<"$dynamic" ||
        fail "$file" "no BIND_NOW"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "$file" "no RELRO segment"
    if grep -E 'GNU_STACK' <<<"$segments" | grep -q 'RWE'; then fail "$file" "executable stack"; fi
    grep -qE ' __stack_chk_fail(@|$)' <<<"$symbols" || fail "$file" "no stack protector"
    if [ "$mode" = fortify ]; then
        fortified=$(grep -oE ' __[a-z_]+_chk(@|$)' <<<"$symbols" | sort -u | tr -d ' @' | tr '\n' ' ')
        [ -n "$fortified" ] || fail "$file" "no fortified libc calls"
    else
        fortified="(not checked)"
    fi
    [ "$file_failed" -eq 0 ] && echo "$file: $kind, position independent, BIND_NOW, RELRO, stack protector, fortified: $fortified"
done
exit $failed
