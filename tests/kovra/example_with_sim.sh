#!/usr/bin/env bash
# Runs the example application against kovra-service-sim: two actions (one
# answered in chunks), the app state, an unknown action and an unknown
# application. Usage: example_with_sim.sh EXAMPLE SIM
set -euo pipefail
example=$1
sim=$2
work=$(mktemp -d /tmp/kovra-example-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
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
expect 3 "kovra-service-sim: sending to org.example.nobody failed: -1001" --app org.example.nobody --app-state
# Requests from another application are not answered.
expect 2 "no complete answer in time" --action setVolume --params 1 --as org.example.intruder --timeout 0.5

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { cat "$work/app.err" | tail -40; fail "example ended with status $status"; }
echo "example and simulator agree"
