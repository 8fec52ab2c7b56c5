#!/usr/bin/env bash
# Fails on any C or C++ source that clang-format, with the project's own
# .clang-format, would change. Skipped (status 77) where clang-format is
# missing: scripts/deps.sh installs it.
set -euo pipefail
root=$1
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is not installed (scripts/deps.sh installs it): format not checked"
  exit 77
fi
if [ -d .git ] && command -v git >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
if ! out=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  printf '%s\n' "$out" | grep 'error:' | head -40
  echo "$(printf '%s\n' "$out" | grep -c 'error:') places are not formatted: run clang-format -i on the files above"
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
