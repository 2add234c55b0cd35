#!/usr/bin/env bash
# Builds the example application against an installed libkovra-client the
# two ways an application developer would, with no flag of its own: with
# pkg-config alone and with the CMake package (find_package), from the
# example's installed source and with the build lines its installed README
# gives, then runs both against the installed simulator.
# Usage: [KOVRA_EXAMPLES_DIR=DIR] consume_installed.sh SOURCE_DIR WORK_DIR [PREFIX]
# With PREFIX (an installed tree anywhere) the tools search it; without, the
# system's own folders (an installed package). For a cross build, CC names
# the target's compiler, QOR_SYSROOT the target's root (PREFIX must lie
# inside it) and CMAKE_TOOLCHAIN_FILE the toolchain; the programs built then
# run under qemu-user.
set -euo pipefail
src=$1
work=$2
prefix=${3:-}
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

sim=kovra-service-sim
cc=${CC:-cc}
if [ -n "${QOR_SYSROOT:-}" ]; then
    triplet=$(find "$QOR_SYSROOT/usr/lib" -maxdepth 2 -name libc.so.6 -printf '%h\n' | head -1)
    export PKG_CONFIG_SYSROOT_DIR=$QOR_SYSROOT
    export PKG_CONFIG_LIBDIR=$triplet/pkgconfig:$QOR_SYSROOT/usr/share/pkgconfig
fi
# KOVRA_EXAMPLES_DIR names the installed example's folder where it is not
# in its place (a system whose dpkg leaves /usr/share/doc out).
examples=${KOVRA_EXAMPLES_DIR:-/usr/share/doc/libkovra-client-dev/examples}
if [ -n "$prefix" ]; then
    examples=${KOVRA_EXAMPLES_DIR:-$prefix/share/doc/libkovra-client-dev/examples}
    libdir=$(dirname "$(find "$prefix" -name kovra-client.pc | head -1)")/..
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    export CMAKE_PREFIX_PATH=$prefix
    export LD_LIBRARY_PATH=$libdir
    sim=$prefix/bin/kovra-service-sim
fi

# The installed example is the source tree's, and its README's build lines
# are the ones run here.
cmp -s "$examples/kovra_example.c" "$src/examples/kovra-example/kovra_example.c" ||
    fail "$examples/kovra_example.c is missing or not the tree's example"
readme_line() { grep -E "^    $1" "$examples/README" >/dev/null || fail "the example's README has no line '$1'"; }
readme_line 'cc -o kovra-example kovra_example.c \$\(pkg-config --cflags --libs kovra-client\)$'
readme_line 'cmake -S standalone -B build && cmake --build build$'
cp -r "$examples" "$work/example"

echo "--- pkg-config: $(pkg-config --cflags --libs kovra-client)"
# shellcheck disable=SC2046,SC2086
(cd "$work/example" && $cc -o kovra-example kovra_example.c $(pkg-config --cflags --libs kovra-client)) ||
    fail "pkg-config build"
mv "$work/example/kovra-example" "$work/app-pc"

echo "--- CMake package"
(cd "$work/example" && cmake -S standalone -B build && cmake --build build) >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "CMake build"; }

app_pid=
run=
cleanup() {
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
    [ -n "$run" ] && rm -rf "$run"
    true
}
trap cleanup EXIT
# The ports are sockets, whose paths have room for 107 bytes: a folder of
# their own in /tmp, whatever the depth of WORK_DIR.
run=$(mktemp -d /tmp/kovra-run-XXXXXX)
export MSGPORT_RUNTIME_DIR=$run ECORE_NO_SYSTEM_MODULES=1
for app in "$work/app-pc" "$work/example/build/kovra-example"; do
    MSGPORT_APP_ID=org.example.installed "$app" >"$work/app.out" 2>"$work/app.err" &
    app_pid=$!
    for _ in $(seq 100); do
        grep -q "kovra-example ready" "$work/app.out" 2>/dev/null && break
        sleep 0.05
    done
    grep -q "kovra-example ready" "$work/app.out" || { cat "$work/app.err"; fail "$app did not start"; }
    "$sim" --app org.example.installed --timeout 10 --action setVolume --params 42 >"$work/sim.out" ||
        { cat "$work/sim.out"; fail "$app: no answer"; }
    grep -qxF "result (16 bytes): volume set to 42" "$work/sim.out" || fail "$app: wrong answer"
    "$sim" --app org.example.installed --timeout 10 --app-state >"$work/sim.out" ||
        fail "$app: no app state"
    grep -qxF 'appContext: {"screen":"player","volume":42}' "$work/sim.out" || fail "$app: app state"
    kill -TERM "$app_pid"
    wait "$app_pid" || fail "$app ended with an error"
    app_pid=
    echo "$app: built and served the simulator"
done
