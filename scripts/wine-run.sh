#!/usr/bin/env bash
# Runs a Windows test program under Wine for ctest (the Windows stage makes it
# the cross-compiling emulator): wine-run.sh PROGRAM [ARGUMENTS...].
#
# On a loaded machine Wine 8's own loader now and then dies of SIGSEGV as a
# process starts or ends: the Unix process ends by signal 11 (status 139),
# with the program's whole output before it when it came at the end, none
# when it came at the start. A fault of the program itself never ends that
# way: Wine turns it into the program's Windows exception (0xC0000005 gives
# status 5). So a run that ends by a Unix signal is Wine's, and the program
# is run once more, saying so; its second answer is the test's.
set -u
loader=${WINELOADER:-wine}
"$loader" "$@"
status=$?
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  echo "wine-run: Wine itself ended by signal $((status - 128)) (not the program); running it again" >&2
  exec "$loader" "$@"
fi
exit "$status"
