#!/usr/bin/env bash
# The Debian symbols file is what scripts/kovra-symbols makes from the
# version script and the built library: a new export, a renamed version node
# or a stale file fails here before it fails a package build.
# Usage: symbols_file_check.sh SOURCE_DIR LIBRARY
set -euo pipefail
src=$1
lib=$2
if diff -u "$src/debian/libkovra-client1.symbols" \
    <("$src/scripts/kovra-symbols" "$src/src/kovra-client.map" "$lib" 2.0.0); then
    echo "debian/libkovra-client1.symbols matches the version script and the library"
else
    echo "FAIL: regenerate with scripts/kovra-symbols src/kovra-client.map LIBRARY 2.0.0"
    exit 1
fi
