#!/usr/bin/env bash
# Makes fresh sets with scripts/provision-new-set and checks their files, that
# two sets differ, that a non-empty directory is refused, and that the build
# accepts a new set.
#   provision_new_set_check.sh SOURCE_DIR GENERATOR SCRATCH_DIR
set -uo pipefail
src=$1 gen=$2
mkdir -p "$3"
scratch=$(mktemp -d "$3/newset-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
ok()   { echo "ok   $1"; passed=$((passed+1)); }
fail() { echo "FAIL $1"; failed=$((failed+1)); }

size_is() { [ "$(wc -c < "$1")" -eq "$2" ]; }
mode_of() { stat -c %a "$1"; }

# A permissive caller: the set must still be private. Set b goes into an
# existing empty folder that others may enter.
umask 022
mkdir -m 0755 "$scratch/b"

"$src/scripts/provision-new-set" "$scratch/a" --generator "$gen" --dev > "$scratch/a.out" 2>&1 \
  && "$src/scripts/provision-new-set" "$scratch/b" --generator "$gen" > "$scratch/b.out" 2>&1 \
  && ok "two sets made" || fail "two sets made: $(cat "$scratch"/*.out)"

if size_is "$scratch/a/wb_table.bin" 164432 && size_is "$scratch/a/byte_pmatrix.bin" 96 &&
   size_is "$scratch/a/cmac_seed.bin" 16 && size_is "$scratch/a/base_seed.bin" 16 &&
   size_is "$scratch/a/device_id.txt" 46; then ok "file sizes"; else fail "file sizes"; fi

modes_ok=1
for set in a b; do
  [ "$(mode_of "$scratch/$set")" = 700 ] || modes_ok=0
  for f in "$scratch/$set"/*; do [ "$(mode_of "$f")" = 600 ] || modes_ok=0; done
done
if [ $modes_ok -eq 1 ]; then ok "sets are 0700 folders of 0600 files"
else fail "sets are 0700 folders of 0600 files: $(stat -c '%a %n' "$scratch"/a "$scratch"/a/* "$scratch"/b "$scratch"/b/*)"; fi

if LC_ALL=C grep -Eq '^CHIP_[A-Z0-9]{10}FLASH_[A-Z0-9]{10}BOARD_[A-Z0-9]{9}$' "$scratch/a/device_id.txt"
then ok "device identifier"; else fail "device identifier"; fi

if [ -f "$scratch/a/DEVELOPMENT_ONLY" ] && [ ! -e "$scratch/b/DEVELOPMENT_ONLY" ]
then ok "development label only with --dev"; else fail "development label only with --dev"; fi

same=0
for f in wb_table.bin byte_pmatrix.bin cmac_seed.bin base_seed.bin device_id.txt; do
  cmp -s "$scratch/a/$f" "$scratch/b/$f" && same=1
done
[ $same -eq 0 ] && ok "sets differ" || fail "sets differ"

# Nothing secret on the console: the script prints one line naming the set.
if [ "$(wc -l < "$scratch/a.out")" -eq 1 ] && grep -q "provisioned set written to" "$scratch/a.out"
then ok "quiet"; else fail "quiet: $(cat "$scratch/a.out")"; fi

before=$(md5sum "$scratch/a/wb_table.bin")
if "$src/scripts/provision-new-set" "$scratch/a" --generator "$gen" > /dev/null 2>&1; then
  fail "non-empty directory refused"
elif [ "$before" = "$(md5sum "$scratch/a/wb_table.bin")" ]; then ok "non-empty directory refused"
else fail "non-empty directory refused (set changed)"; fi

if cmake -S "$src" -B "$scratch/build" -G Ninja -DQOR_PROVISION_DIR="$scratch/b" \
     -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF > "$scratch/cmake.out" 2>&1 &&
   grep -q "Provisioned set: $scratch/b\$" "$scratch/cmake.out"
then ok "build accepts the new set"; else fail "build accepts the new set: $(cat "$scratch/cmake.out")"; fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
