#!/usr/bin/env bash
# What `cmake --install` puts in place: each component installed alone into
# a prefix of its own holds exactly its files, nothing is left without a
# component, the library's links and the programs' modes are right and no
# installed file keeps a build-tree run path. With "consume", the example
# application is then built against a complete install, moved to another
# folder first, with pkg-config and with the CMake package. In a cross build
# (QOR_SYSROOT names the target's root, which must be writable: a layer of
# its own, see scripts/cross-test) that folder lies inside the root, where
# the target's pkg-config and compiler find it as they would on a device.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR LIBDIR consume|files-only
set -euo pipefail
build=$1
src=$2
libdir=$3
mode=$4
work=$(mktemp -d "${QOR_SYSROOT:-}/tmp/qor-install-XXXXXX") ||
    { echo "FAIL: no work folder in ${QOR_SYSROOT:-/}tmp"; exit 1; }
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

expected_runtime="$libdir/libkovra-client.so.1
$libdir/libkovra-client.so.1.0.0"
expected_dev="include/kovra-platform/bundle.h
include/kovra-platform/dlog.h
include/kovra.h
$libdir/cmake/kovra-client/kovra-clientConfig.cmake
$libdir/cmake/kovra-client/kovra-clientConfigVersion.cmake
$libdir/libkovra-bundle.a
$libdir/libkovra-client.so
$libdir/libkovra-dlog.a
$libdir/pkgconfig/kovra-bundle.pc
$libdir/pkgconfig/kovra-client.pc
$libdir/pkgconfig/kovra-dlog.pc
share/doc/libkovra-client-dev/examples/README
share/doc/libkovra-client-dev/examples/kovra_example.c
share/doc/libkovra-client-dev/examples/standalone/CMakeLists.txt
share/doc/libkovra-client-dev/kovra.md
share/man/man3/kovra.3
share/man/man3/kovra_complete_action_execution.3
share/man/man3/kovra_complete_app_state_request.3
share/man/man3/kovra_deinitialize.3
share/man/man3/kovra_get_action_name.3
share/man/man3/kovra_initialize.3
share/man/man3/kovra_set_action_execution_cb.3
share/man/man3/kovra_set_app_state_request_cb.3
share/man/man3/kovra_unset_action_execution_cb.3
share/man/man3/kovra_unset_app_state_request_cb.3"
expected_tools="bin/QorTool
bin/qorutil
share/bash-completion/completions/QorTool
share/bash-completion/completions/qorutil
share/man/man1/QorTool.1
share/man/man1/qorutil.1"
expected_simulator="bin/kovra-service-sim
share/man/man1/kovra-service-sim.1"

listing() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }

for component in runtime dev tools simulator; do
    dest=$work/$component
    cmake --install "$build" --prefix "$dest" --component "$component" >/dev/null
    var=expected_$component
    want=$(LC_ALL=C sort <<<"${!var}")
    got=$(listing "$dest")
    if [ "$got" != "$want" ]; then
        fail "component $component holds other files:"
        diff <(echo "$want") <(echo "$got") || true
    else
        echo "component $component: $(wc -l <<<"$got") files as expected"
    fi
done

# Everything installed belongs to a component.
cmake --install "$build" --prefix "$work/unspecified" --component Unspecified >/dev/null
[ ! -e "$work/unspecified" ] || [ -z "$(listing "$work/unspecified")" ] ||
    fail "files without a component: $(listing "$work/unspecified" | tr '\n' ' ')"

all=$work/all
cmake --install "$build" --prefix "$all" >/dev/null
want=$(LC_ALL=C sort <<<"$expected_runtime
$expected_dev
$expected_tools
$expected_simulator")
[ "$(listing "$all")" = "$want" ] || fail "a full install differs from its components"

[ "$(readlink "$all/$libdir/libkovra-client.so")" = libkovra-client.so.1 ] || fail "libkovra-client.so link"
[ "$(readlink "$all/$libdir/libkovra-client.so.1")" = libkovra-client.so.1.0.0 ] || fail "libkovra-client.so.1 link"
for program in QorTool qorutil kovra-service-sim; do
    [ -x "$all/bin/$program" ] || fail "bin/$program is not executable"
done
for elf in "$all/bin/QorTool" "$all/bin/qorutil" "$all/bin/kovra-service-sim" \
    "$all/$libdir/libkovra-client.so.1.0.0"; do
    if readelf -dW "$elf" | grep -qE 'R(UN)?PATH'; then fail "$elf keeps a run path"; fi
done
# The platform headers sit in a folder of their own.
[ ! -e "$all/include/bundle.h" ] && [ ! -e "$all/include/dlog.h" ] || fail "a generic header at the top"

if [ "$mode" = consume ]; then
    mv "$all" "$work/moved"
    "$src/tests/build/consume_installed.sh" "$src" "$work/consume" "$work/moved" || failed=1
fi
exit $failed
