# AddressSanitizer + UndefinedBehaviorSanitizer: any report fails the run.
set -euo pipefail
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build/asan -DMUTUAL_WERROR=ON -DMUTUAL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan -j "$JOBS" --timeout 300
