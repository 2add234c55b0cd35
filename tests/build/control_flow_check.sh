#!/usr/bin/env bash
# Checks with readelf that every object file of the programs and the client
# library carries the architecture's control-flow protection: "cet" on x86
# (indirect branch tracking and shadow stack, -fcf-protection=full), "bti"
# on arm64 (branch target identification and return address signing,
# -mbranch-protection=standard). The objects are checked, not the linked
# files: the linker keeps the mark only when every input has it, and some of
# the C library's static pieces (atexit in libc_nonshared.a on Debian 12)
# have none, whatever our flags.
# Usage: control_flow_check.sh cet|bti OBJECT...
set -euo pipefail
kind=$1
shift
case $kind in
cet) note='x86 feature: IBT, SHSTK' ;;
bti) note='AArch64 feature: BTI, PAC' ;;
*) echo "control_flow_check.sh: unknown control-flow protection $kind"; exit 2 ;;
esac
[ $# -gt 0 ] || { echo "FAIL: no object files"; exit 1; }
failed=0
for obj in "$@"; do
    if ! readelf -nW "$obj" | grep -qF "$note"; then
        echo "FAIL: $obj: no control-flow protection ($note)"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "$# object files, all with $note"
exit $failed
