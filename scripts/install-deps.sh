#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running libqel needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain and test frameworks
  cmake g++ make pkg-config
  # the second compiler the library is built with (library only, see scripts/test.sh)
  clang
  libgtest-dev libgmock-dev libbenchmark-dev
  # peer encoder the Zephrin benchmark compares with (linked by the benchmark only); FFmpeg's
  # headers, whose majors name the libraries the codecs open at run time (never linked)
  libavcodec-dev libavutil-dev
  # peer pixel converter the fxlib benchmark compares with (linked by the benchmark only)
  libswscale-dev
  # Opus audio decoding (linked)
  libopus-dev
  # header-only libraries used by the core
  rapidjson-dev librapidxml-dev libasio-dev
  # QUIC protocol state machine under the QUIC engine (0.12 API)
  libngtcp2-dev
  # audio resampler of the frame synchroniser (floating-point build)
  libspeexdsp-dev
  # network namespaces for interface and multicast tests; nftables for the firewall tests
  iproute2 nftables
  # mDNS: the Avahi client library, and the bus and daemon the tests start
  dbus avahi-daemon avahi-utils libavahi-client-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
