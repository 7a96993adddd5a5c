# Sourced by the scripts that need a virtual screen of their own; not run.
#
# start_xvfb DIR SCREEN [DISPLAY]: starts Xvfb, logging to DIR/xvfb.log;
# sets xvfb_pid and exports DISPLAY. Without DISPLAY (":N") it takes a free
# display number itself; a DISPLAY that is in use (its lock file or socket
# exists, or Xvfb cannot get it) is refused, never taken over.
# The caller ends it with kill "$xvfb_pid".
#
# display_free :N: true when :N is a display number that no X server holds.
display_free() {
  local n=${1#:}
  if ! [[ $n =~ ^[0-9]+$ ]]; then
    echo "not a display: $1 (give it as :N)" >&2
    return 1
  fi
  if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
    echo "display :$n is in use (/tmp/.X$n-lock or /tmp/.X11-unix/X$n exists); choose another" >&2
    return 1
  fi
}

start_xvfb() {
  local dir=$1 screen=$2 wanted=${3:-} i
  local where=()
  if [ -n "$wanted" ]; then
    display_free "$wanted" || return 1
    where=(":${wanted#:}")
  fi
  : >"$dir/xvfb.display"
  Xvfb "${where[@]}" -displayfd 3 -nolisten tcp -screen 0 "$screen" 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # It writes the number once it accepts connections.
  for i in $(seq 100); do
    [ -s "$dir/xvfb.display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/xvfb.display" ]; then
    cat "$dir/xvfb.log" >&2
    echo "Xvfb did not start${wanted:+ on $wanted}" >&2
    return 1
  fi
  export DISPLAY=:$(head -n1 "$dir/xvfb.display" | tr -d '[:space:]')
}
