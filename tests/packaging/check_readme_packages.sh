#!/usr/bin/env bash
# The README's `sudo apt-get install` lines for scripts/run.sh and
# scripts/test.sh name exactly the packages scripts/deps.sh requires for
# them (--run, and the default set), so that a user without root who installs
# what the README says can run both. Both files are read at test time.
#
#   check_readme_packages.sh [SOURCE_DIR]
set -uo pipefail
src=${1:-$(dirname "$0")/../..}
deps=$src/scripts/deps.sh
readme=$src/README.md

# The words of every `NAME_packages=(...)` and `NAME_packages+=(...)` in
# deps.sh, one "NAME OP PACKAGE" a line; comments dropped, several lines allowed.
deps_packages() {
  awk '
    !inside && match($0, /^[[:space:]]*(\[[^]]*\][[:space:]]*&&[[:space:]]*)?[a-z]+_packages\+?=\(/) {
      text = substr($0, RSTART, RLENGTH)
      sub(/^.*&&[[:space:]]*/, "", text); sub(/^[[:space:]]*/, "", text)
      op = index(text, "+=") ? "+=" : "="
      name = text; sub(/_packages.*/, "", name)
      rest = substr($0, RSTART + RLENGTH); inside = 1; first = 1
    }
    !inside { next }
    {
      if (!first) rest = $0
      first = 0
      sub(/#.*/, "", rest)
      done = index(rest, ")")
      if (done) rest = substr(rest, 1, done - 1)
      n = split(rest, words, /[[:space:]]+/)
      for (i = 1; i <= n; i++) if (words[i] != "") print name, op, words[i]
      rest = ""
      if (done) inside = 0
    }
  ' "$deps"
}

# The packages of the README's `sudo apt-get install` line for script $1
# (the line whose nearest script named before it is $1), one a line.
readme_packages() {
  awk -v want="$1" '
    /sudo apt-get install/ {
      if (script == want) {
        line = $0; sub(/.*sudo apt-get install[[:space:]]*/, "", line)
        n = split(line, words, /[[:space:]]+/)
        for (i = 1; i <= n; i++) if (words[i] != "") print words[i]
        found++
      }
      next
    }
    { while (match($0, /scripts\/[a-z]+\.sh/)) { script = substr($0, RSTART + 8, RLENGTH - 11); $0 = substr($0, RSTART + RLENGTH) } }
    END { if (found != 1) exit 1 }
  ' "$readme"
}

fail=0
all=$(deps_packages)
if [ -z "$(printf '%s\n' "$all" | awk '$1 == "test"')" ] || [ -z "$(printf '%s\n' "$all" | awk '$1 == "run"')" ]; then
  echo "FAIL: no run_packages or test_packages list found in $deps"
  exit 1
fi

for set in run test; do
  if ! listed=$(readme_packages "$set"); then
    echo "FAIL: README.md has not exactly one 'sudo apt-get install' line for scripts/$set.sh"
    fail=1
    continue
  fi
  # Always required, and required only on some machines (added with +=).
  always=$(printf '%s\n' "$all" | awk -v s="$set" '$1 == s && $2 == "=" { print $3 }' | sort -u)
  sometimes=$(printf '%s\n' "$all" | awk -v s="$set" '$1 == s && $2 == "+=" { print $3 }' | sort -u)
  listed=$(printf '%s\n' "$listed" | sort -u)
  missing=$(comm -23 <(printf '%s\n' "$always") <(printf '%s\n' "$listed"))
  if [ -n "$missing" ]; then
    echo "FAIL: README.md's line for scripts/$set.sh lacks what scripts/deps.sh requires:" $missing
    fail=1
  fi
  extra=$(comm -13 <(printf '%s\n' "$always" "$sometimes" | sort -u) <(printf '%s\n' "$listed"))
  if [ -n "$extra" ]; then
    echo "FAIL: README.md's line for scripts/$set.sh names what scripts/deps.sh does not require:" $extra
    fail=1
  fi
  # Conditional ones must at least be named somewhere in the README.
  for p in $sometimes; do
    if ! printf '%s\n' "$listed" | grep -qx -- "$p" && ! grep -qF -- "\`$p\`" "$readme"; then
      echo "FAIL: README.md never names $p, which scripts/deps.sh requires for scripts/$set.sh on some machines"
      fail=1
    fi
  done
  [ "$fail" = 0 ] && echo "ok: scripts/$set.sh:" $always
done
exit $fail
