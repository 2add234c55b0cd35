#!/bin/sh
# Builds the ELF test fixtures with the GNU toolchain:
#   make_fixtures.sh <source dir> <output dir>
# Every file is made from source here, so the tests compare our answers with
# readelf/nm output of real linker output.
set -eu
src=$1
out=$2
mkdir -p "$out"
cd "$out"

for bits in 64 32; do
    cc="gcc -m$bits -O1 -fno-inline -g0"
    $cc -o exe$bits "$src/kernel_like.c"
    $cc -no-pie -fno-pic -o static_addr$bits "$src/kernel_like.c"
    $cc -shared -fPIC -o lib$bits.so "$src/shared_lib.c"
    $cc -c -o obj$bits.o "$src/kernel_like.c"
    $cc -c -o twice$bits.o "$src/twice.s"
    strip -o lib$bits-stripped.so lib$bits.so
    strip -o exe$bits-stripped exe$bits
done
