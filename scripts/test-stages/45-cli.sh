# The command-line tool end to end: send against sim in another process over
# loopback UDP and a socat pty pair (exit statuses 0, 0, 1).
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
cmake --preset plain >/dev/null
cmake --build --preset plain -j "$JOBS" --target mutual_cli
scripts/check-cli.sh build/plain/tools/mutual
