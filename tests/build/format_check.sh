#!/usr/bin/env bash
# Every C and C++ file of the tree is laid out as the tree's .clang-format
# says (clang-format --dry-run -Werror): a file that drifts is named, with
# the first lines clang-format would change. Build folders inside the
# source tree are left out. Fix a drift with `clang-format -i FILE`.
# Usage: format_check.sh SOURCE_DIR
set -euo pipefail
src=$1
command -v clang-format >/dev/null || { echo "FAIL: clang-format is not installed (scripts/install-deps)"; exit 1; }
[ -f "$src/.clang-format" ] || { echo "FAIL: $src has no .clang-format"; exit 1; }
failed=0
checked=0
while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    if ! out=$(clang-format --style=file --dry-run -Werror "$file" 2>&1); then
        echo "FAIL: ${file#"$src"/} drifts from .clang-format:"
        head -n 6 <<<"$out"
        failed=1
    fi
done < <(find "$src" \( -path "$src/build*" -o -path "$src/obj-*" -o -path "$src/.git" \) -prune -o \
    -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0)
[ "$checked" -gt 100 ] || { echo "FAIL: only $checked files found under $src"; failed=1; }
echo "format_check: $checked files checked"
exit $failed
