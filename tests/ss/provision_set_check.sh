#!/usr/bin/env bash
# Configures the project with damaged copies of the development set and
# checks that each is refused with a message naming the fault, and that an
# intact copy is accepted.
#   provision_set_check.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
src=$1
mkdir -p "$2"
scratch=$(mktemp -d "$2/provision-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
total=0

# check NAME EXPECTED_REGEX MUTATION...  (EXPECTED_REGEX "" means: accepted)
check() {
  local name=$1 expect=$2; shift 2
  local set=$scratch/$name
  total=$((total+1))
  cp -r "$src/provision/dev" "$set"
  (cd "$set" && eval "$@")
  local out
  out=$(cmake -S "$src" -B "$scratch/build-$name" -G Ninja -DQOR_PROVISION_DIR="$set" \
        -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF 2>&1)
  local rc=$?
  out=$(tr -s ' \n' '  ' <<<"$out")  # CMake wraps long messages
  if [ -z "$expect" ]; then
    if [ $rc -ne 0 ]; then echo "FAIL $name: refused: $out"; failures=$((failures+1)); fi
  elif [ $rc -eq 0 ] || ! grep -Eq "$expect" <<<"$out"; then
    echo "FAIL $name: rc=$rc, expected /$expect/ in: $out"; failures=$((failures+1))
  else
    echo "ok   $name"
  fi
}

check intact "" true
check missing_seed "file cmac_seed.bin is missing \(expected 16 bytes\)" rm cmac_seed.bin
check short_matrix "byte_pmatrix.bin has 95 bytes, expected exactly 96" truncate -s 95 byte_pmatrix.bin
check long_table "wb_table.bin has 164433 bytes, expected exactly 164432" truncate -s 164433 wb_table.bin
check empty_base_seed "base_seed.bin has 0 bytes, expected exactly 16" truncate -s 0 base_seed.bin
check lowercase_id "device_id.txt must be 46 characters" "printf 'chip_aaaaaaaaaaFLASH_BBBBBBBBBBBOARD_CCCCCCCCC' > device_id.txt"
check id_with_newline "device_id.txt must be 46 characters" "printf 'CHIP_AAAAAAAAAAFLASH_BBBBBBBBBBBOARD_CCCCCCCC\n' > device_id.txt"
total=$((total+1))
out=$(cmake -S "$src" -B "$scratch/build-nodir" -G Ninja -DQOR_PROVISION_DIR="$scratch/no-such-set" \
      -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF 2>&1)
if [ $? -eq 0 ] || ! grep -q "is not a directory" <<<"$out"; then
  echo "FAIL no_such_dir: $out"; failures=$((failures+1))
else
  echo "ok   no_such_dir"
fi

echo "$((total - failures)) passed, $failures failed"
[ $failures -eq 0 ]
