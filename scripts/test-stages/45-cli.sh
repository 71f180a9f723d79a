# The command-line tool end to end: send against sim in another process over
# loopback UDP and a socat pty pair (exit statuses 0, 0, 1).
set -euo pipefail
cmake -S . -B build/plain -DMUTUAL_WERROR=ON -DMUTUAL_BUILD_BENCH=ON >/dev/null
cmake --build build/plain -j "$JOBS" --target mutual_cli
scripts/check-cli.sh build/plain/tools/mutual
