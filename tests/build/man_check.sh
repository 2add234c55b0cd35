#!/usr/bin/env bash
# The manual pages: man(1) renders each without a warning, and each names
# everything its program's own help names: QorTool's sub-commands and
# option letters, qorutil's commands (a section each) and their options,
# the simulator's options; kovra(3) describes every function the client
# library exports, and each of them has a page name linked to it.
# Usage: man_check.sh MAN_DIR QORTOOL QORUTIL SIM KOVRA_LIBRARY
set -euo pipefail
dir=$1
qortool=$2
qorutil=$3
sim=$4
library=$5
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

# kovra(3) and its links, rendered from the manual's root as man does, so
# that the links' ".so man3/kovra.3" resolve.
render3() { (cd "$dir" && LC_ALL=C.UTF-8 MANWIDTH=${2:-80} man --warnings -E UTF-8 -l "man3/$1.3"); }
warnings=$(render3 kovra 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "kovra.3: $warnings"
for section in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" ENVIRONMENT LOGGING EXAMPLES; do
    grep -q "^\.SH \"\?$section" "$dir/man3/kovra.3" || fail "kovra.3 has no $section section"
done
kovra_page=$(render3 kovra 200 2>/dev/null | sed 's/‐/-/g')
exported=$(nm -D --defined-only "$library" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }' | sort)
[ "$(wc -l <<<"$exported")" -eq 9 ] || fail "the library exports $(wc -l <<<"$exported") functions, not 9"
name_section=$(sed -n '/^NAME/,/^[A-Z]/p' <<<"$kovra_page")
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$kovra_page")
for fn in $exported; do
    mentions "$name_section" "$fn" || fail "kovra.3 does not name $fn in NAME"
    mentions "$synopsis" "$fn(" || fail "kovra.3 has no synopsis of $fn"
    [ "$(cat "$dir/man3/$fn.3" 2>/dev/null)" = ".so man3/kovra.3" ] || fail "no page $fn.3 linked to kovra.3"
    [ "$(render3 "$fn" 2>&1 | head -1)" = "$(render3 kovra 2>&1 | head -1)" ] || fail "$fn.3 does not show kovra.3"
done
for page in "$dir"/man3/*.3; do
    name=$(basename "$page" .3)
    [ "$name" = kovra ] || grep -qxF "$name" <<<"$exported" || fail "man3/$name.3 names no exported function"
done
# Why the request's version line shows in the default log, and how to hide it.
logging=$(sed -n '/^LOGGING/,/^EXAMPLES/p' <<<"$kovra_page")
mentions "$logging" "Version alpha 3.1" || fail "kovra.3 does not explain the line Version alpha 3.1"
mentions "$logging" "DLOG_LEVEL=fatal" || fail "kovra.3 does not say how DLOG_LEVEL hides it"

[ "$failed" -eq 0 ] && echo "manual pages render cleanly and name every command and option"
exit $failed
