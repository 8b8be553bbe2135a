#!/usr/bin/env bash
# Starts the system services that tests talk to: a private D-Bus system bus and an Avahi
# daemon on it, for the mDNS tests that use the machine's own daemon.
#
# The bus activates nothing (scripts/services/dbus.conf.in). The daemon runs in a network
# namespace of its own that holds only a loopback, with wide-area lookups off, so no mDNS or
# DNS traffic leaves it, and it keeps its pid file in a private /run/avahi-daemon. Tests reach
# it over the bus, whose socket is a file, and the services it resolves carry 127.0.0.1,
# which is this machine's loopback too. A namespace of its own is what lets two runs (two
# checkouts, or a developer's run beside CI) each keep a daemon: on one shared loopback both
# daemons announce the same reverse-lookup record for 127.0.0.1 with different host names,
# each takes the other's for a host-name conflict, and neither ever starts, however unique
# the names. Nor does either list the other run's test sources.
#
# Pids go to build/services/pids (scripts/stop-services.sh kills exactly those);
# build/services/env exports DBUS_SYSTEM_BUS_ADDRESS for the tests. Where this cannot be
# done the tests that need the daemon skip with a message, or fail when CI=true.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state=$here/build/services
mkdir -p "$state"
rm -f "$state/env"

if [ -s "$state/pids" ]; then
  bash "$here/scripts/stop-services.sh"
fi
if [ "${CI:-}" = true ]; then consequence="the mDNS tests will fail"; else consequence="mDNS tests will skip"; fi
if [ "$(id -u)" -ne 0 ] || ! command -v dbus-daemon dbus-send avahi-daemon unshare ip >/dev/null; then
  echo "start-services: needs root, dbus-daemon, dbus-send, avahi-daemon, unshare and ip; $consequence" >&2
  exit 0
fi

# The daemon drops to its own user, which must reach the bus socket.
dir=$(mktemp -d /tmp/qel-services-XXXXXX)
chmod 755 "$dir"
echo "$dir" > "$state/dir"
sed "s#@DIR@#$dir#" "$here/scripts/services/dbus.conf.in" > "$dir/dbus.conf"
# Every run has its own host name, so that no two runs' logs or listings are mistaken for each other.
sed -e "s#@HOST@#qeltest$$#" -e "s#@INTERFACES@#allow-interfaces=lo#" \
  "$here/scripts/services/avahi.conf.in" > "$dir/avahi.conf"

bus="unix:path=$dir/system_bus_socket"
dbus-daemon --config-file="$dir/dbus.conf" --nofork 2>"$dir/dbus.log" </dev/null &
echo $! > "$state/pids"
for _ in $(seq 1 200); do [ -S "$dir/system_bus_socket" ] && break; sleep 0.05; done

mkdir -p /run/avahi-daemon
# unshare and sh exec into the daemon, so $! is the daemon's pid. The namespace's loopback
# starts down.
DBUS_SYSTEM_BUS_ADDRESS=$bus unshare -m -n --propagation private sh -c \
  "ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon && exec avahi-daemon -f '$dir/avahi.conf' --no-chroot" \
  >"$dir/avahi.log" 2>&1 </dev/null &
daemon=$!
echo "$daemon" >> "$state/pids"

# Host-name probing takes about a second; a crowded machine may take much longer. The
# deadline is in seconds rather than tries, since each try costs a process.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$daemon" 2>/dev/null; do
  if DBUS_SYSTEM_BUS_ADDRESS=$bus dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
       org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
    echo "export DBUS_SYSTEM_BUS_ADDRESS=$bus" > "$state/env"
    exit 0
  fi
  sleep 0.1
done
echo "start-services: the Avahi daemon did not come up; $consequence. Its log:" >&2
cat "$dir/avahi.log" >&2 || true
bash "$here/scripts/stop-services.sh"
exit 0
