#!/bin/sh
# as_unprivileged.sh PROGRAM ARGS...: runs a test program as a user other
# than root (as itself when that is not root, else as nobody through
# setpriv), so that the user ids its tests compare are not all 0, as they
# are for root. Fails when the program fails or runs no test.
set -eu
if [ "$(id -u)" = 0 ]; then
    # Ecore wants a home and a runtime directory of the user's own.
    home=$(mktemp -d /tmp/kovra-unprivileged-XXXXXX)
    trap 'rm -rf "$home"' EXIT
    chown nobody:nogroup "$home"
    set -- env HOME="$home" XDG_RUNTIME_DIR="$home" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
fi
status=0
out=$("$@" 2>&1) || status=$?
printf '%s\n' "$out"
if [ "$status" != 0 ]; then
    exit "$status"
fi
if ! printf '%s\n' "$out" | grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.'; then
    echo "as_unprivileged.sh: no test ran" >&2
    exit 1
fi
