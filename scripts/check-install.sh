#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds the Quick start there
# as both kinds of consumer do (scripts/check-consumers.sh).
# Usage: scripts/check-install.sh BUILD-FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
"$root/scripts/check-consumers.sh" "$prefix/usr" "$build/tools/mutual"
echo "check-install: both consumers of $prefix/usr run"
