#!/usr/bin/env bash
# Both man pages as installed: man formats them without a warning; they
# have NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS and SEE ALSO in
# that order; each exit status of the command's --help starts a line of
# its own; and SEE ALSO names only pages and documents the install has.
#   tests/man_pages.sh BUILD_DIR
set -euo pipefail
build=$1
command -v man >/dev/null || { echo "man is not installed (Debian: man-db)"; exit 77; }
[[ -f $build/queltrocm.1 ]] || { echo "no man pages were built (help2man is not installed)"; exit 77; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
failures=0
for page in queltrocm queltrocm-simhost; do
  file=$stage/share/man/man1/$page.1
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null || true)
  # Wide, so that no path is broken at a hyphen.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=400 man -l "$file" 2>/dev/null | col -b)
  sections=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' ',' || true)
  order=$(grep -o -E 'NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|SEE ALSO' <<<"$sections" | tr '\n' ',' || true)
  # The statuses of --help, each "  N  ..." line of its Exit status block.
  if [[ $page == queltrocm ]]; then
    help=$(JAVA=${JAVA:-java} "$stage/bin/queltrocm" --help)
  else
    help=$("$stage/bin/queltrocm-simhost" --help)
  fi
  statuses=$(awk '/^Exit status:/ { inside = 1; next } inside && /^  [0-9N]+ +[^ ]/ { print $1 }
    inside && /^[^ ]/ { exit }' <<<"$help")
  listed=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$text" | awk '/^       [0-9N]+ +[^ ]/ { print $1 }')
  see=$(sed -n '/^SEE ALSO$/,/^[^ ]/p' <<<"$text" | sed '1d;$d' | tr '\n' ' ')
  missing=()
  for ref in $(grep -o -E '[a-z][a-z.-]*\([0-9]\)' <<<"$see"); do
    name=${ref%(*} section=${ref#*(}
    section=${section%)}
    [[ -f $stage/share/man/man$section/$name.$section ]] || missing+=("$ref")
  done
  for doc in $(grep -o -E '(README\.md|docs/[a-z./-]*)' <<<"$see" | sed 's/[.,;]$//'); do
    [[ -e $stage/share/doc/queltrocm/$doc ]] || missing+=("$doc")
  done
  [[ $see == *share/doc/queltrocm* ]] || missing+=("where the documents are")
  if [[ -n $warnings ]]; then
    echo "FAIL: $page.1: man warns: $warnings"; failures=$((failures + 1))
  fi
  if [[ $order != "NAME,SYNOPSIS,DESCRIPTION,OPTIONS,EXIT STATUS,SEE ALSO," ]]; then
    echo "FAIL: $page.1 has the sections $sections"; failures=$((failures + 1))
  fi
  if [[ -z $statuses || $statuses != "$listed" ]]; then
    echo "FAIL: $page.1's exit statuses, a line each, are $(echo $listed), --help's $(echo $statuses)"
    failures=$((failures + 1))
  fi
  if ((${#missing[@]})); then
    echo "FAIL: $page.1's SEE ALSO names what is not installed: ${missing[*]}"; failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "both man pages are well formed"
