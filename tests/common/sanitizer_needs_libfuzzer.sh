#!/usr/bin/env bash
# A sanitizer build that cannot build the fuzz targets must not configure:
# gcc has no libFuzzer, so QOR_SANITIZE=ON with gcc is a configure error
# naming the cause.
#   sanitizer_needs_libfuzzer.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
src=$1
work=$2/sanitizer-without-libfuzzer
rm -rf "$work"
mkdir -p "$work"
out=$(cmake -S "$src" -B "$work" -G Ninja -DQOR_SANITIZE=ON -DCMAKE_C_COMPILER=gcc \
      -DCMAKE_CXX_COMPILER=g++ -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF 2>&1)
status=$?
rm -rf "$work"
if [ $status -eq 0 ]; then
    echo "configured a sanitizer build without libFuzzer" >&2
    exit 1
fi
if ! grep -q "libFuzzer" <<<"$out"; then
    echo "failed, but not for want of libFuzzer:" >&2
    echo "$out" >&2
    exit 1
fi
echo "refused as it should be"
