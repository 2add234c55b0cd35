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
    # Names with several entries, a zero-size alias and an absolute symbol.
    $cc -no-pie -fno-pic -o entries$bits "$src/entries_a.c" "$src/entries_b.c" "$src/entries.s"
    # Programs the editing tests change and run.
    $cc -static -no-pie -o static_peek$bits "$src/peek.c"
done

# A .bss that ends at 0x1000, linked by script.
as --64 -o bss_end64.o "$src/bss_end.s"
ld -m elf_x86_64 --no-warn-rwx-segments -T "$src/bss_end.ld" -o bss_end64 bss_end64.o
as --32 -o bss_end32.o "$src/bss_end.s"
ld -m elf_i386 --no-warn-rwx-segments -T "$src/bss_end.ld" -o bss_end32 bss_end32.o
rm -f bss_end64.o bss_end32.o

# A name stored as the tail of many others.
as --64 -o many_tails64.o "$src/many_tails.s"
ld -m elf_x86_64 -o many_tails64 many_tails64.o
as --32 -o many_tails32.o "$src/many_tails.s"
ld -m elf_i386 -o many_tails32 many_tails32.o
rm -f many_tails64.o many_tails32.o

# The boot test kernels, with a distribution kernel's layout traits (see
# boot_kernel.ld); --emit-relocs keeps the relocation sections, as the
# kernel build does.
as --64 -g -I "$src" --defsym ENTRY_BYTES=8 -o boot_kernel64.o "$src/boot_kernel.s"
ld -m elf_x86_64 -q --no-warn-rwx-segments --defsym VBASE=0xffffffff80000000 \
    -T "$src/boot_kernel.ld" -o boot_kernel64 boot_kernel64.o
as --32 -g -I "$src" --defsym ENTRY_BYTES=4 -o boot_kernel32.o "$src/boot_kernel.s"
ld -m elf_i386 -q --no-warn-rwx-segments --defsym VBASE=0xc0000000 \
    -T "$src/boot_kernel.ld" -o boot_kernel32 boot_kernel32.o
rm -f boot_kernel64.o boot_kernel32.o

# The ARM boot test kernels (see arm_kernel.ld), made by the cross
# binutils: arm_kernel32 for 32-bit ARM, arm_kernel64 for AArch64.
arm-linux-gnueabihf-as -g -I "$src" -o arm_kernel32.o "$src/arm_kernel.s"
arm-linux-gnueabihf-ld -T "$src/arm_kernel.ld" -o arm_kernel32 arm_kernel32.o
aarch64-linux-gnu-as -g -I "$src" -o arm_kernel64.o "$src/aarch64_kernel.s"
aarch64-linux-gnu-ld -T "$src/arm_kernel.ld" -o arm_kernel64 arm_kernel64.o
rm -f arm_kernel32.o arm_kernel64.o

# 32-bit ARM: Thumb functions and mapping symbols (an object file: no ARM
# linker is needed to read its symbols).
clang --target=armv7a-linux-gnueabihf -c -o thumb_arm.o "$src/thumb.s"
