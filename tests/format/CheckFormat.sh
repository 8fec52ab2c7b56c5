#!/usr/bin/env bash
# Fails on any C or C++ source that clang-format, with the project's own
# .clang-format, would change. Skipped (status 77) where clang-format is
# missing: scripts/deps.sh installs it.
#
# The style is clang-format 14's (Debian 12's), the version .clang-format was
# tuned for. Later versions format a few constructs of this code otherwise
# (19, Debian 13's: `struct stat st{}` without the space, `Class::* member`,
# the indent of a requires clause, where a lambda that ends a call breaks),
# and a .clang-format key that would pin them is one 14 refuses to read. So
# the check runs with 14: clang-format-14, $TOLVANE_CLANG_FORMAT, or a
# clang-format that is 14; with only another version it says so and skips.
set -euo pipefail
root=$1
cd "$root"
major() { "$1" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p' | head -n 1; }
tool=""
for candidate in ${TOLVANE_CLANG_FORMAT:-} clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 && [ "$(major "$candidate")" = 14 ]; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  if command -v clang-format >/dev/null 2>&1; then
    echo "clang-format $(major clang-format) formats some constructs otherwise than 14, which .clang-format is" \
      "tuned for: format not checked here (set TOLVANE_CLANG_FORMAT to a clang-format 14)"
  else
    echo "clang-format is not installed (scripts/deps.sh installs it): format not checked"
  fi
  exit 77
fi
if [ -e .git ] && command -v git >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
if ! out=$("$tool" --dry-run --Werror "${files[@]}" 2>&1); then
  printf '%s\n' "$out" | grep 'error:' | head -40
  echo "$(printf '%s\n' "$out" | grep -c 'error:') places are not formatted: run clang-format -i (14) on the files above"
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says (clang-format 14)"
