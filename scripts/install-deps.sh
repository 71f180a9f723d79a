#!/usr/bin/env bash
# Installs what the build, the tests and the tool need, where it is missing.
# Usage: scripts/install-deps.sh [base|windows|bench]
set -euo pipefail
want=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev socat libcli11-dev nlohmann-json3-dev pkg-config python3
      python3-venv python3-pip python3-setuptools python3-wheel
      libmosquitto-dev mosquitto mosquitto-clients nats-server python3-paho-mqtt
      libpcap-dev libcivetweb-dev tshark prometheus curl dpkg-dev file)
if [ "${1:-base}" = bench ]; then
  want+=(gnuplot-nox libasio-dev util-linux)  # the plots, the asio competitor and taskset of scripts/bench.sh
fi
if [ "${1:-base}" = windows ]; then
  # The cross compilers (32- and 64-bit), Wine (32-bit, so the i386
  # architecture, and 64-bit), GoogleTest's sources for the cross build,
  # clang and lld-link for the host in Microsoft's ABI, and the base set for
  # the native side.
  want+=(g++-mingw-w64-i686-posix mingw-w64-i686-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
         wine wine32 wine64 googletest lld locales)  # locales: localedef, for the code page 936 case
fi
missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if [ "${1:-base}" = windows ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $SUDO dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
# tshark asks whether non-root users may capture; the tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
