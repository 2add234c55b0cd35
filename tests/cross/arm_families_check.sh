#!/usr/bin/env bash
# For each ARM family (armv7-a: 32-bit ELF; aarch64: 64-bit ELF), builds
# examples/policy/sample_kernel.c as a freestanding image at fixed
# addresses, signs a policy for it with QorTool policyGen and checks it
# with qorutil verify --image; the addresses of the signed entries must be
# those readelf gives for the same image.
# Usage: arm_families_check.sh QORTOOL QORUTIL SOURCE_DIR
set -euo pipefail
tool=$1
qorutil=$2
src=$3
work=$(mktemp -d /tmp/qor-arm-families-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$work"

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem
openssl req -new -x509 -key key.pem -subj "/CN=arm families" -days 2 \
  -addext basicConstraints=critical,CA:FALSE -out cert.pem 2>/dev/null
"$tool" ssGen -o ss_policy.dat | tail -1 | grep -qF "SecureStorage create success" || fail "ssGen"
"$qorutil" import-key -p ss_policy.dat --key key.pem --cert cert.pem >/dev/null || fail "import-key"
# Kernel entries only: the sample's File and LKM entries have no address.
grep -v '"etc_passwd"\|"lkm"' "$src/examples/policy/policy.conf" | sed 's/"commit_creds": \(.*\) },$/"commit_creds": \1 }/' \
    >policy.conf

for family in "armv7a-linux-gnueabihf:ELF32:ARM" "aarch64-linux-gnu:ELF64:AArch64"; do
    IFS=: read -r target class machine <<<"$family"
    image=vmlinux-${target%%-*}
    clang --target="$target" -O1 -ffreestanding -nostdlib -static -fno-pic -fuse-ld=lld \
        -Wl,-e,start_kernel -o "$image" "$src/examples/policy/sample_kernel.c" || fail "$target image"
    header=$(readelf -hW "$image")
    grep -qE "Class:[[:space:]]+$class" <<<"$header" && grep -qE "Machine:[[:space:]]+$machine" <<<"$header" ||
        fail "$image is not $class $machine"

    out=$("$tool" policyGen -t kernel -p ss_policy.dat -c policy.conf -v "$image" -o "$image.policy")
    tail -1 <<<"$out" | grep -q "QorTool error" && { echo "$out"; fail "policyGen on $image"; }
    "$qorutil" verify --cert cert.pem --image "$image" "$image.policy" ||
        fail "verify --image on $image"

    # The signed addresses against readelf's: each symbol's value.
    shown=$("$qorutil" show --json "$image.policy") || fail "show $image.policy"
    for symbol in jiffies init_task start_kernel sys_call_table; do
        value=$(readelf -sW "$image" | awk -v s="$symbol" '$8 == s { print $2; exit }')
        [ -n "$value" ] || fail "readelf finds no $symbol in $image"
        python3 -c '
import json, sys
doc = json.load(sys.stdin)
want = int(sys.argv[2], 16)
for e in doc["entries"]:
    if e["name"] == sys.argv[1]:
        sys.exit(0 if int(e["start"], 16) == want else 1)
sys.exit(2)' "$symbol" "$value" <<<"$shown" || fail "$image: $symbol is not at readelf's 0x$value"
    done
    echo "$image ($class $machine): signed by policyGen, verified against the image, addresses as readelf says"
done
