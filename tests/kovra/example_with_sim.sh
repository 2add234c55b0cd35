#!/usr/bin/env bash
# Runs the example application against kovra-service-sim: two actions (one
# answered in chunks), the app state, an unknown action and an unknown
# application; two simulators with their own ids side by side, each served
# by the application that expects it, and a second one with a taken id.
# Usage: example_with_sim.sh EXAMPLE SIM
#
# Nothing here waits a fixed time for another process: each step waits for
# the line that says the process is ready (a loaded sanitizer build may take
# many seconds to start), and the deadlines are generous because they only
# run out when something is wrong. Waits for an answer that must not come
# are short: a late answer could only hide a fault, never fail the test.
set -euo pipefail
example=$1
sim=$2
work=$(mktemp -d /tmp/kovra-example-XXXXXX)
app_pid=
radio_pid=
holder_pid=
cleanup() {
    for pid in "$app_pid" "$radio_pid" "$holder_pid"; do
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
export MSGPORT_RUNTIME_DIR=$work/run ECORE_NO_SYSTEM_MODULES=1

fail() { echo "FAIL: $*"; exit 1; }

# Longest wait, in seconds, for a process to start or to answer.
deadline=60

# await PID FILE PATTERN WHAT: waits until FILE has a line matching PATTERN;
# fails at once when PID ends without writing it, or after the deadline.
await() {
    local pid=$1 file=$2 pattern=$3 what=$4 end=$((SECONDS + deadline))
    until grep -q -- "$pattern" "$file" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null; then
            grep -q -- "$pattern" "$file" 2>/dev/null && return 0
            fail "$what ended before it was ready: $(tail -5 "$file" "${file%.out}.err" 2>/dev/null)"
        fi
        [ "$SECONDS" -lt "$end" ] || fail "$what not ready after ${deadline}s"
        sleep 0.02
    done
}

MSGPORT_APP_ID=org.example.player "$example" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
await "$app_pid" "$work/app.out" "kovra-example ready" "the example"

# expect EXIT_CODE PATTERN SIM-ARGS...: runs the simulator and checks both.
expect() {
    local want=$1 pattern=$2 got=0
    shift 2
    "$sim" --app org.example.player --timeout "$deadline" "$@" >"$work/sim.out" 2>&1 || got=$?
    cat "$work/sim.out" | cut -c1-200
    [ "$got" -eq "$want" ] || fail "exit $got instead of $want for: $*"
    grep -qxF -- "$pattern" "$work/sim.out" || fail "no line '$pattern' for: $*"
}

expect 0 "result (16 bytes): volume set to 30" --action setVolume --params 30 --request-id 7
grep -q "requestId=7 last_chunk=\"true\"" "$work/sim.out" || fail "request id not echoed"
expect 0 'appContext: {"screen":"player","volume":30}' --app-state --request-id 0xffffffffffffffff
grep -q "requestId=18446744073709551615" "$work/sim.out" || fail "all-ones request id not echoed"
# 200 lines of at least 35 bytes: more than two chunks.
expect 0 "200. Song number 200 by Example Band" --action listSongs --params 200
[ "$(grep -c 'last_chunk="false"' "$work/sim.out")" -ge 2 ] || fail "long result not chunked"
expect 1 "failure: Action Execution callback not registered" --action SetVolume --params 1
expect 3 "kovra-service-sim: sending to org.example.nobody failed: -1001 (MESSAGE_PORT_ERROR_PORT_NOT_FOUND)" --app org.example.nobody --app-state
# A usage error names what is missing before the usage.
got=0
"$sim" --action greet >"$work/usage.out" 2>&1 || got=$?
[ "$got" -eq 3 ] || fail "exit $got instead of 3 without --app"
[ "$(head -1 "$work/usage.out")" = "kovra-service-sim: missing --app APP_ID: the application to ask" ] ||
    fail "without --app the first line is: $(head -1 "$work/usage.out")"
grep -q "^usage: kovra-service-sim --app APP_ID" "$work/usage.out" || fail "no usage without --app"
# Requests from another application are not answered.
expect 2 "no complete answer in time" --action setVolume --params 1 --as org.example.intruder --timeout 0.5

# A second application serves a simulator of another id while the first
# simulator waits for a long result; neither outcome depends on which of
# the two ends first.
KOVRA_SERVICE_APP_ID=org.example.sim-b MSGPORT_APP_ID=org.example.radio "$example" \
    >"$work/radio.out" 2>"$work/radio.err" &
radio_pid=$!
await "$radio_pid" "$work/radio.out" "kovra-example ready" "the radio"
"$sim" --app org.example.player --timeout "$deadline" --action listSongs --params 5000 \
    >"$work/a.out" 2>&1 &
sim_a=$!
await "$sim_a" "$work/a.out" "^sent" "the first simulator"
"$sim" --app org.example.radio --timeout "$deadline" --id org.example.sim-b --action setVolume \
    --params 9 >"$work/b.out" 2>&1 || fail "second simulator: $(cat "$work/b.out")"
grep -qxF "result (15 bytes): volume set to 9" "$work/b.out" || fail "second simulator not served"
wait "$sim_a" || fail "first simulator: $(tail -3 "$work/a.out")"
grep -q "^5000. Song number 5000 by Example Band" "$work/a.out" || fail "first simulator's result"

# A simulator whose id is taken says so, with the code's name. The id is
# held by a simulator that waits for an answer the radio never gives (it
# serves only its own service), so it stays until it is stopped.
"$sim" --app org.example.radio --timeout "$deadline" --app-state >"$work/holder.out" 2>&1 &
holder_pid=$!
await "$holder_pid" "$work/holder.out" "^sent" "the simulator holding the id"
got=0
"$sim" --app org.example.player --timeout 1 --app-state >"$work/d.out" 2>&1 || got=$?
[ "$got" -eq 3 ] || fail "a simulator with a taken id ran (exit $got)"
grep -qF "cannot register port KOVRA_APP_SDK_PORT_516 as kovra.assistant.service: -5 (MESSAGE_PORT_ERROR_IO_ERROR); is another simulator running with this id? (see --id)" "$work/d.out" ||
    fail "taken id not explained: $(cat "$work/d.out")"
kill -TERM "$holder_pid"
got=0
wait "$holder_pid" || got=$?
holder_pid=
[ "$got" -eq 2 ] || fail "the simulator holding the id: exit $got: $(cat "$work/holder.out")"
! grep -q "^\[reply from" "$work/holder.out" || fail "the radio answered another service"
# The radio serves only its own service: the default id gets no answer.
got=0
"$sim" --app org.example.radio --timeout 0.5 --app-state >"$work/c.out" 2>&1 || got=$?
[ "$got" -eq 2 ] || fail "the radio answered another service (exit $got)"
kill -TERM "$radio_pid"
wait "$radio_pid" || fail "radio ended with an error"
radio_pid=

# Programs of ours answer --version and --help.
"$sim" --version | grep -qE '^kovra-service-sim [0-9]+\.[0-9]+\.[0-9]+$' || fail "sim --version"
"$sim" --help | grep -q "ECORE_NO_SYSTEM_MODULES=1" || fail "sim --help names ECORE_NO_SYSTEM_MODULES"
"$example" --version | grep -qE '^kovra-example [0-9]+\.[0-9]+\.[0-9]+$' || fail "example --version"
"$example" --help | grep -q "ECORE_NO_SYSTEM_MODULES" || fail "example --help names ECORE_NO_SYSTEM_MODULES"
# Without an application id the example says which variable is missing.
got=0
env -u MSGPORT_APP_ID DLOG_LEVEL=error "$example" >"$work/noid.out" 2>"$work/noid.err" || got=$?
[ "$got" -eq 1 ] || fail "example without an id: exit $got"
grep -qE '^E/KOVRA-APPSDK\([0-9]+\): no application id: set MSGPORT_APP_ID$' "$work/noid.err" ||
    fail "no line naming MSGPORT_APP_ID: $(cat "$work/noid.err")"
grep -qxF "kovra_initialize failed: -2147483643 (KOVRA_ERROR_PORT_REGISTRATION_FAILED)" "$work/noid.err" ||
    fail "no code name: $(cat "$work/noid.err")"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { cat "$work/app.err" | tail -40; fail "example ended with status $status"; }
echo "example and simulator agree"
