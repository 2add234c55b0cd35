#!/usr/bin/env bash
# bash completion of QorTool and qorutil, in a bash with bash-completion
# loaded as an interactive shell has it: what each cursor position offers.
# Usage: completion_check.sh COMPLETION_DIR QORTOOL_DIR QORUTIL_DIR
set -euo pipefail
dir=$1
export PATH=$2:$3:$PATH
work=$(mktemp -d /tmp/qor-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/keys"
touch "$work/model.pem" "$work/policy.conf"
cp /bin/true "$work/image"

# complete_line LINE: the completions bash offers at the end of LINE.
complete_line() {
    (
        cd "$work"
        # shellcheck disable=SC1091
        source /usr/share/bash-completion/bash_completion
        # shellcheck disable=SC1090
        source "$dir/QorTool"
        # shellcheck disable=SC1090
        source "$dir/qorutil"
        COMP_LINE=$1
        COMP_POINT=${#COMP_LINE}
        read -r -a COMP_WORDS <<<"$COMP_LINE"
        [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        func=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
        "$func" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
    )
}

failed=0
expect() {
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if [ "$got" = "$want" ]; then
        echo "ok   '$line' -> $got"
    else
        echo "FAIL '$line' -> '$got', expected '$want'"
        failed=1
    fi
}

expect "QorTool " "policyGen propertyDel propertyIns propertyRead ssGen"
expect "QorTool prop" "propertyDel propertyIns propertyRead"
expect "QorTool policyGen -" "-c -o -p -t -v"
expect "QorTool propertyRead -" "-o -p -r"
expect "QorTool policyGen -t " "kernel"
expect "QorTool policyGen -c pol" "policy.conf"
expect "QorTool propertyIns -r " ""
expect "qorutil " "--help --version diff elf-add-section elf-patch help import-key list show sign verify"
expect "qorutil im" "import-key"
expect "qorutil import-key --" "--allow-expired --cert --help --json --key --passphrase-file --version"
expect "qorutil import-key --key mod" "model.pem"
expect "qorutil verify --extract " "keys"
expect "qorutil list -" "--help --json --version -p"
expect "qorutil verify pol" "policy.conf"
expect "qorutil help " "diff elf-add-section elf-patch import-key list show sign verify"
expect "qorutil help si" "sign"
expect "qorutil help sign " ""
expect "qorutil diff --js" "--json"
expect "qorutil show --ver" "--version"
expect "qorutil elf-patch -" "--help --json --section --version"
expect "qorutil elf-patch image 0x10 --section .tex" ".text"
expect "qorutil elf-patch --section .tex" ""
expect "qorutil sign --hel" "--help --helper-timeout"
expect "qorutil sign --helper-timeout " ""
exit $failed
