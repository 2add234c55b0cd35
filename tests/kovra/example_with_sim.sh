#!/usr/bin/env bash
# Runs the example application against kovra-service-sim: two actions (one
# answered in chunks), the app state, an unknown action and an unknown
# application; two simulators with their own ids side by side, each served
# by the application that expects it, and a second one with a taken id.
# Usage: example_with_sim.sh EXAMPLE SIM
set -euo pipefail
example=$1
sim=$2
work=$(mktemp -d /tmp/kovra-example-XXXXXX)
app_pid=
radio_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
    [ -n "$radio_pid" ] && kill -KILL "$radio_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export MSGPORT_RUNTIME_DIR=$work/run ECORE_NO_SYSTEM_MODULES=1

fail() { echo "FAIL: $*"; exit 1; }

MSGPORT_APP_ID=org.example.player "$example" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 100); do
    grep -q "kovra-example ready" "$work/app.out" 2>/dev/null && break
    sleep 0.05
done
grep -q "kovra-example ready" "$work/app.out" || fail "example did not start"

# expect EXIT_CODE PATTERN SIM-ARGS...: runs the simulator and checks both.
expect() {
    local want=$1 pattern=$2 got=0
    shift 2
    "$sim" --app org.example.player --timeout 10 "$@" >"$work/sim.out" 2>&1 || got=$?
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
# Requests from another application are not answered.
expect 2 "no complete answer in time" --action setVolume --params 1 --as org.example.intruder --timeout 0.5

# A second application serves a simulator of another id; both simulators
# run at once (a long result keeps the first one busy).
KOVRA_SERVICE_APP_ID=org.example.sim-b MSGPORT_APP_ID=org.example.radio "$example" \
    >"$work/radio.out" 2>"$work/radio.err" &
radio_pid=$!
for _ in $(seq 100); do
    grep -q "kovra-example ready" "$work/radio.out" 2>/dev/null && break
    sleep 0.05
done
"$sim" --app org.example.player --timeout 10 --action listSongs --params 5000 >"$work/a.out" 2>&1 &
sim_a=$!
for _ in $(seq 100); do
    grep -q "^sent" "$work/a.out" 2>/dev/null && break
    sleep 0.02
done
"$sim" --app org.example.radio --timeout 10 --id org.example.sim-b --action setVolume --params 9 \
    >"$work/b.out" 2>&1 || fail "second simulator: $(cat "$work/b.out")"
grep -qxF "result (15 bytes): volume set to 9" "$work/b.out" || fail "second simulator not served"
# A simulator whose id is taken says so, with the code's name.
got=0
"$sim" --app org.example.player --timeout 1 --app-state >"$work/d.out" 2>&1 || got=$?
[ "$got" -eq 3 ] || fail "a simulator with a taken id ran (exit $got)"
grep -qF "cannot register port KOVRA_APP_SDK_PORT_516 as kovra.assistant.service: -5 (MESSAGE_PORT_ERROR_IO_ERROR); is another simulator running with this id? (see --id)" "$work/d.out" ||
    fail "taken id not explained: $(cat "$work/d.out")"
wait "$sim_a" || fail "first simulator: $(tail -3 "$work/a.out")"
grep -q "^5000. Song number 5000 by Example Band" "$work/a.out" || fail "first simulator's result"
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
