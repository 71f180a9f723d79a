# The library as a Windows DLL, 32-bit and 64-bit: cross-built with mingw-w64
# and every suite run under Wine (32- and 64-bit), each architecture in a
# Wine prefix of its own inside its build folder, without a display.
set -euo pipefail
source "$(dirname "$0")/../stage-prelude.sh"
scripts/install-deps.sh windows

# The plain build of the Linux stage drives the interoperation test;
# configured again so that it knows every suite.
native=build/plain
if [ -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" >/dev/null
else
  cmake -S . -B "$native" -DMUTUAL_WERROR=ON >/dev/null
fi
cmake --build "$native" -j "$JOBS" --target wine_interop_test wine_tool_paths_test

g++ -std=c++17 -O2 -Wall -Wextra -Werror -Itests -o build/pty_broker tests/wine/pty_broker.cpp \
  tests/kit/posix/line_speed.cpp

broker=
stop_broker() {
  if [ -n "$broker" ]; then kill "$broker" 2>/dev/null || true; fi
  broker=
}

# windows_stage BUILD-FOLDER TOOLCHAIN MINGW-PREFIX WINEARCH WINE-LOADER
windows_stage() {
  local build=$1 toolchain=$2 mingw=$3 arch=$4 loader=$5
  # Tests on whatever a cached build folder says, so that the stage never
  # passes with no test built.
  # Test programs run through scripts/wine-run.sh, which tells Wine's own
  # crashes (a Unix signal) from the program's and runs the program again.
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMUTUAL_WERROR=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/wine-run.sh" \
    -DMUTUAL_BUILD_TESTS=ON -DMUTUAL_MSVC_ABI_HOST=ON \
    -DMUTUAL_GTEST_SOURCE=/usr/src/googletest -DMUTUAL_BUILD_TOOLS=ON -DMUTUAL_BUILD_BENCH=OFF \
    -DMUTUAL_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" -j "$JOBS"

  # Every function of the C interface is exported under its undecorated name.
  local exports name binary foreign
  exports=$("$mingw-objdump" -p "$build/mutual.dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')
  for name in $(sed -n 's/^MUTUAL_C_API int MUTUAL_CALL \(mutual_[a-z_]*\)(.*/\1/p' include/mutual/mutual_c.h); do
    if ! grep -qE "\] $name\$" <<<"$exports"; then
      echo "$build/mutual.dll does not export $name under its undecorated name" >&2
      exit 1
    fi
    # ... and the stdcall host (ctypes' way in) calls it.
    if ! grep -q "\"$name\"" tests/wine/stdcall_host.c; then
      echo "tests/wine/stdcall_host.c has no row for $name" >&2
      exit 1
    fi
  done

  # The DLL and the programs may need nothing but the system's DLLs (and the
  # DLL itself, for the hosts that link it).
  for binary in "$build"/mutual.dll "$build"/tools/mutual.exe "$build"/interop_host.exe "$build"/c_host.exe; do
    [ -f "$binary" ] || continue
    foreign=$("$mingw-objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p' |
      grep -viE '^(kernel32|user32|ws2_32|msvcrt|advapi32|ntdll|mutual)\.dll$' || true)
    if [ -n "$foreign" ]; then
      echo "$binary needs DLLs that Windows does not ship: $foreign" >&2
      exit 1
    fi
  done

  export WINEPREFIX="$PWD/$build/wineprefix" WINEARCH=$arch WINEDEBUG=-all WINELOADER=$loader
  unset DISPLAY WAYLAND_DISPLAY
  # One wine server for the whole run (a left-over one of this prefix goes
  # first), so that each test process starts fast.
  wineserver -k 2>/dev/null || true
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "preparing the Wine prefix of $build"
    WINEDLLOVERRIDES="mscoree,mshtml=" "$loader" wineboot -i </dev/null >/dev/null 2>&1
  fi
  # Wine's null graphics driver: hidden windows and message queues work
  # without a display.
  "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
  # The running server read the drivers before that key existed: restart it
  # so that the first window of the run already gets the null driver.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wineserver -p </dev/null >/dev/null 2>&1
  # Start Wine's own services now: the first Wine program starts them, and
  # they would keep that program's output open, so ctest would wait for them.
  "$loader" cmd /c exit </dev/null >/dev/null 2>&1

  # Pseudo-terminal pairs for the serial suites: a Linux program makes them
  # and links COM<n> of the prefix to their slave sides.
  rm -f "$build/pty_broker.port"
  build/pty_broker "$WINEPREFIX/dosdevices" "$build/pty_broker.port" &
  broker=$!
  for _ in $(seq 100); do [ -s "$build/pty_broker.port" ] && break; sleep 0.1; done
  MUTUAL_PTY_BROKER=$(cat "$build/pty_broker.port")
  export MUTUAL_PTY_BROKER

  ctest --test-dir "$build" -j "$JOBS" --timeout 300 --no-tests=error

  # The DLL under Wine as the host (the MinGW C++ host and the C host in
  # Microsoft's ABI), a Linux-native engine as the device; the tool's paths
  # under code page 936 and UTF-8.
  MUTUAL_WINE="$loader" MUTUAL_WINE_INTEROP_HOST="$PWD/$build/interop_host.exe" \
    MUTUAL_WINE_C_HOST="$PWD/$build/c_host.exe" MUTUAL_WINE_TOOL="$PWD/$build/tools/mutual.exe" \
    ctest --test-dir "$native" -L 'wine_interop_test|wine_tool_paths_test' --timeout 300 --no-tests=error

  stop_broker
  wineserver -k 2>/dev/null || true
}

trap 'stop_broker; wineserver -k 2>/dev/null || true' EXIT
windows_stage build/win32 cmake/toolchain-mingw-i686.cmake i686-w64-mingw32 win32 /usr/lib/wine/wine
windows_stage build/win64 cmake/toolchain-mingw-x86_64.cmake x86_64-w64-mingw32 win64 /usr/lib/wine/wine64
