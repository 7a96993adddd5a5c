#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ and runs each one: first the saved
# crash inputs and the seeds (any crash fails), then FUZZ_SECONDS of fuzzing.
# A new crash is copied to fuzz/regressions/<target>/ and the script fails.
#
#   FUZZ_SECONDS=60        fuzzing time per target
#   FUZZ_BUILD_DIR=build-fuzz
#   FUZZ_TARGETS="reply_fuzz getdata_fuzz text_fuzz telnet_fuzz netport_fuzz"
#
# Inputs of a target X_fuzz: seeds in fuzz/corpus/X, crashes that must keep
# passing in fuzz/regressions/X. The growing corpus stays in the build dir.
set -euo pipefail
case "${1:-}" in -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
targets=(${FUZZ_TARGETS:-reply_fuzz getdata_fuzz text_fuzz telnet_fuzz netport_fuzz})

# clang-14 with its runtime libraries is the libFuzzer of Debian 12.
scripts/deps.sh --only clang-14 libclang-rt-14-dev cmake

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found after installing clang-14" >&2
  exit 1
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# A build dir configured with another generator keeps it.
[ -f "$build/CMakeCache.txt" ] && generator=()

cmake -S fuzz -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Leaks count as failures too; halt_on_error keeps one report per crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  bin=$build/$t
  # reply_fuzz keeps its inputs under corpus/reply and regressions/reply.
  name=${t%_fuzz}
  seeds=$root/fuzz/corpus/$name
  saved=$root/fuzz/regressions/$name
  work=$build/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work/artifacts"/*

  echo "== $t: replaying saved crashes and seeds"
  replay=()
  for dir in "$saved" "$seeds"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' f; do replay+=("$f"); done \
      < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
  done
  if [ ${#replay[@]} -gt 0 ]; then
    if ! "$bin" -artifact_prefix="$work/artifacts/" "${replay[@]}" </dev/null >"$work/replay.log" 2>&1; then
      echo "$t: a saved input or seed crashes:" >&2
      grep -E '^Running: ' "$work/replay.log" | tail -n 1 >&2 || true
      tail -n 40 "$work/replay.log" >&2
      failed=1
      summary+=("$t: replay FAILED")
      continue
    fi
  fi
  echo "   ${#replay[@]} inputs ran clean"

  # The working corpus lives in the build dir; the repo's seeds stay as they are.
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work/corpus/" 2>/dev/null || true

  echo "== $t: fuzzing for ${seconds}s"
  status=0
  # max_total_time ends the run; the outer limit only guards against a hang.
  timeout --signal=INT --kill-after=30 $((seconds + 120)) \
    "$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" \
      </dev/null >"$work/fuzz.log" 2>&1 || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
  corp=$(grep -oE '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)[[:space:]].*corp: [0-9]+/[0-9]+[a-zA-Z]*' "$work/fuzz.log" \
    | tail -n 1 | sed -E 's/.*corp: //')
  files=$(find "$work/corpus" -type f | wc -l)

  # slow-unit-* files are only notes; these four are failures.
  shopt -s nullglob
  crashes=("$work"/artifacts/{crash,leak,timeout,oom}-*)
  shopt -u nullglob
  if [ $status -ne 0 ] || [ ${#crashes[@]} -gt 0 ]; then
    failed=1
    tail -n 40 "$work/fuzz.log" >&2
    if [ ${#crashes[@]} -gt 0 ]; then
      mkdir -p "$saved"
      cp "${crashes[@]}" "$saved/"
      for c in "${crashes[@]}"; do echo "$t: saved $saved/$(basename "$c")" >&2; done
    fi
    summary+=("$t: FAILED (exit $status) after ${execs:-?} executions")
    continue
  fi
  summary+=("$t: ${execs:-?} executions, corpus ${corp:-?} (units/bytes), $files files in $work/corpus")
done

echo "== results"
printf '%s\n' "${summary[@]}"
exit $failed
