# The Debian packages: built with CPack, their dependencies checked, unpacked
# into an empty root, and the Quick start built and run against them.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
scripts/check-packages.sh build/deb
