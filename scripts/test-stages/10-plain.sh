# The layers of the library, then the normal build with warnings as errors,
# and every suite.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
python3 scripts/check-layers.py
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$JOBS"
ctest --preset plain -j "$JOBS"
# The Python package as pip installs it, offline, finding the library alone.
scripts/check-python-package.sh build/plain
