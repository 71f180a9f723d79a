# ThreadSanitizer: any data race or other report fails the run.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$JOBS"
ctest --preset tsan -j "$JOBS"
