#!/usr/bin/env bash
# The shared library exports exactly the kovra_* functions and carries a
# versioned soname. Usage: check_exports.sh LIBRARY
set -euo pipefail
lib=$1
want="kovra_complete_action_execution
kovra_complete_app_state_request
kovra_deinitialize
kovra_get_action_name
kovra_initialize
kovra_set_action_execution_cb
kovra_set_app_state_request_cb
kovra_unset_action_execution_cb
kovra_unset_app_state_request_cb"
# Defined dynamic symbols other than the version node itself.
got=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
if [ "$got" != "$want" ]; then
    echo "exported symbols differ:"
    diff <(echo "$want") <(echo "$got") || true
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libkovra-client.so.1" ] || { echo "soname is '$soname'"; exit 1; }
echo "exports and soname as expected"
