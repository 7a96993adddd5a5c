# Sourced by the scripts that need a virtual screen of their own; not run.
#
# start_xvfb DIR SCREEN: starts Xvfb on a display number it picks itself
# (-displayfd), logging to DIR/xvfb.log; sets xvfb_pid and exports DISPLAY.
# The caller ends it with kill "$xvfb_pid".
start_xvfb() {
  local dir=$1 screen=$2 i
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$screen" 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # It writes the number once it accepts connections.
  for i in $(seq 100); do
    [ -s "$dir/xvfb.display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/xvfb.display" ]; then
    cat "$dir/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=:$(head -n1 "$dir/xvfb.display" | tr -d '[:space:]')
}
