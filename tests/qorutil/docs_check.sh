#!/usr/bin/env bash
# Commands the documentation shows, taken from the documents themselves and
# run as written, so that a reader who copies them gets what the text says:
#   signing-guide: every `sh` block of docs/signing.md in order, in a folder
#     holding a kernel image, the model key and certificate and the sample
#     configuration (what the README's first steps make);
#   readme-ci-job: the script steps of the README's CI job, run as a CI
#     runner does (each step in sh, the job failing at the first step that
#     fails), against a SoftHSM2 token: it passes when the new policy differs
#     from the released one (diff exit 1) and fails at the diff step when the
#     released policy is missing (diff exit 2).
# Usage: docs_check.sh MODE SOURCE_DIR QORUTIL_DIR
set -euo pipefail
mode=$1
src=$2
export PATH=$3:$PATH
work=$(mktemp -d /tmp/qor-docs-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
module=/usr/lib/softhsm/libsofthsm2.so

# What the README's steps 1 and 2 make, in the current folder.
make_inputs() {
    gcc -O1 -ffreestanding -nostdlib -static -no-pie -fno-pic -Wl,-e,start_kernel \
        -o vmlinux "$src/examples/policy/sample_kernel.c"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out model_key.pem 2>/dev/null
    openssl req -new -x509 -key model_key.pem -subj "/O=Example/CN=Model key" \
        -days 30 -out model_cert.pem
    cp "$src/examples/policy/policy.conf" policy.conf
}

# The `sh` blocks of a Markdown file, in order.
sh_blocks() {
    awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 } on' "$1"
}

# The steps of the README's CI job: each "    - " item of its script, with
# the continuation lines joined.
ci_steps() {
    awk '/^```yaml$/ { yaml = 1; next } /^```/ { yaml = 0 }
         yaml && /^  script:/ { script = 1; next }
         yaml && script && /^  [a-z]/ { script = 0 }
         yaml && script && /^    - / { if (step != "") print step; step = substr($0, 7); next }
         yaml && script && /^        / { sub(/^ +/, " "); step = step $0 }
         END { if (step != "") print step }' "$1"
}

# run_job DIR: runs the steps in DIR as a runner does; prints the number of
# steps that passed, and returns the status of the step that failed.
run_job() {
    local dir=$1 passed=0 step
    while IFS= read -r step; do
        (cd "$dir" && sh -c "$step") || {
            local status=$?
            echo "$passed"
            return "$status"
        }
        passed=$((passed + 1))
    done < <(ci_steps "$src/README.md")
    echo "$passed"
}

case $mode in
signing-guide)
    cd "$work"
    make_inputs
    script=$work/guide.sh
    sh_blocks "$src/docs/signing.md" > "$script"
    [ -s "$script" ] || fail "docs/signing.md shows no sh block"
    bash -euo pipefail "$script" > guide.log 2>&1 || { cat guide.log; fail "a command of docs/signing.md failed"; }
    [ -f policy.dat ] && [ -f policy-via-proxy.dat ] || fail "the guide signed no policy"
    mode_of=$(stat -c %a token.pin)
    [ "$mode_of" = 600 ] || fail "the guide's PIN file is mode $mode_of"
    ! grep -q "warning" guide.log || { cat guide.log; fail "the guide's commands gave a warning"; }
    ;;
readme-ci-job)
    steps=$(ci_steps "$src/README.md")
    [ "$(grep -c . <<<"$steps")" = 3 ] || fail "the README's CI job has not three steps: $steps"
    grep -q 'diff --json released/policy.dat policy.dat > changes.json || \[ \$? -eq 1 \]' \
        <<<"$steps" || fail "the diff step does not pass only exit 1: $steps"
    cd "$work"
    mkdir -m 700 tokens build released
    printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
        "$work" > softhsm2.conf
    export SOFTHSM2_CONF=$work/softhsm2.conf
    make_inputs
    mv vmlinux build/vmlinux
    softhsm2-util --init-token --free --label model-keys --so-pin 87654321 --pin 4321 > /dev/null
    softhsm2-util --import model_key.pem --token model-keys --label model --id 01 --pin 4321 > /dev/null
    openssl x509 -in model_cert.pem -outform DER -out model_cert.der
    pkcs11-tool --module "$module" --token-label model-keys --login --pin 4321 \
        --write-object model_cert.der --type cert --id 01 --label model > /dev/null
    (umask 077; printf '4321\n' > pin)
    export HSM_MODULE=$module HSM_PIN_FILE=$work/pin
    # The released policy of an earlier build: one entry fewer.
    python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); s=c["Content"]["Symbol"]; s.pop(sorted(k for k in s if s[k].get("KSymbolType")=="Symbol")[0]); json.dump(c,open(sys.argv[2],"w"))' \
        policy.conf released.conf
    qorutil sign --config released.conf --image build/vmlinux --out released/policy.dat \
        --key model_key.pem --cert model_cert.pem > /dev/null

    passed=$(run_job "$work") || fail "the job failed after $passed steps when the policies differ"
    [ "$passed" = 3 ] || fail "the job ran $passed steps, not 3"
    python3 - "$work" <<'EOF' || fail "the job's JSON files are not what the steps say"
import json, sys
d = sys.argv[1]
sign = json.load(open(d + "/sign.json"))
verify = json.load(open(d + "/verify.json"))
changes = json.load(open(d + "/changes.json"))
assert sign["ok"] is True, sign
assert verify["ok"] is True and verify["image"]["matches"] is True, verify
assert changes["ok"] is False and changes["status"] == 1, changes
assert changes["error"] == "the policies differ", changes
assert len(changes["added"]) == 1, changes
EOF

    rm released/policy.dat
    status=0
    passed=$(run_job "$work") || status=$?
    [ "$status" != 0 ] || fail "a missing released policy did not fail the job"
    [ "$passed" = 2 ] || fail "the job failed after $passed steps, not at the diff step"
    python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["ok"] is False and c["status"] == 2, c' \
        changes.json || fail "changes.json does not say that diff could not read a file"
    ;;
*)
    echo "docs_check.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac
exit $failed
