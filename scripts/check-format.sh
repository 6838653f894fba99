#!/usr/bin/env bash
# Checks that every C and C++ file we keep (src/, include/, tests/, bench/, tools/) is formatted as
# .clang-format says; exits non-zero and names the lines otherwise. `clang-format -i FILE` fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- src include tests bench tools |
  grep -E '\.(c|cc|cpp|h|hpp)$' | sort -u | while read -r file; do [ ! -f "$file" ] || echo "$file"; done)
echo "clang-format: ${#files[@]} files"
printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format --dry-run -Werror
