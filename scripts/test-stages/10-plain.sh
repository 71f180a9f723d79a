# The normal build with warnings as errors, and every suite.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$JOBS"
ctest --preset plain -j "$JOBS"
