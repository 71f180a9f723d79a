# libFuzzer targets, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer; each runs for about 20 s from its seed corpus.
# A crash, a sanitizer report or a failed check fails the run.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in $(fuzz_targets); do
  echo "--- $target"
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  # New inputs go to the work corpus under build/, never into the tree.
  if ! build/fuzz/fuzz/$target -max_total_time="$FUZZ_SECONDS" -artifact_prefix="$artifacts/" \
      "$work" "${seeds[@]}" >"$artifacts/run.log" 2>&1; then
    tail -n 80 "$artifacts/run.log"
    echo "$target failed; the input that failed is in $artifacts"
    exit 1
  fi
  tail -n 1 "$artifacts/run.log"
done
