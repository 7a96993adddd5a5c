# Sourced by the scripts that build; not run.
#
# build_with_progress BUILD_DIR COMMAND...: runs the build COMMAND (cmake
# --build ...) and gives its exit status. The first build in BUILD_DIR (no
# successful one yet) first says that it takes some minutes. On a terminal
# the build's "[ 45%]" lines become one line that updates in place ("Building:
# 45%  ..."); every other line (errors, warnings) is printed in full above
# it. Not on a terminal (CI, a log file), every line is passed on as it
# comes. PROGRESS_TTY=1 or 0 overrides the terminal check.
build_with_progress() {
  local dir=$1
  shift
  local done_mark=$dir/.project1-built
  # A build folder from before the mark existed has the program in it.
  if [ ! -e "$done_mark" ] && [ ! -e "$dir/app/Project1" ]; then
    echo "First build in $dir/: everything is compiled once, which takes some minutes" \
      "(on two cores about 6 for run.sh, over 15 for test.sh); later builds only redo what changed."
  fi
  local tty=${PROGRESS_TTY:-}
  if [ -z "$tty" ]; then
    if [ -t 1 ]; then tty=1; else tty=0; fi
  fi
  # The build's own status, also under set -e and pipefail.
  local rc
  if [ "$tty" = 1 ]; then
    "$@" 2>&1 | _progress_lines && rc=0 || rc=${PIPESTATUS[0]}
  else
    "$@" && rc=0 || rc=$?
  fi
  [ "$rc" -eq 0 ] && : >"$done_mark"
  return "$rc"
}

# The build's output on a terminal: make's "[ NN%] ..." and ninja's "[N/M] ..."
# as one line rewritten in place, anything else in full.
_progress_lines() {
  local line percent shown=0 width
  width=$(tput cols 2>/dev/null || echo 80)
  [ "$width" -gt 20 ] 2>/dev/null || width=80
  while IFS= read -r line; do
    percent=
    if [[ $line =~ ^\[\ *([0-9]+)%\]\ (.*)$ ]]; then
      percent=${BASH_REMATCH[1]}
    elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
      percent=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
    fi
    if [ -n "$percent" ]; then
      local text="Building: $percent%  ${BASH_REMATCH[-1]}"
      printf '\r\033[K%s' "${text:0:$((width - 1))}"
      shown=1
      continue
    fi
    # make's bookkeeping says nothing to a person.
    case $line in
      "Consolidate compiler generated dependencies of target "*) continue ;;
      "Scanning dependencies of target "*) continue ;;
    esac
    [ "$shown" = 1 ] && printf '\r\033[K'
    printf '%s\n' "$line"
    shown=0
  done
  [ "$shown" = 1 ] && printf '\n'
  return 0
}
