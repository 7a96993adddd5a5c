#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them, then prints the figures:
#   1. exchange_bench: Open, Set Data and Get Data against the simulated
#      module on a pseudo-terminal (wall time, CPU time, Get Data overhead
#      above its 80 ms floor, the pause: the read ends at the reply's CR LF).
#   2. Start-up under Xvfb: Project1 against startup_floor (a bare QWidget),
#      STARTUP_RUNS times each, taking turns; time from exec to the window's
#      first paint, CPU time used by then, and peak RSS. startup_floor --label
#      runs beside them as a diagnostic only (what drawing any text adds).
#      project1-station (the bench window) takes turns with them.
#   3. The bench window idle: project1-station running on 8 ports whose
#      modules do not answer (simulated, --silent), its CPU time over
#      IDLE_SECONDS from /proc/PID/stat, beside Project1's with no port open.
# Goals (start-up within 15 % of the floor, peak RSS under 40 MB) are
# reported, not enforced: the script exits 0 once everything was measured.
# Method and results: docs/performance.md.
#
#   scripts/bench.sh                  Xvfb on a free display it finds itself
#   scripts/bench.sh --display :N     Xvfb on display :N (refused if :N is in use)
#   scripts/bench.sh --help           this help
#
#   BENCH_BUILD_DIR=build-bench   build dir (its bench-results/ keeps raw data)
#   BENCH_DISPLAY=:N              as --display :N
#   STARTUP_RUNS=12               measured start-ups per program (a multiple of 4)
#   IDLE_SECONDS=20               how long the idle CPU is measured
set -euo pipefail
cd "$(dirname "$0")/.."

display=${BENCH_DISPLAY:-}
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    --display) [ $# -ge 2 ] || { echo "bench.sh: --display needs :N" >&2; exit 2; }; display=$2; shift 2 ;;
    --display=*) display=${1#--display=}; shift ;;
    *) echo "bench.sh: unknown option: $1 (try --help)" >&2; exit 2 ;;
  esac
done
. scripts/lib/xvfb.sh
# Refused before the build rather than after it.
if [ -n "$display" ]; then display_free "$display" || exit 2; fi
root=$(pwd)
SECONDS=0

build=${BENCH_BUILD_DIR:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
runs=${STARTUP_RUNS:-12}
out=$build/bench-results

# Xvfb for the start-up runs, the DAMAGE headers for startup_probe, jq for the table.
scripts/deps.sh libxcb-damage0-dev jq

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && generator=()
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPROJECT1_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target exchange_bench startup_floor startup_probe Project1 project1-station simmodule-bin
build_seconds=$SECONDS

rm -rf "$out"
mkdir -p "$out"

# ---------------------------------------------------------------- machine
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
qt=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || echo '?')
{
  echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) CPUs, ${cpu:-?}, kernel $(uname -r), Debian $(cat /etc/debian_version 2>/dev/null || echo '?'), Qt $qt"
  echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) before the runs"
} | tee "$out/machine.txt"

# ---------------------------------------------------------------- exchanges
echo
echo "== exchange_bench (about 15 s)"
if ! "$build/bench/exchange_bench" --benchmark_out="$out/exchange.json" --benchmark_out_format=json \
    >"$out/exchange.txt" 2>"$out/exchange.err"; then
  cat "$out/exchange.err" "$out/exchange.txt" >&2
  echo "exchange_bench failed" >&2
  exit 1
