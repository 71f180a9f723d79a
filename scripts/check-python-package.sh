#!/usr/bin/env bash
# Installs the Python package with pip, offline, into a fresh virtual
# environment, and runs its suite on the installed copy twice, without
# MUTUAL_LIBRARY: once with the library installed into the environment's own
# prefix, once with it in another prefix that only pkg-config knows.
# Usage: scripts/check-python-package.sh BUILD-FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's interpreter, whose setuptools and wheel build the package offline.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -m venv --system-site-packages "$work/venv"
# From a copy: the build writes its build/ and egg-info folders beside the sources.
cp -r "$root/python" "$work/source"
rm -rf "$work/source/build" "$work/source"/*.egg-info
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$work/source"
# The suite imports the installed package, never the source folder.
run_suite() {
  (cd "$work" && env -u MUTUAL_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 "$@" \
    "$work/venv/bin/python" -m unittest discover -s "$root/python/tests" -t "$root/python/tests")
}

cmake --install "$build" --prefix "$work/venv" >/dev/null
run_suite env MUTUAL_EXPECT_LIBRARY_UNDER="$work/venv"
rm -f "$work"/venv/lib/libmutual.so* "$work"/venv/lib/*/libmutual.so*

cmake --install "$build" --prefix "$work/elsewhere" >/dev/null
pc=$(dirname "$(find "$work/elsewhere" -name mutual.pc | head -n 1)")
run_suite env PKG_CONFIG_PATH="$pc" MUTUAL_EXPECT_LIBRARY_UNDER="$work/elsewhere"
echo "check-python-package: the installed package found the library in its prefix and through pkg-config"
