#!/usr/bin/env bash
# Starts the system services that tests talk to: a private D-Bus system bus and an Avahi
# daemon on it, for the mDNS tests that use the machine's own daemon.
#
# The bus activates nothing (scripts/services/dbus.conf.in). The daemon serves loopback
# only with wide-area lookups off, so no mDNS or DNS traffic leaves the machine, and it keeps its pid file in a private /run/avahi-daemon, so it clashes with no
# other daemon. Pids go to build/services/pids (scripts/stop-services.sh kills exactly
# those); build/services/env exports DBUS_SYSTEM_BUS_ADDRESS for the tests.
# Where this cannot be done the tests that need the daemon skip with a message.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state=$here/build/services
mkdir -p "$state"
rm -f "$state/env"

if [ -s "$state/pids" ]; then
  bash "$here/scripts/stop-services.sh"
fi
if [ "$(id -u)" -ne 0 ] || ! command -v dbus-daemon dbus-send avahi-daemon unshare >/dev/null; then
  echo "start-services: needs root, dbus-daemon, dbus-send, avahi-daemon and unshare; mDNS tests will skip" >&2
  exit 0
fi

# The daemon drops to its own user, which must reach the bus socket.
dir=$(mktemp -d /tmp/qel-services-XXXXXX)
chmod 755 "$dir"
echo "$dir" > "$state/dir"
sed "s#@DIR@#$dir#" "$here/scripts/services/dbus.conf.in" > "$dir/dbus.conf"
# Every run has its own host name: other checkouts may run a loopback daemon beside this one.
sed -e "s#@HOST@#qeltest$$#" -e "s#@INTERFACES@#allow-interfaces=lo#" \
  "$here/scripts/services/avahi.conf.in" > "$dir/avahi.conf"

bus="unix:path=$dir/system_bus_socket"
dbus-daemon --config-file="$dir/dbus.conf" --nofork 2>"$dir/dbus.log" </dev/null &
echo $! > "$state/pids"
for _ in $(seq 1 200); do [ -S "$dir/system_bus_socket" ] && break; sleep 0.05; done

mkdir -p /run/avahi-daemon
# unshare and sh exec into the daemon, so $! is the daemon's pid.
DBUS_SYSTEM_BUS_ADDRESS=$bus unshare -m --propagation private sh -c \
  "mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon && exec avahi-daemon -f '$dir/avahi.conf' --no-chroot" \
  >"$dir/avahi.log" 2>&1 </dev/null &
echo $! >> "$state/pids"

for _ in $(seq 1 400); do
  if DBUS_SYSTEM_BUS_ADDRESS=$bus dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
       org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
    echo "export DBUS_SYSTEM_BUS_ADDRESS=$bus" > "$state/env"
    exit 0
  fi
  sleep 0.05
done
echo "start-services: the Avahi daemon is not running after 20 s; mDNS tests will skip" >&2
cat "$dir/avahi.log" >&2 || true
bash "$here/scripts/stop-services.sh"
exit 0
