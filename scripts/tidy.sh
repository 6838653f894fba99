#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the library and the command-line tool with the compile
# commands of a configured build; exits non-zero on any finding.
#   QZDL_TIDY_SCOPE  all      every source under src/ and tools/ (the default with CI=true)
#                    changed  the sources changed since the merge base with QZDL_TIDY_BASE (committed,
#                             uncommitted and untracked alike), and those that include a changed header
#                             (the default otherwise)
#   QZDL_TIDY_BASE   the base of "changed" (default HEAD~1: on a clean checkout, the last commit)
#   BUILD_DIR        the build whose compile_commands.json is used (default build/release)
#   JOBS             how many clang-tidy processes run at once (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-$(nproc)}
if [ "${CI:-}" = "true" ]; then default_scope=all; else default_scope=changed; fi
SCOPE=${QZDL_TIDY_SCOPE:-$default_scope}
BASE=${QZDL_TIDY_BASE:-HEAD~1}
DIRS=(src tools)

database="$BUILD_DIR/compile_commands.json"
if [ ! -f "$database" ]; then
  echo "clang-tidy: $database is missing; configure $BUILD_DIR first" >&2
  exit 1
fi

case "$SCOPE" in
  all)
    mapfile -t sources < <(git ls-files -- "${DIRS[@]}" | grep -E '\.cpp$' || true)
    ;;
  changed)
    if ! merge_base=$(git merge-base "$BASE" HEAD 2>/dev/null); then
      echo "clang-tidy: no merge base of $BASE and HEAD" >&2
      exit 1
    fi
    mapfile -t changed < <({
      git diff --name-only --diff-filter=d "$merge_base" -- "${DIRS[@]}" include
      git ls-files --others --exclude-standard -- "${DIRS[@]}" include
    } | sort -u)
    sources=()
    for file in "${changed[@]}"; do
      case "$file" in
        *.cpp) sources+=("$file") ;;
        *.h)
          # A header is read through the sources that include it by its path under src/ (or by name,
          # for the public header).
          name=${file#src/}
          name=${name#include/}
          mapfile -t -O "${#sources[@]}" sources < <(git grep -lF "#include \"$name\"" -- "${DIRS[@]}" |
            grep -E '\.cpp$' || true)
          ;;
      esac
    done
    mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sed '/^$/d' | sort -u)
    ;;
  *)
    echo "clang-tidy: QZDL_TIDY_SCOPE must be 'all' or 'changed', not '$SCOPE'" >&2
    exit 1
    ;;
esac

if [ ${#sources[@]} -eq 0 ]; then
  echo "clang-tidy: no source to check ($SCOPE)"
  exit 0
fi

# A source the build does not compile would be read without its flags: it must be listed in its
# CMakeLists.txt first.
unlisted=()
for file in "${sources[@]}"; do
  grep -qF "\"file\": \"$PWD/$file\"" "$database" || unlisted+=("$file")
done
if [ ${#unlisted[@]} -ne 0 ]; then
  echo "clang-tidy: not in $database (list them in their CMakeLists.txt):" >&2
  printf '  %s\n' "${unlisted[@]}" >&2
  exit 1
fi

echo "clang-tidy ($SCOPE): ${#sources[@]} source(s)"
# The per-file "N warnings generated." lines count what the header filter hides; only findings remain.
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$JOBS" -n 1 clang-tidy -p "$BUILD_DIR" --quiet 2>&1 |
  sed -E '/^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/d' || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found problems (see above)" >&2
  exit 1
fi
