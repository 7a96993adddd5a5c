#!/usr/bin/env bash
# The README, docs/*.md and the manual pages render as written: Markdown as
# GitHub renders it (cmark-gfm with GitHub's extensions), the pages with groff
# and its warnings on. Fails on a warning, on a code block whose text does not
# come out verbatim, on an inline command (`sudo ...`, `scripts/...`,
# `project1-cli ...`) that does not come out as one piece of code, and on a
# link to a file that does not exist.
#
#   check_docs.sh SOURCE_DIR
set -uo pipefail
shopt -s nullglob
src=$(cd "${1:?usage: check_docs.sh SOURCE_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Both tools are in the README's package list for the tests, which
# scripts/deps.sh installs: a missing one is a set-up fault, not a skip.
missing=()
command -v cmark-gfm >/dev/null || missing+=(cmark-gfm)
command -v groff >/dev/null || missing+=(groff-base)
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: missing Debian packages: ${missing[*]} (scripts/deps.sh installs them;" >&2
  echo "      by hand: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/project1-docs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# ---- Markdown
for md in "$src"/README.md "$src"/docs/*.md; do
  name=${md#"$src"/}
  html=$tmp/page.html
  if ! cmark-gfm -e table -e strikethrough -e autolink -e tagfilter -e tasklist \
      "$md" >"$html" 2>"$tmp/err" || [ -s "$tmp/err" ]; then
    fail "$name: cmark-gfm: $(cat "$tmp/err")"
    continue
  fi
  if perl "$here/md_check.pl" "$md" "$html" >"$tmp/report"; then
    pass "$name renders as written"
  else
    while IFS= read -r line; do fail "$name: $line"; done <"$tmp/report"
  fi
done

# ---- Manual pages
for page in "$src"/packaging/man/*.1; do
  name=${page#"$src"/}
  groff -ww -man -z "$page" >"$tmp/err" 2>&1
  if [ $? -ne 0 ] || [ -s "$tmp/err" ]; then
    while IFS= read -r line; do fail "$name: groff: $line"; done <"$tmp/err"
    continue
  fi
  # The text of every example (.EX ... .EE) must come out as typed.
  groff -man -Tutf8 -rLL=200n "$page" 2>/dev/null | sed 's/.\x08//g' >"$tmp/page.txt"
  if perl "$here/man_check.pl" "$page" "$tmp/page.txt" >"$tmp/report"; then
    pass "$name renders without warnings, its examples as written"
  else
    while IFS= read -r line; do fail "$name: $line"; done <"$tmp/report"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