fi
# Every operation must have given its expected message.
if jq -e '[.benchmarks[] | select(.run_type == "iteration")
           | select(.error_occurred == true or (.wrong_outcomes // 0) > 0)] | length > 0' "$out/exchange.json" >/dev/null; then
  jq -r '.benchmarks[] | select(.run_type == "iteration")
         | select(.error_occurred == true or (.wrong_outcomes // 0) > 0)
         | "\(.name): \(.error_message // "") wrong outcomes: \(.wrong_outcomes // 0)"' "$out/exchange.json" >&2
  cat "$out/exchange.err" >&2
  echo "exchange_bench: some operations failed" >&2
  exit 1
fi

# "median (min-max)" of one field of one benchmark's aggregates, times a scale.
agg() { # family field decimals [scale]
  jq -r --arg f "$1" --arg k "$2" --argjson d "$3" --argjson s "${4:-1}" '
    def pick(a): [.benchmarks[] | select(.run_name | startswith($f)) | select(.aggregate_name == a)][0][$k] * $s;
    def p10: if $d == 0 then 1 elif $d == 1 then 10 elif $d == 2 then 100 else 1000 end;
    def fmt(x): (x * p10 | round) / p10 | tostring;
    "\(fmt(pick("median"))) (\(fmt(pick("min")))-\(fmt(pick("max"))))"' "$out/exchange.json"
}
iters() { jq -r --arg f "$1" '[.benchmarks[] | select(.run_name | startswith($f)) | select(.run_type == "iteration")] | "\(length) x \(.[0].iterations)"' "$out/exchange.json"; }

{
  echo
  echo "Exchanges with the simulated module: median (min-max) of 10 repetitions;"
  echo "each repetition's figure is the mean over its iterations"
  printf '%-9s %-13s %-26s %-24s %-24s %s\n' "operation" "reps x iters" "wall per operation" "CPU, process" "CPU, thread" "above 80 ms floor"
  printf '%-9s %-13s %-26s %-24s %-24s %s\n' "Open" "$(iters BM_Open/)" "$(agg BM_Open/ real_time 1) us" \
    "$(agg BM_Open/ cpu_ms 1 1000) us" "$(agg BM_Open/ thread_cpu_ms 1 1000) us" "-"
  printf '%-9s %-13s %-26s %-24s %-24s %s\n' "Set Data" "$(iters BM_SetData/)" "$(agg BM_SetData/ real_time 1) us" \
    "$(agg BM_SetData/ cpu_ms 1 1000) us" "$(agg BM_SetData/ thread_cpu_ms 1 1000) us" "-"
  printf '%-9s %-13s %-26s %-24s %-24s %s\n' "Get Data" "$(iters BM_GetData/)" "$(agg BM_GetData/ real_time 1) ms" \
    "$(agg BM_GetData/ cpu_ms 3) ms" "$(agg BM_GetData/ thread_cpu_ms 3) ms" "$(agg BM_GetData/ overhead_ms 2) ms"
  echo "Get Data, each repetition (wall ms / CPU ms):" \
    "$(jq -r '[.benchmarks[] | select(.run_name | startswith("BM_GetData/")) | select(.run_type == "iteration")
              | "\((.real_time * 10 | round) / 10)/\((.cpu_ms * 1000 | round) / 1000)"] | join(" ")' "$out/exchange.json")"
} | tee "$out/exchange-table.txt"

# ---------------------------------------------------------------- start-up
echo
echo "== start-up under Xvfb: $runs runs each, taking turns, after one warm-up run each (about 30 s)"
xvfb_pid=
runtime_dir=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  [ -n "$runtime_dir" ] && rm -rf "$runtime_dir"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_xvfb "$out" 1280x1024x24 "$display"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME
runtime_dir=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime_dir
# The bench window's remembered set-up and default store: its own, empty.
export XDG_CONFIG_HOME=$runtime_dir/config XDG_DATA_HOME=$runtime_dir/data
echo "Xvfb pid $xvfb_pid on display $DISPLAY"

names=(Project1 project1-station startup_floor floor+label)
declare -A command=(
  [Project1]="$build/app/Project1"
  [project1-station]="$build/app/project1-station"
  [startup_floor]="$build/bench/startup_floor"
  [floor+label]="$build/bench/startup_floor --label"
)
failed=0
probe() { # name round
  local line
  # shellcheck disable=SC2086 # the command holds its arguments
  if line=$("$build/bench/startup_probe" --settle 300 --maps "$out/maps.$1" -- ${command[$1]} 2>>"$out/startup.err"); then
    [ "$2" = warm-up ] || echo "$1 $line" >>"$out/startup.txt"
  else
    echo "$1: no painted window in round $2 (see $out/startup.err)" >&2
    failed=1
  fi
}
for n in "${names[@]}"; do probe "$n" warm-up; done
for ((round = 1; round <= runs; round++)); do
  # The orders in turn: with a multiple of 4 runs every program goes first,
  # second, third and fourth equally often. A short pause before each start
  # lets the previous program's exit settle.
  order=()
  for ((i = 0; i < ${#names[@]}; i++)); do
    order+=("${names[(round + i) % ${#names[@]}]}")
  done
  for n in "${order[@]}"; do
    sleep 0.2
    probe "$n" "$round"
  done
done

# median min max of one key=value field of one program's lines
stats() { # name key
  grep "^$1 " "$out/startup.txt" | tr ' ' '\n' | sed -n "s/^$2=//p" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "- - -"; exit }
           m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%.1f %.1f %.1f\n", m, v[1], v[NR] }'
}
{
  echo
  echo "Start-up under Xvfb: ms from exec; CPU ms used by first paint; peak RSS (VmHWM) in MiB;"
  echo "median (min-max) of $runs runs"
  printf '%-17s %-22s %-22s %-22s %s\n' "program" "window mapped" "first painted" "CPU to paint" "peak RSS"
  for n in "${names[@]}"; do
    read -r mm m0 m1 < <(stats "$n" map_ms)
    read -r pm p0 p1 < <(stats "$n" paint_ms)
    read -r cm c0 c1 < <(stats "$n" cpu_ms)
    read -r hm h0 h1 < <(stats "$n" hwm_kb)
    rss=$(awk -v a="$hm" -v b="$h0" -v c="$h1" 'BEGIN { printf "%.1f (%.1f-%.1f)", a / 1024, b / 1024, c / 1024 }')
    printf '%-17s %-22s %-22s %-22s %s\n' "$n" "$mm ($m0-$m1)" "$pm ($p0-$p1)" "$cm ($c0-$c1)" "$rss"
  done
  echo "floor+label is no goal: startup_floor with one QLabel, i.e. the floor plus the font set-up"
  echo "that any window drawing text pays (see docs/performance.md)."
  read -r app_paint _ _ < <(stats Project1 paint_ms)
  read -r floor_paint _ _ < <(stats startup_floor paint_ms)
  read -r _ _ app_hwm < <(stats Project1 hwm_kb)
  awk -v a="$app_paint" -v f="$floor_paint" -v h="$app_hwm" 'BEGIN {
    if (f <= 0) { print "no floor figure"; exit }
    r = (a / f - 1) * 100
    printf "goal start-up within 15 %% of the floor: Project1 %+.0f %% (median first paint %.1f vs %.1f ms): %s\n",
           r, a, f, (r <= 15 ? "met" : "MISSED")
    mb = h * 1024 / 1e6
    printf "goal peak RSS under 40 MB: Project1 at most %.1f MB (%.1f MiB): %s\n",
           mb, h / 1024, (mb < 40 ? "met" : "MISSED")
  }'
  read -r station_paint _ _ < <(stats project1-station paint_ms)
  awk -v s="$station_paint" -v a="$app_paint" 'BEGIN {
    if (a <= 0) { print "no Project1 figure"; exit }
    printf "goal bench window within 1.5x of Project1: project1-station %.2fx (median first paint %.1f vs %.1f ms): %s\n",
           s / a, s, a, (s <= 1.5 * a ? "met" : "MISSED")
  }'
  echo "Shared objects mapped by Project1 and not by startup_floor:"
  LC_ALL=C comm -13 "$out/maps.startup_floor" "$out/maps.Project1" | sed 's/^/  /'
  echo "All runs: $out/startup.txt"
} | tee "$out/startup-table.txt"

# ---------------------------------------------------------------- idle load
idle=${IDLE_SECONDS:-20}
echo
echo "== the bench window waiting on 8 ports, and Project1 idle: ${idle} s each"
ticks=$(getconf CLK_TCK)
# CPU ticks (user + system) of a process so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
idle_cpu() { # pid: per cent of one core over $idle s, after 3 s to settle
  local t0 t1
  sleep 3
  t0=$(cpu_ticks "$1")
  sleep "$idle"
  t1=$(cpu_ticks "$1")
  awk -v a="$t0" -v b="$t1" -v s="$idle" -v hz="$ticks" 'BEGIN { printf "%.2f", (b - a) / hz / s * 100 }'
}
module_pids=()
ports=()
for i in $(seq 8); do
  "$build/tools/simmodule" --silent --link "$runtime_dir/idle$i" >"$runtime_dir/idle$i.out" 2>/dev/null &
  module_pids+=($!)
  ports+=("$runtime_dir/idle$i")
done
for p in "${ports[@]}"; do
  for _ in $(seq 50); do [ -e "$p" ] && break; sleep 0.1; done
done
"$build/app/project1-station" "${ports[@]}" --db "$runtime_dir/idle.sqlite" --start &
station_pid=$!
station_idle=$(idle_cpu "$station_pid")
kill "$station_pid"; wait "$station_pid" 2>/dev/null || true
for pid in "${module_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
"$build/app/Project1" &
app_pid=$!
app_idle=$(idle_cpu "$app_pid")
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
{
  echo
  echo "Idle CPU over ${idle} s (/proc/PID/stat utime + stime), per cent of one core:"
  echo "project1-station, 8 ports waiting for modules: ${station_idle} %"
  echo "Project1, no port open:                        ${app_idle} %"
  awk -v s="$station_idle" 'BEGIN { printf "goal bench window under 5 %% of one core while waiting: %s\n", (s < 5 ? "met" : "MISSED") }'
} | tee "$out/idle-table.txt"

echo
echo "bench.sh: build ${build_seconds} s, total ${SECONDS} s; raw results in $out"
exit $failed
