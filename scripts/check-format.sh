#!/usr/bin/env bash
# Checks that the C++ sources of src/, tools/ and tests/ are as the committed
# .clang-format writes them (the public header keeps its own layout and is
# not among them). Usage: check-format.sh [CLANG_FORMAT]; exit status 0 when
# every file is formatted, 1 with clang-format's findings otherwise.
set -eu
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CLANG_FORMAT=${1:-clang-format-14}
cd "$ROOT"
find src tools tests -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 "$CLANG_FORMAT" --dry-run -Werror
