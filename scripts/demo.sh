#!/usr/bin/env bash
# Installs what libqel needs, builds it, then shows it working: the send example publishes a
# moving 1080p60 test pattern with a tone and a metadata line per second, and the receive example,
# a second process, connects to it, captures it for a few seconds and reports what arrived.
#
#   bash scripts/demo.sh [seconds]     (as root on Debian 12; default 5 s of capture)
#
# The pair runs in a private network namespace with only a loopback: nothing leaves the machine
# and no port clashes with anything else running here.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${1:-5}
case $seconds in '' | *[!0-9]* | 0) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin=$here/build/release/examples
picture=$here/build/release/qel-demo-last-frame.ppm
rm -f "$picture"

echo
echo "== the library"
"$bin/qel_demo"

# A namespace needs root; anyone else gets one through a user namespace of their own.
isolate=(unshare -n)
[ "$(id -u)" -eq 0 ] || isolate=(unshare -rn)

echo
echo "== qel-send and qel-recv, two processes, $seconds s"
"${isolate[@]}" bash -s "$bin" "$seconds" "$picture" <<'PAIR'
set -euo pipefail
bin=$1 seconds=$2 picture=$3
ip link set lo up
log=$(mktemp)
trap 'kill "$sender" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$log"' EXIT

# The sender outlives the capture by a few seconds, however long the receiver takes to find it.
"$bin/qel-send" -r 60 -s $((seconds + 10)) "Demo" >"$log" 2>&1 &
sender=$!
# Its first line is the name the finders list it under: "MACHINE (Demo)".
name=
for _ in $(seq 50); do
    name=$(sed -n 's/^source\t//p' "$log")
    [ -n "$name" ] && break
    kill -0 "$sender" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$name" ]; then
    echo "qel-send did not start:" >&2
    cat "$log" >&2
    exit 1
fi
# No mDNS daemon runs in this namespace, so the receiver connects by address: the first sender
# in a fresh namespace takes the first port senders search, 5961.
echo "sender: $name"
echo "receiver: qel-recv -a 127.0.0.1:5961 -t $seconds --ppm $picture"
"$bin/qel-recv" -a 127.0.0.1:5961 -t "$seconds" --ppm "$picture"
kill -INT "$sender" 2>/dev/null || true
wait "$sender" || true
echo "sender's view of its receivers (how many, then how many take each stream):"
sed -n 's/^connections\t/  receivers /p' "$log" | sed 's/\t/, /g'
PAIR

echo
echo "== what the summary line says"
echo "video N (frames/s): frames captured and their rate; audio, metadata: frames captured;"
echo "dropped video/audio/metadata: frames the receiver dropped from its own queues (not captured in time); missing: numbered frames that never arrived; latency: sender's timestamp to capture."
echo "The last frame received is in $picture (1920x1080, binary PPM)."
