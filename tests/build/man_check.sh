#!/usr/bin/env bash
# The manual pages: man(1) renders each without a warning, and each names
# everything its program's own help names: QorTool's sub-commands and
# option letters, qorutil's commands (a section each) and their options,
# the simulator's options.
# Usage: man_check.sh MAN_DIR QORTOOL QORUTIL SIM
set -euo pipefail
dir=$1
qortool=$2
qorutil=$3
sim=$4
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for page in QorTool.1 qorutil.1 kovra-service-sim.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$dir/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
        grep -q "^\.SH \"\?$section" "$dir/$page" || fail "$page has no $section section"
    done
done

# The page as text, with man's hyphens made plain.
text() { LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$dir/$1" 2>/dev/null | sed 's/‐/-/g'; }
mentions() { grep -qF -- "$2" <<<"$1"; }

qortool_page=$(text QorTool.1)
usage=$("$qortool" | sed 's/^\[QOR-TOOL\] //')
for word in $(grep -oE '^[[:space:]]+[a-zA-Z]+,' <<<"$usage" | tr -d ' \t,'); do
    mentions "$qortool_page" "$word" || fail "QorTool.1 does not name $word"
done
for option in $(grep -oE '^[[:space:]]+-[a-z],' <<<"$usage" | tr -d ' \t,') -i; do
    mentions "$qortool_page" "$option " || fail "QorTool.1 does not name $option"
done

qorutil_page=$(text qorutil.1)
commands=$("$qorutil" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "qorutil --help lists no command"
for command in $commands; do
    grep -qE "^\.SS \"?${command//-/\\\\-}( |\"|$)" "$dir/qorutil.1" ||
        fail "qorutil.1 has no section for the command $command"
    for option in $("$qorutil" "$command" --help | grep -oE -- '(^|[[ ])--?[a-z][a-z-]*' | tr -d ' [' | sort -u); do
        mentions "$qorutil_page" "$option" || fail "qorutil.1 does not name $command's $option"
    done
done

sim_page=$(text kovra-service-sim.1)
for option in $("$sim" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    mentions "$sim_page" "$option" || fail "kovra-service-sim.1 does not name $option"
done

[ "$failed" -eq 0 ] && echo "manual pages render cleanly and name every command and option"
exit $failed
