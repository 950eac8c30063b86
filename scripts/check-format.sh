#!/usr/bin/env bash
# Fails when any tracked C++ file differs from what clang-format makes of it (style in
# .clang-format). Lists the files; `scripts/check-format.sh --fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# Another major version formats some constructs differently, so CI and developers use one.
formatter=clang-format-14
command -v "$formatter" >/dev/null || formatter=clang-format
if ! command -v "$formatter" >/dev/null; then
    echo "check-format.sh: clang-format is not installed (scripts/install-deps.sh installs it)." >&2
    exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
    "$formatter" -i "${files[@]}"
    exit 0
fi

# One run over every file; its diagnostics start with the file's name.
if report=$("$formatter" --dry-run -Werror "${files[@]}" 2>&1); then
    echo "check-format.sh: ${#files[@]} files formatted as .clang-format says."
    exit 0
fi
mapfile -t unformatted < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' <<<"$report" | sort -u)
if ((${#unformatted[@]})); then
    echo "check-format.sh: these files are not formatted as .clang-format says:" >&2
    printf '    %s\n' "${unformatted[@]}" >&2
    echo "Run scripts/check-format.sh --fix (or clang-format -i FILE) and commit the result." >&2
    exit 1
fi
# clang-format itself failed (a file it cannot read, a bad .clang-format).
echo "$report" >&2
exit 1
