#!/usr/bin/env bash
# How the transports behave when the network misbehaves: loss, delay and reordering, loss with
# delay, a link slower than the stream, outages, a UDP path that dies, a long path, a restarted
# sender, strangers writing to a receiver's media port or answering a sender's UDP hellos, a
# firewall that drops UDP or multicast, and multicast that comes and goes. Not part of CI (it takes
# minutes, and its figures depend on how busy the machine is); run it as root on an otherwise
# quiet machine. Nothing leaves the machine: the two "machines" are network namespaces this
# script makes, and it removes them when it ends.
#
#   bench/network_faults.sh [--build DIR] [--seconds N] [--transports LIST] [--round-trips LIST]
#                           [--delay-loss LIST] SCENARIO...
#
#   --build DIR  build tree holding examples/qel-send and examples/qel-recv (default build/release:
#                cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_EXAMPLES=ON)
#   --seconds N  capture time of each receiver run (default 12; the firewall scenario's runs take
#                at least 30 s, so that a slow fallback still shows)
#   --transports LIST  comma-separated transports of the scenarios that try each (default
#                control,multi-TCP,QUIC,UDP,multicast)
#   --round-trips LIST  comma-separated round trips in ms of the delay scenario (default
#                50,100,150,200; each is half the delay one way)
#   --delay-loss LIST  comma-separated ROUND_TRIP_MS:LOSS_PERCENT pairs of the delay-loss scenario
#                (default 50:0.5,100:0.1)
#   --outages LIST  comma-separated outage lengths in s of the outage scenario, on every transport
#                (default 1, 3 and 12 s on multi-TCP and QUIC, 12 s on the others)
#   QEL_BENCH_KEEP=1 keeps the logs (the directory is printed).
#
# Scenarios (each takes one to five minutes):
#   loss       random loss of 0.1, 1 and 5 % in both directions, on each transport
#   delay      each round trip of --round-trips, then 5 ms +- 5 ms of reordering, on each
#              transport
#   delay-loss each pair of --delay-loss: the round trip with random loss in both directions, on
#              each transport
#   paths      two links between the machines, a direct one and one through the relay, with no
#              delay and with each round trip of --round-trips on the relayed one; the receiver
#              takes UDP unicast only, by the relayed link's address (so the sender's hellos learn
#              four paths, two over each link)
#   bandwidth  the link limited below the stream's rate for a while, then lifted
#   outage     the link silent (an nftables rule in the receiver's machine drops everything in and
#              out of it, then is lifted) for 1, 3 and 12 s under a receiver on multi-TCP and on
#              QUIC, and for 12 s on each other transport of --transports: frames missing and the
#              time from the lift to the next video frame
#   restart    a sender, then a QUIC receiver, killed and started again; a QUIC receiver paused
#   stranger   one multi-TCP chunk ahead of the stream, written by another machine to a
#              receiver's multi-TCP port
#   firewall   an nftables rule that drops all UDP on the receiver's input or on the sender's
#              output (a sender with its defaults), then one that drops multicast there (a sender
#              with multicast on); the receiver keeps its default transports
#   multicast-midstream  a receiver on multicast whose groups an nftables rule on its input
#              drops from 10 s in, for 20 s (a sender with multicast on; 40 s captures)
#   silent-listing  a receiver by name, the name listed first at a port that takes connections
#              and never answers, then at the sender (an external discovery server in the
#              receiver's machine lists both); the receiver's default transports
#   quiet-start  a multicast sender that sends only a text every 0.5 s for 7 s after its receiver
#              connected, then video (bench/quiet_start_sender.c); a receiver on multicast, then
#              one on its default transports
#   path-dies  UDP unicast over two alike direct links (four paths), the receiver's second
#              adapter dead (an nftables rule drops all in and out on it) from 10 s into a 30 s
#              capture and staying dead: frames missing, the longest time without video, and the
#              frames/s after it
#   long-path  a receiver by address (its default transports; a sender with its defaults) through
#              the relay, with a 600 ms and a 1.2 s round trip (30 s captures): the first frame's
#              time, frames/s, reconnections and what qel-recv said
#   restart-address  a sender stopped with SIGINT 5 s after a receiver by address (-a host:5961, its
#              default transports) connected, and started again at once: the port it listens on,
#              the time from the restart to the next video frame, and what qel-recv said and its
#              exit status
#   multicast-flap  a receiver on multicast, then one on its default transports, whose groups an
#              nftables rule on its input drops for 3 s of every 6 s for a minute (a sender with
#              multicast on): frames missing, whether it left multicast with a warning, and when
#   udp-stranger  a program in the receiver's machine reads one UDP unicast hello on the wire,
#              answers it from 50 ports of its own and then answers the probes on them
#              (bench/network_faults_udp_stranger.py); the receiver takes UDP unicast only: its
#              longest time without video, the bytes that went to the stranger's ports, and the
#              sender's open descriptors before, as the stranger ends and at the end
#   short-link  the link limited a little below the stream (36 Mbit/s) from 5 s to 45 s of a 55 s
#              capture: a sender offering UDP unicast and the control connection to a receiver
#              whose input drops UDP and that offers no multi-TCP, then a receiver offering the
#              control connection alone; then the control connection alone at 25 Mbit/s: the
#              longest time without video, frames missing and per second while limited, the time
#              from the lift to the next video frame, and what qel-recv said
#   long-lossy  a receiver on its default transports (a sender with multicast on) whose input drops
#              multicast, through the relay at 600 ms of round trip and 5 % loss each way (60 s):
#              everything qel-recv said, with its time
#   herd       eight receivers on multicast in one machine whose input drops multicast from 10 s on
#              (90 s captures): how many connections the sender held, second by second
#   refused    a receiver by address at a port nobody listens on, for 10 s: the connect attempts
#              it made (an nftables counter in the sender's machine)
#   all        all of the above
#
# Times of the receiver's log in the new scenarios are seconds from the impairment ("log +1.20 s").
# One row per receiver run, from qel-recv's summary line: the transport, the impairment, video
# frames captured and frames/s, audio frames, frames missing (numbers qel-send put in its frames
# that never arrived: lost on the way, skipped by the sender, or dropped by the receiver itself),
# the receiver's dropped counters (video/audio/metadata: frames its own queues dropped, such as
# video its decoder could not keep up with on a busy machine), seconds from qel-recv's start to the
# first video frame ("~": read from the receiver's log, for a qel-recv whose summary does not give
# it), send-to-capture latency p50 and p99 from one second after the first frame, and how often
# the receiver's log says it reconnected. After each scenario: what the sender's log says it
# dropped itself during each run. Compare each row with the scenario's unimpaired row: on a busy
# machine the receiver drops a few frames in any run (missing then equals dropped).
#
# The impairments: this script does not need the netem qdisc. On the direct link (a veth pair)
# random loss and outages are a classic-BPF classifier that sends the chosen packets to a class
# whose queue holds nothing, and the rate limit is an htb class; segmentation offload is off, so
# that a lost packet is one packet on the wire. Delay and reordering, and loss with delay, go
# through a relay (bench/netem_relay.c, compiled here with cc) between two TUN devices, one in
# each namespace. A firewall is an nftables rule (nft) in the namespace of the machine it guards.
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/release
seconds=12
scenarios=()
chosen_transports=()
round_trips=(50 100 150 200)
delay_losses=(50:0.5 100:0.1)
chosen_outages=()
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --transports) IFS=, read -r -a chosen_transports <<<"$2"; shift 2 ;;
    --round-trips) IFS=, read -r -a round_trips <<<"$2"; shift 2 ;;
    --delay-loss) IFS=, read -r -a delay_losses <<<"$2"; shift 2 ;;
    --outages) IFS=, read -r -a chosen_outages <<<"$2"; shift 2 ;;
    loss | delay | delay-loss | paths | bandwidth | outage | restart | stranger | firewall | multicast-midstream | \
        silent-listing | quiet-start | path-dies | long-path | restart-address | multicast-flap | udp-stranger | \
        short-link | long-lossy | herd | refused)
        scenarios+=("$1"); shift ;;
    all)
        scenarios+=(loss delay delay-loss paths bandwidth outage restart stranger firewall multicast-midstream
                    silent-listing quiet-start path-dies long-path restart-address multicast-flap udp-stranger
                    short-link long-lossy herd refused)
        shift ;;
    *) sed -n '10,89p' "$0" >&2; exit 2 ;;
    esac
done
[ ${#scenarios[@]} -gt 0 ] || { sed -n '10,89p' "$0" >&2; exit 2; }
for rtt in "${round_trips[@]}"; do
    [[ $rtt =~ ^[0-9]+$ ]] || { echo "a round trip is a whole number of ms, not $rtt" >&2; exit 2; }
done
for pair in "${delay_losses[@]}"; do
    [[ $pair =~ ^[0-9]+:[0-9]+(\.[0-9]+)?$ ]] ||
        { echo "a delay-loss pair is ROUND_TRIP_MS:LOSS_PERCENT (e.g. 100:0.1), not $pair" >&2; exit 2; }
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build tree at $build" >&2; exit 1; }
send_bin=$build/examples/qel-send
recv_bin=$build/examples/qel-recv
for f in "$send_bin" "$recv_bin"; do [ -x "$f" ] || { echo "missing $f (build the examples)" >&2; exit 1; }; done
for tool in ip tc cc python3 timeout ss awk stdbuf tr; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[[ " ${scenarios[*]} " != *" firewall "* && " ${scenarios[*]} " != *" multicast-midstream "* &&
   " ${scenarios[*]} " != *" outage "* && " ${scenarios[*]} " != *" path-dies "* &&
   " ${scenarios[*]} " != *" multicast-flap "* ]] ||
    command -v nft >/dev/null || { echo "nft is missing" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-faults.XXXXXX")
ns=qnf$$
A=${ns}a B=${ns}b M=${ns}m C=${ns}c
A_IP=10.83.0.1 B_IP=10.83.0.2
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    for n in "$A" "$B" "$M" "$C"; do ip netns del "$n" 2>/dev/null || true; done
    if [ -n "${QEL_BENCH_KEEP:-}" ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_a() { ip netns exec "$A" "$@"; }
in_b() { ip netns exec "$B" "$@"; }

# ---- the link ------------------------------------------------------------------------------

# Packets that a classifier sends to class 1:2 are dropped (its queue holds nothing); the rest go
# through class 1:1, whose rate is the link's.
set_filter() { # DEV NS BYTECODE
    ip netns exec "$2" tc filter del dev "$1" parent 1: 2>/dev/null
    ip netns exec "$2" tc filter add dev "$1" parent 1: bpf bytecode "$3"
}
# Classic BPF: A = a random 32-bit number; below the threshold: class 1:2 (dropped).
loss_bytecode() {
    local threshold
    threshold=$(awk -v p="$1" 'BEGIN { t = int(p / 100 * 4294967296); if (t > 4294967295) t = 4294967295; printf "%.0f", t }')
    echo "4,32 0 0 4294963256,53 0 1 $threshold,6 0 0 65537,6 0 0 65538"
}
set_loss() { # PERCENT, both directions
    set_filter qa "$A" "$(loss_bytecode "$1")"
    set_filter qb "$B" "$(loss_bytecode "$1")"
}
set_down() { # 1: drop everything, both directions; 0: loss-free
    if [ "$1" = 1 ]; then
        set_filter qa "$A" "1,6 0 0 65538"
        set_filter qb "$B" "1,6 0 0 65538"
    else
        set_loss 0
    fi
}
set_rate() { # MBIT (0: unlimited) on the sender's side, with 50 ms of queue
    local rate=$1 limit
    if [ "$rate" = 0 ]; then rate=100000; limit=$((64 * 1024 * 1024)); else limit=$((rate * 1000000 / 8 / 20)); fi
    in_a tc class change dev qa parent 1: classid 1:1 htb rate "${rate}mbit" ceil "${rate}mbit" burst 64k \
        quantum 1514
    in_a tc qdisc replace dev qa parent 1:1 handle 10: bfifo limit "$limit"
}

direct_device() { # NS DEV: up, with the classes set_filter and set_rate use
    # One packet on the wire per packet seen by the classifier.
    ip -n "$1" link set "$2" gso_max_segs 1 gso_max_size 1500
    ip -n "$1" link set "$2" up
    ip netns exec "$1" tc qdisc add dev "$2" root handle 1: htb default 1 r2q 100000
    ip netns exec "$1" tc class add dev "$2" parent 1: classid 1:1 htb rate 100gbit
    ip netns exec "$1" tc class add dev "$2" parent 1: classid 1:2 htb rate 100gbit
    ip netns exec "$1" tc qdisc add dev "$2" parent 1:2 handle 2: pfifo limit 0
    ip netns exec "$1" tc qdisc add dev "$2" parent 1:1 handle 10: bfifo limit $((64 * 1024 * 1024))
}

link_direct() {
    for n in "$A" "$B"; do ip netns add "$n"; ip -n "$n" link set lo up; done
    ip -n "$A" link add qa type veth peer name qb netns "$B"
    ip -n "$A" addr add $A_IP/24 dev qa
    ip -n "$B" addr add $B_IP/24 dev qb
    direct_device "$A" qa
    direct_device "$B" qb
    ip -n "$A" route add 224.0.0.0/4 dev qa
    ip -n "$B" route add 224.0.0.0/4 dev qb
    set_loss 0
    echo "  (TCP congestion control in the namespaces: $(in_a cat /proc/sys/net/ipv4/tcp_congestion_control))"
}

relay_settings=$work/relay.settings
link_relayed() {
    cc -O2 -o "$work/netem_relay" "$top/bench/netem_relay.c" || exit 1
    for n in "$A" "$B" "$M"; do ip netns add "$n"; ip -n "$n" link set lo up; done
    ip -n "$M" tuntap add dev qa mode tun
    ip -n "$M" tuntap add dev qb mode tun
    echo "delay_ms 0" >"$relay_settings"
    ip netns exec "$M" "$work/netem_relay" qa qb "$relay_settings" >"$work/relay.out" 2>&1 &
    relay_pid=$!
    pids+=("$relay_pid")
    for _ in $(seq 50); do grep -q running "$work/relay.out" && break; sleep 0.1; done
    ip -n "$M" link set qa netns "$A"
    ip -n "$M" link set qb netns "$B"
    ip -n "$A" addr add $A_IP/24 dev qa
    ip -n "$B" addr add $B_IP/24 dev qb
    for side in "$A qa" "$B qb"; do
        set -- $side
        # The relay is a user process: a deep device queue keeps a busy moment from losing packets.
        ip -n "$1" link set "$2" txqueuelen 20000 up
        ip -n "$1" route add 224.0.0.0/4 dev "$2"
    done
    echo "  (TCP congestion control in the namespaces: $(in_a cat /proc/sys/net/ipv4/tcp_congestion_control))"
}
relay() { # key value ... (the rest back to none)
    printf '%s %s\n' "$@" >"$relay_settings"
    kill -HUP "$relay_pid"
    sleep 0.2
}

unlink_all() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    pids=()
    for n in "$A" "$B" "$M" "$C"; do ip netns del "$n" 2>/dev/null || true; done
}

# ---- sender and receivers ------------------------------------------------------------------

# Both kinds of UDP sending are off by default; receivers choose among the rest by what they offer.
# The sender logs what it drops itself (a receiver's backlog, a full queue): frames missing at a
# receiver are told apart from frames lost on the link by that log.
sender_env=(qel.unicast.send.enable=true qel.multicast.send.enable=true qel.log.enable=true qel.log.level=info
            "qel.log.dir=$work/sender-logs")
declare -A offer=(
    [control]="qel.tcp.recv.enable=false qel.unicast.recv.enable=false qel.rudp.recv.enable=false qel.multicast.recv.enable=false"
    [multi-TCP]="qel.unicast.recv.enable=false qel.rudp.recv.enable=false qel.multicast.recv.enable=false"
    [QUIC]="qel.tcp.recv.enable=false qel.unicast.recv.enable=false qel.multicast.recv.enable=false"
    [UDP]="qel.tcp.recv.enable=false qel.rudp.recv.enable=false qel.multicast.recv.enable=false"
    [multicast]="qel.tcp.recv.enable=false qel.unicast.recv.enable=false qel.rudp.recv.enable=false"
)
transports=(control multi-TCP QUIC UDP multicast)
if [ ${#chosen_transports[@]} -gt 0 ]; then
    for t in "${chosen_transports[@]}"; do
        [ -n "${offer[$t]:-}" ] || { echo "unknown transport $t (one of ${transports[*]})" >&2; exit 2; }
    done
    transports=("${chosen_transports[@]}")
fi

recv_by=()
recv_env=()
recv_flags=()
sender_pid=
start_sender() { # NAME [COMMAND...]: sets sender_port (the command: qel-send at 60 frames/s)
    local out=$work/send.$1.out
    local -a command=("$send_bin" -r 60 -s 900 "$1")
    [ $# -gt 1 ] && command=("${@:2}")
    mkdir -p "$work/sender-logs"
    # No wrapper process: the pid is the sender's own (-s bounds its life).
    ip netns exec "$A" env "${sender_env[@]}" "${command[@]}" >"$out" 2>&1 &
    sender_pid=$!
    pids+=("$sender_pid")
    for _ in $(seq 150); do grep -q '^source' "$out" && break; sleep 0.1; done
    grep -q '^source' "$out" || { echo "the sender did not start:"; cat "$out"; exit 1; }
    sender_port=
    for _ in $(seq 50); do
        sender_port=$(in_a ss -ltnpH 2>/dev/null | awk -v p="pid=$sender_pid," '
            index($0, p) { n = split($4, a, ":"); port = a[n]; if (port >= 5961 && (best == "" || port < best)) best = port }
            END { print best }')
        [ -n "$sender_port" ] && break
        sleep 0.1
    done
}
stop_sender() {
    kill -INT "$sender_pid" 2>/dev/null
    wait "$sender_pid" 2>/dev/null
    sender_report
}

log_time() { date '+%Y-%m-%d %H:%M:%S.%3N'; }

# After the sender ended (its log is written in batches): per receiver run, the video frames the
# sender dropped itself and how often it closed a receiver's connection because its queue was full
# or because a transport could not complete a send.
sender_report() {
    [ -s "$work/runs" ] || return 0
    echo "  the sender's own drops during each run (its log):"
    local line label start end
    while IFS='|' read -r label start end; do
        awk -v s="[$start]" -v e="[$end]" -v l="$label" '
            { t = $1 " " $2 }
            t >= s && t <= e && /dropped on pop/ { d++ }
            # A line a second per receiver with the counts; an older sender wrote one per drop.
            t >= s && t <= e && /dropped on send/ {
                if (match($0, /[0-9]+ video and [0-9]+ audio buffers dropped on send/)) {
                    split(substr($0, RSTART, RLENGTH), n, " "); d += n[1] + n[4]
                } else d++
            }
            t >= s && t <= e && /maximum send queue|send queue reached its limit/ { q++ }
            t >= s && t <= e && /could not complete a send/ { f++ }
            END { printf "    %-46s frames dropped %d, connections closed (queue full) %d, (a transport send failed) %d\n", l, d, q, f }
        ' "$work"/sender-logs/qel_log_*.txt
    done <"$work/runs"
    : >"$work/runs"
    mkdir -p "$work/sender-logs/done"
    mv "$work"/sender-logs/qel_log_*.txt "$work/sender-logs/done/" 2>/dev/null
}

columns='%-10s %-36s %6s %6s %6s %7s %9s %7s %8s %8s %5s'
header() {
    printf "\n$columns\n" transport impairment video "fps" audio missing dropped "first s" "p50 ms" "p99 ms" "recon"
}

# qel-recv's summary line is tab-separated "name value..." fields; read them by name, since
# releases add fields (e.g. "first"). summary["video"] is "N (F frames/s)", summary["frames"]
# "first F last L missing M", and so on.
summary_awk='
function read_summary(line,    n, i, fields, name, value) {
    delete summary
    n = split(line, fields, "\t")
    for (i = 1; i <= n; i++) {
        name = fields[i]; sub(/ .*/, "", name)
        value = fields[i]; sub(/^[^ ]* ?/, "", value)
        summary[name] = value
    }
}
function word(name, k,    w) { split(summary[name], w, /[ ()]+/); return w[k] }'

# run_recv TRANSPORT LABEL [SECONDS] [ACTION...]: one receiver in B, by address unless recv_by
# holds its qel-recv arguments (recv_env: settings of its own); ACTION runs in the background
# while it captures (e.g. an outage schedule). Prints one row; leaves the
# receiver's output in $last_out (each line after the time it came, seconds since the epoch, and a
# tab) and its log in $last_log.
run_recv() {
    local transport=$1 label=$2 capture=${3:-$seconds}
    shift 3 2>/dev/null || shift $#
    local tag=${transport}.${label//[^A-Za-z0-9.]/_}.$RANDOM
    local logs=$work/log.$tag
    mkdir -p "$logs"
    last_out=$work/recv.$tag.out
    local started_epoch=$EPOCHREALTIME
    # shellcheck disable=SC2086
    local -a by=("${recv_by[@]}")
    [ ${#by[@]} -gt 0 ] || by=(-a "$A_IP:$sender_port")
    # qel-recv's exit status ends the output ("exit N"); a status line (--status in recv_flags) ends
    # with a carriage return rather than a newline, so each becomes a line of its own.
    {
        # shellcheck disable=SC2086
        in_b env ${offer[$transport]:-} "${recv_env[@]}" qel.log.enable=true qel.log.level=info "qel.log.dir=$logs" \
            timeout -k 5 $((capture + 60)) "$recv_bin" "${by[@]}" -t "$capture" "${recv_flags[@]}"
        echo "exit $?"
    } 2>&1 | stdbuf -oL tr '\r' '\n' |
        while IFS= read -r line; do printf '%s\t%s\n' "$EPOCHREALTIME" "$line"; done >"$last_out" &
    local receiver=$! started
    started=$(log_time)
    pids+=("$receiver")
    local action=
    if [ $# -gt 0 ]; then "$@" & action=$!; fi
    wait "$receiver"
    echo "$transport, $label|$started|$(log_time)" >>"$work/runs"
    [ -n "$action" ] && wait "$action"
    last_log=$(cat "$logs"/qel_log_*.txt 2>/dev/null)
    local reconnects first_logged
    reconnects=$(grep -c 'disconnected from' <<<"$last_log")
    # For a qel-recv whose summary gives no "first": when the log first says media came.
    first_logged=$(awk -v s="$started_epoch" '/receiving via/ {
            t = $1 " " $2; gsub(/[-:\[\]]/, " ", t); split(t, p, " ")
            printf "~%.1f", mktime(p[1] " " p[2] " " p[3] " " p[4] " " p[5] " " int(p[6])) + (p[6] - int(p[6])) - s
            exit }' <<<"$last_log")
    awk -v t="$transport" -v l="$label" -v r="$reconnects" -v logged="${first_logged:--}" -v fmt="$columns\n" \
        "$summary_awk"'
        { sub(/^[0-9.]+\t/, "") }
        /^video / {
            read_summary($0)
            first = ("first" in summary) ? summary["first"] : logged
            printf fmt, t, l, word("video", 1), word("video", 2), word("audio", 1), word("frames", 6),
                word("dropped", 1), first, word("steady", 3), word("steady", 5), r
            found = 1
        }
        END { if (!found) printf fmt, t, l, "-", "-", "-", "-", "-", "-", "-", "-", r }' "$last_out"
    grep -q 'receiving via' <<<"$last_log" || echo "    (the receiver's log names no media transport)"
}

# The transports the receiver's log says media came by, in the order they first did (run_recv
# already says when none did).
carriers() {
    awk '/receiving via/ { sub(/.*receiving via /, ""); if (!seen[$0]++) list = list (list == "" ? "" : ", ") $0 }
         END { if (list != "") print "    media came by: " list }' <<<"$last_log"
}

# Lines of the last receiver's log that match REGEX, each with its time in seconds from EPOCH (in
# seconds since the epoch, e.g. when an impairment began or ended), at most MAX (default 6).
log_since() { # EPOCH REGEX [MAX]
    # The regular expression is matched against the message, not the logger's name (the source's).
    awk -v t0="$1" -v re="$2" '{ line = $0; sub(/^\[[^]]*\] \[[^]]*\] /, "", line) }
        line ~ re {
            t = $1 " " $2; gsub(/[-:\[\]]/, " ", t); split(t, p, " ")
            at = mktime(p[1] " " p[2] " " p[3] " " p[4] " " p[5] " " int(p[6])) + (p[6] - int(p[6])) - t0
            printf "    log %+8.2f s: %s\n", at, line
        }' <<<"$last_log" | head -n "${3:-6}"
}

# The same from the sender's log (once the sender ended: its log is written in batches), from 15 s
# before EPOCH on.
sender_log_since() { # EPOCH REGEX [MAX]
    local last_log
    last_log=$(cat "$work"/sender-logs/done/qel_log_*.txt 2>/dev/null)
    log_since "$1" "$2" 1000 | awk '{ at = $2 + 0 } at >= -15 { sub(/^    log/, "    sender'"'"'s log"); print }' | head -n "${3:-6}"
}

# What qel-recv wrote itself besides its summary (the line that says why no video came) and its
# exit status.
recv_says() {
    awk -F'\t' '$2 ~ /^qel-recv/ { sub(/^[0-9.]+\t/, ""); print "    " $0 }
                $2 ~ /^exit / { status = substr($2, 6) }
                END { print "    qel-recv exit status " (status == "" ? "-" : status) }' "$last_out"
}

# Seconds from EPOCH to the first video frame after the last receiver's longest time without
# video, which began when an impairment began at START (seconds since the epoch; the last frame
# before it came within a frame's time of START): START + gap - EPOCH, or "none" when that time
# lasted to the end of the capture.
next_frame_after() { # START EPOCH
    awk -F'\t' -v start="$1" -v t0="$2" "$summary_awk"'
        $2 ~ /^video / { end = $1; sub(/^[0-9.]+\t/, ""); read_summary($0); gap = summary["gap"] }
        END {
            if (gap == "") print "-"
            else if (start + gap >= end - 0.3) print "none"
            else printf "%.2f\n", start + gap - t0
        }' "$last_out"
}

# The last receiver's frames/s from EPOCH to the end of its capture: the mean of its status lines'
# rates (--status in recv_flags: "frames N fps F ..." once a second). A status line is read when
# the next output begins, up to a second late: those read in the first 1.5 s are left out.
fps_since() { # EPOCH
    awk -v t0="$1" '$2 == "frames" && $4 == "fps" && $1 >= t0 + 1.5 { sum += $5; n++ }
        END { if (n == 0) print "-"; else printf "%.1f (%d s)\n", sum / n, n }' "$last_out"
}

# An nftables table of the script's own in NS that drops everything in and out of the devices
# DEV... (the machine's loopback goes on; unfirewall lifts it).
cut_off() { # NS DEV...
    local n=$1 dev rules=
    shift
    unfirewall "$n"
    for dev in "$@"; do
        rules+="add rule inet qel_faults input iifname \"$dev\" counter drop"$'\n'
        rules+="add rule inet qel_faults output oifname \"$dev\" counter drop"$'\n'
    done
    # One transaction: the link goes silent in both directions at once, however busy the machine.
    ip netns exec "$n" nft -f - <<EOF
add table inet qel_faults
add chain inet qel_faults input { type filter hook input priority 0; }
add chain inet qel_faults output { type filter hook output priority 0; }
$rules
EOF
}

# ---- scenarios -----------------------------------------------------------------------------

scenario_loss() {
    echo "== random loss, both directions (direct link)"
    link_direct
    start_sender "faults-loss-$$"
    header
    for transport in "${transports[@]}"; do
        for loss in 0 0.1 1 5; do
            set_loss "$loss"
            run_recv "$transport" "loss $loss %"
        done
    done
    set_loss 0
    stop_sender
    unlink_all
}

scenario_delay() {
    echo "== delay and reordering (relay between two TUN devices)"
    link_relayed
    start_sender "faults-delay-$$"
    header
    for transport in "${transports[@]}"; do
        relay delay_ms 0
        run_recv "$transport" "no delay (relay)"
        for rtt in "${round_trips[@]}"; do
            relay delay_ms "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')"
            run_recv "$transport" "$rtt ms round trip"
        done
        relay delay_ms 5 jitter_ms 5
        run_recv "$transport" "5 ms +- 5 ms (reordering)"
    done
    relay delay_ms 0
    stop_sender
    unlink_all
    # What the relay itself lost (none, unless the machine was too busy for it).
    grep -- '->' "$work/relay.out" | sed 's/^/  relay: /'
}

scenario_delay_loss() {
    echo "== delay with random loss, both directions (relay between two TUN devices)"
    link_relayed
    start_sender "faults-delay-loss-$$"
    header
    local pair rtt loss
    for transport in "${transports[@]}"; do
        relay delay_ms 0
        run_recv "$transport" "no delay (relay)"
        for pair in "${delay_losses[@]}"; do
            rtt=${pair%%:*} loss=${pair#*:}
            relay delay_ms "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" loss "$loss"
            run_recv "$transport" "$rtt ms round trip, $loss % loss"
        done
    done
    relay delay_ms 0
    stop_sender
    unlink_all
    grep -- '->' "$work/relay.out" | sed 's/^/  relay: /'
}

# How often the last receiver's frame numbers started again (a sender that never restarted: a
# frame handed on after a newer one).
restarts() {
    awk "$summary_awk"'
        { sub(/^[0-9.]+\t/, "") }
        /^video / { read_summary($0); if ("restarts" in summary) print "    restarts " summary["restarts"] }' "$last_out"
}

scenario_paths() {
    echo "== two links: a direct one, and one through the relay; UDP unicast by the relayed link's address"
    link_relayed
    ip -n "$A" link add qd type veth peer name qe netns "$B"
    ip -n "$A" addr add 10.84.0.1/24 dev qd
    ip -n "$B" addr add 10.84.0.2/24 dev qe
    ip -n "$A" link set qd up
    ip -n "$B" link set qe up
    start_sender "faults-paths-$$"
    header
    relay delay_ms 0
    run_recv UDP "two links, no delay"
    restarts
    for rtt in "${round_trips[@]}"; do
        relay delay_ms "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')"
        run_recv UDP "two links, $rtt ms round trip on one"
        restarts
    done
    relay delay_ms 0
    stop_sender
    unlink_all
    grep -- '->' "$work/relay.out" | sed 's/^/  relay: /'
}

# The stream's own rate, from what crossed the link while one receiver took it.
measure_rate() { # SECONDS: writes the sender's rate in Mbit/s (from 3 s on) to $work/stream.mbit
    local before after
    sleep 3
    before=$(in_a cat /sys/class/net/qa/statistics/tx_bytes)
    sleep "$1"
    after=$(in_a cat /sys/class/net/qa/statistics/tx_bytes)
    echo $(((after - before) * 8 / 1000000 / $1)) >"$work/stream.mbit"
}

limited_window() { # SECONDS_BEFORE SECONDS_LIMITED MBIT
    sleep "$1"
    set_rate "$3"
    sleep "$2"
    set_rate 0
}

# qel-send sends a metadata line with its second S every second: how late each came, against
# the earliest (arrival - S) of the run, second by second. A backlog shows as growing lateness.
lateness() {
    awk -F'\t' '$2 ~ /^metadata/ && match($3, /seconds="[0-9]+"/) {
            n++; at[n] = $1; sec[n] = substr($3, RSTART + 9, RLENGTH - 10) + 0
            if (base == "" || $1 - sec[n] < base) base = $1 - sec[n]
        }
        END {
            if (n == 0) { print "    no metadata line came"; exit }
            line = "    lateness of each second'"'"'s metadata line (s):"
            for (i = 1; i <= n; i++) line = line sprintf(" %.1f", at[i] - sec[i] - base)
            print line
        }' "$last_out"
}

scenario_bandwidth() {
    echo "== a link slower than the stream (direct link, rate limit on the sender's side)"
    link_direct
    start_sender "faults-rate-$$"
    header
    for transport in "${transports[@]}"; do
        run_recv "$transport" "unlimited" "$seconds" measure_rate 5
        local stream limit
        stream=$(cat "$work/stream.mbit")
        limit=$((stream / 2))
        [ "$limit" -ge 1 ] || limit=1
        echo "    (stream $stream Mbit/s on the wire; limit $limit Mbit/s)"
        run_recv "$transport" "$limit Mbit/s, whole run" "$seconds" set_rate "$limit"
        set_rate 0
        lateness
        # Limited from 4 s to 10 s of a 16 s capture: how long until the full rate is back.
        run_recv "$transport" "$limit Mbit/s 4-10 s, then lifted" 16 limited_window 4 6 "$limit"
        set_rate 0
        lateness
    done
    stop_sender
    unlink_all
}

outage_window() { # SECONDS_BEFORE OUTAGE: everything in and out of the receiver's link dropped
    sleep "$1"
    cut_off "$B" qb
    date +%s.%N >"$work/outage.start"
    sleep "$2"
    unfirewall "$B"
    date +%s.%N >"$work/outage.end"
}

scenario_outage() {
    echo "== outages of the link (direct link; an nftables rule in the receiver's machine drops all in and out)"
    link_direct
    start_sender "faults-outage-$$"
    header
    local transport outage durations
    for transport in "${transports[@]}"; do
        case $transport in multi-TCP | QUIC) durations="1 3 12" ;; *) durations=12 ;; esac
        [ ${#chosen_outages[@]} -gt 0 ] && durations="${chosen_outages[*]}"
        for outage in $durations; do
            # Long enough after a long outage for keep-alive to notice a dead connection.
            local capture=20
            awk -v o="$outage" 'BEGIN { exit !(o >= 10) }' && capture=100
            run_recv "$transport" "silent ${outage} s from 5 s" "$capture" outage_window 5 "$outage"
            local started lifted
            started=$(cat "$work/outage.start") lifted=$(cat "$work/outage.end")
            # Frames come in order: those missing between the first and the last are the time
            # without video.
            # qel-send sends a metadata line every second: the longest wait for one is the time
            # without anything from the sender, to within a second.
            awk -F'\t' -v next_frame="$(next_frame_after "$started" "$lifted")" "$summary_awk"'
                $2 ~ /^metadata/ { if (last != "" && $1 - last > gap) gap = $1 - last; last = $1 }
                $2 ~ /^video / { line = $0; sub(/^[0-9.]+\t/, "", line); read_summary(line); missing = word("frames", 6) }
                END {
                    printf "    %d frames missing (%.1f s of video); from the lift to the next video frame %s s; longest wait for a metadata line %.1f s\n",
                        missing, missing / 60, next_frame, gap
                }' "$last_out"
            log_since "$lifted" 'disconnected from|connected to|no longer answers|timed out|multicast'
        done
    done
    stop_sender
    unlink_all
}

restart_sender_at() { # SECONDS: kills the sender and starts it again at once
    sleep "$1"
    kill -9 "$sender_pid"
    wait "$sender_pid" 2>/dev/null
    start_sender "faults-restart-$$"
    echo "$sender_port $sender_pid" >"$work/restarted"
    in_a ss -tanH "( sport = :5961 )" | awk '{ print $1 }' | sort | uniq -c >"$work/old-port"
}

scenario_restart() {
    echo "== a sender killed and started again (direct link)"
    link_direct
    start_sender "faults-restart-$$"
    echo "the sender listens on $sender_port"
    kill -9 "$sender_pid"
    wait "$sender_pid" 2>/dev/null
    start_sender "faults-restart-$$"
    echo "killed with no receiver and started again: it listens on $sender_port"
    header
    run_recv multi-TCP "sender killed at 4 s, restarted" 20 restart_sender_at 4
    read -r sender_port sender_pid <"$work/restarted"
    pids+=("$sender_pid")
    echo "    killed with a receiver connected and started again: it listens on $sender_port;"
    echo "    the old sender's sockets on 5961: $(tr -s ' \n' ' ' <"$work/old-port")"
    stop_sender

    echo "-- a QUIC receiver killed (SIGKILL) once its video flows, and another started at once: its"
    echo "   server takes the dead one's UDP port"
    start_sender "faults-receiver-$$"
    header
    local round pause
    for round in 1 2 3 4 5; do
        crash_quic_receiver
        run_recv QUIC "receiver killed, next one ($round)" 6
    done
    echo "-- a QUIC receiver stopped (SIGSTOP) at 4 s for a moment, then let go on (SIGCONT)"
    for pause in 0.5 1; do
        run_recv QUIC "receiver stopped $pause s" 10 stop_receiver_at 4 "$pause"
        awk -v stopped="$(cat "$work/stopped")" "$summary_awk"'
            /disconnected from/ && !lost {
                t = $1 " " $2; gsub(/[-:\[\]]/, " ", t); split(t, p, " ")
                lost = mktime(p[1] " " p[2] " " p[3] " " p[4] " " p[5] " " int(p[6])) + (p[6] - int(p[6])) - stopped
            }
            /^[0-9.]+\tvideo / { line = $0; sub(/^[0-9.]+\t/, "", line); read_summary(line); gap = summary["gap"] }
            END {
                printf "    longest wait for a video frame %s s; ", gap == "" ? "-" : gap
                if (lost) printf "the receiver lost its connection %.2f s after it was stopped\n", lost
                else print "the receiver kept its connection"
            }' <(printf '%s\n' "$last_log") "$last_out"
    done
    stop_sender
    unlink_all
}

# The QEL receivers running in the receiver's machine.
receivers_in_b() {
    local pid
    for pid in $(ip netns pids "$B"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = qel-recv ] && echo "$pid"
    done
}

# A QUIC receiver in the background, killed with SIGKILL once video flows (the link carries
# 300 KB in 0.1 s), at most 30 s after its start.
crash_quic_receiver() {
    local logs=$work/log.crashed.$RANDOM before after pid
    mkdir -p "$logs"
    # shellcheck disable=SC2086
    in_b env ${offer[QUIC]} qel.log.enable=true qel.log.level=info "qel.log.dir=$logs" \
        timeout -k 5 60 "$recv_bin" -a "$A_IP:$sender_port" -t 50 >/dev/null 2>&1 &
    local receiver=$!
    pids+=("$receiver")
    for _ in $(seq 300); do
        before=$(in_b cat /sys/class/net/qb/statistics/rx_bytes)
        sleep 0.1
        after=$(in_b cat /sys/class/net/qb/statistics/rx_bytes)
        [ $((after - before)) -gt 300000 ] && break
    done
    for pid in $(receivers_in_b); do kill -9 "$pid"; done
    wait "$receiver" 2>/dev/null
}

stop_receiver_at() { # SECONDS PAUSE: stops the receiver for PAUSE seconds
    sleep "$1"
    local pid
    pid=$(receivers_in_b)
    echo "$EPOCHREALTIME" >"$work/stopped"
    kill -STOP $pid
    sleep "$2"
    kill -CONT $pid
}

# From a third namespace, 4 s into the capture: bench/network_faults_stranger.py.
stranger() { # PORT
    sleep 1
    ip netns exec "$C" python3 "$top/bench/network_faults_stranger.py" "$B_IP" "$1" 30
}

scenario_stranger() {
    echo "== a stranger writes to a receiver's multi-TCP port (direct link, third machine c)"
    link_direct
    ip netns add "$C"
    ip -n "$C" link set lo up
    ip -n "$C" link add qc type veth peer name qd netns "$B"
    ip -n "$C" addr add 10.84.0.1/24 dev qc
    ip -n "$B" addr add 10.84.0.2/24 dev qd
    ip -n "$C" link set qc up
    ip -n "$B" link set qd up
    ip -n "$C" route add 10.83.0.0/24 via 10.84.0.2
    start_sender "faults-stranger-$$"
    header
    run_recv multi-TCP "nobody else" 30
    run_recv multi-TCP "a stranger's chunk at 4 s" 30 stranger_at_port
    cat "$work/stranger.out" 2>/dev/null
    stop_sender
    unlink_all
}
# The receiver listens on one multi-TCP port for video and one for audio: the video port is the
# one whose connections brought the most bytes.
stranger_at_port() {
    sleep 3
    local port
    port=$(in_b bash -c 'ss -ltnpH | awk "/qel-recv/ { n = split(\$4, a, \":\"); print \"L\", a[n] }"; ss -tniH state established' |
        awk '$1 == "L" { listening[$2] = 1; next }
             /^[0-9]/ { n = split($3, a, ":"); local = a[n]; next }
             { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_received:/) { split($i, b, ":"); bytes[local] += b[2] } }
             END { for (p in listening) if (best == "" || bytes[p] > bytes[best]) best = p; print best }')
    [ -n "$port" ] || { echo "    stranger: the receiver listens on no TCP port" >"$work/stranger.out"; return; }
    stranger "$port" 2>&1 | sed 's/^/    /' >"$work/stranger.out"
}

# A firewall is one nftables table of the script's own in the namespace it guards, with one rule
# that counts what it drops.
firewall() { # NS HOOK MATCH...: drops at HOOK (input or output) what MATCH matches
    local n=$1 hook=$2
    shift 2
    unfirewall "$n"
    ip netns exec "$n" nft add table inet qel_faults
    ip netns exec "$n" nft add chain inet qel_faults "$hook" "{ type filter hook $hook priority 0; }"
    ip netns exec "$n" nft add rule inet qel_faults "$hook" "$@" counter drop
}
unfirewall() { ip netns exec "$1" nft delete table inet qel_faults 2>/dev/null; }
firewall_dropped() { # NS
    ip netns exec "$1" nft list table inet qel_faults |
        awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
}

# firewall_run LABEL [NS HOOK MATCH...]: one receiver with its default transports, behind the rule.
firewall_run() {
    local label=$1
    shift
    [ $# -gt 0 ] && firewall "$@"
    run_recv default "$label" "$firewall_seconds"
    carriers
    if [ $# -gt 0 ]; then
        echo "    (the rule dropped $(firewall_dropped "$1") packets)"
        unfirewall "$1"
    fi
}

scenario_firewall() {
    echo "== a firewall (direct link, an nftables rule on one side; the receiver's default transports)"
    link_direct
    firewall_seconds=$((seconds > 30 ? seconds : 30))
    # The sender's defaults: no UDP unicast, no multicast.
    local -a sender_env=(qel.log.enable=true qel.log.level=info "qel.log.dir=$work/sender-logs")
    echo "-- a sender with its defaults (it offers QUIC, multi-TCP and the control connection)"
    start_sender "faults-firewall-$$"
    header
    firewall_run "nothing in the way"
    firewall_run "UDP dropped, receiver's input" "$B" input meta l4proto udp
    firewall_run "UDP dropped, sender's output" "$A" output meta l4proto udp
    stop_sender
    sender_env+=(qel.multicast.send.enable=true)
    echo "-- a sender with multicast on (qel.multicast.send.enable=true)"
    start_sender "faults-firewall-mc-$$"
    header
    firewall_run "nothing in the way"
    firewall_run "multicast dropped, receiver's input" "$B" input ip daddr 224.0.0.0/4
    firewall_run "multicast dropped, sender's output" "$A" output ip daddr 224.0.0.0/4
    stop_sender
    unlink_all
}

# The receiver's groups dropped on its input from 10 s into the capture, for 20 s.
multicast_stops_midstream() {
    sleep 10
    firewall "$B" input ip daddr 224.0.0.0/4
    sleep 20
    echo "    (the rule dropped $(firewall_dropped "$B") packets)" >"$work/midstream.out"
    unfirewall "$B"
}

scenario_multicast_midstream() {
    echo "== multicast that stops mid-stream (direct link, the receiver's input drops the groups 10-30 s in)"
    link_direct
    local -a sender_env=(qel.multicast.send.enable=true qel.log.enable=true qel.log.level=info
                         "qel.log.dir=$work/sender-logs")
    start_sender "faults-midstream-$$"
    header
    run_recv multicast "nothing in the way" 40
    carriers
    run_recv multicast "groups dropped 10-30 s" 40 multicast_stops_midstream
    carriers
    cat "$work/midstream.out" 2>/dev/null
    grep -h 'multicast groups' <<<"$last_log" | sed 's/^/    /'
    run_recv default "groups dropped 10-30 s, default transports" 40 multicast_stops_midstream
    carriers
    cat "$work/midstream.out" 2>/dev/null
    grep -h 'multicast groups' <<<"$last_log" | sed 's/^/    /'
    stop_sender
    unlink_all
}

# A name listed first at a port that takes connections and never answers (bench/
# network_faults_listings.py), then at the sender; the receiver finds it only there.
scenario_silent_listing() {
    echo "== a name listed first where nothing answers (direct link; an external discovery server in b lists it)"
    link_direct
    start_sender "faults-silent-$$"
    local name
    name=$(sed -n 's/^source\t//p' "$work/send.faults-silent-$$.out" | head -1)
    ip netns exec "$A" python3 "$top/bench/network_faults_listings.py" silent 5900 900 >/dev/null 2>&1 &
    pids+=($!)
    in_b python3 "$top/bench/network_faults_listings.py" list 5959 900 "$name" "$A_IP:5900" "$A_IP:$sender_port" \
        >"$work/listings.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do grep -q running "$work/listings.out" && break; sleep 0.1; done
    header
    local -a recv_by=(-n "$name")
    local -a recv_env=(qel.networks.discovery=127.0.0.1:5959 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent-qel-bench/bus)
    run_recv default "listed first at a silent port" 20
    carriers
    grep -E 'greet|connected to|disconnected from' <<<"$last_log" | sed 's/^/    log: /' | head -4
    stop_sender
    unlink_all
}

# A multicast sender that sends only texts for 7 s after its receiver connected, then video.
scenario_quiet_start() {
    echo "== a multicast sender quiet for 7 s after its receiver connected, a text every 0.5 s meanwhile (direct link)"
    cc -O2 -I"$top/include" -I"$top/examples" -o "$work/quiet_start_sender" "$top/bench/quiet_start_sender.c" \
        "$top/examples/run_control.c" -L"$build/src" -lqel \
        -Wl,-rpath,"$build/src" || exit 1
    link_direct
    local -a sender_env=(qel.multicast.send.enable=true qel.log.enable=true qel.log.level=info
                         "qel.log.dir=$work/sender-logs")
    local transport
    header
    for transport in multicast default; do
        start_sender "faults-quiet-$$" "$work/quiet_start_sender" "faults-quiet-$$" 7 900
        run_recv "$transport" "video 7 s after the connection" 20
        carriers
        grep -hE 'multicast groups|transport' <<<"$last_log" | grep -v 'receiving via' | sed 's/^/    log: /' | head -4
        stop_sender
    done
    unlink_all
}

# ---- a UDP path that dies, a long path, a restart by address, multicast that comes and goes ----

# A second direct link beside the first (qd in a, qe in b, 10.84.0.0/24), alike.
second_link() {
    ip -n "$A" link add qd type veth peer name qe netns "$B"
    ip -n "$A" addr add 10.84.0.1/24 dev qd
    ip -n "$B" addr add 10.84.0.2/24 dev qe
    direct_device "$A" qd
    direct_device "$B" qe
}

adapter_dies_at() { # SECONDS: the receiver's second adapter (qe) drops all in and out from then on
    sleep "$1"
    cut_off "$B" qe
    date +%s.%N >"$work/died"
}

scenario_path_dies() {
    echo "== a UDP path that dies: two alike direct links, UDP unicast by the first link's address (the sender"
    echo "   learns four paths, two over each link); the receiver's second adapter dead from 10 s in, for good"
    link_direct
    second_link
    start_sender "faults-path-dies-$$"
    local -a recv_flags=(--status)
    header
    run_recv UDP "two links, nothing dies" "$seconds"
    restarts
    run_recv UDP "second adapter dead from 10 s" 30 adapter_dies_at 10
    echo "    (the rule dropped $(firewall_dropped "$B") packets)"
    unfirewall "$B"
    local died gap
    died=$(cat "$work/died")
    gap=$(awk -F'\t' "$summary_awk"'$2 ~ /^video / { sub(/^[0-9.]+\t/, ""); read_summary($0); print summary["gap"] }' "$last_out")
    echo "    longest gap without video ${gap:--} s; frames/s from the end of that gap + 1 s: $(fps_since "$(awk -v d="$died" -v g="${gap:-0}" 'BEGIN { printf "%.3f", d + g + 1 }')");"
    echo "    frames/s 3 s before the adapter died: $(awk -v t0="$died" '$2 == "frames" && $4 == "fps" && $1 >= t0 - 4.5 && $1 < t0 { s += $5; n++ } END { if (n) printf "%.1f", s / n; else print "-" }' "$last_out")"
    restarts
    log_since "$died" 'no longer answers|timed out|disconnected from|path' 8
    stop_sender
    sender_log_since "$died" 'no longer answers|timed out|(^|[^-])path([^-]|$)' 8
    unlink_all
}

scenario_long_path() {
    echo "== a long path: a receiver by address through the relay (a sender with its defaults, the receiver's"
    echo "   default transports, 30 s captures)"
    link_relayed
    # Multicast does not cross a long path: the sender's defaults (QUIC, multi-TCP, the control connection).
    local -a sender_env=(qel.log.enable=true qel.log.level=info "qel.log.dir=$work/sender-logs")
    start_sender "faults-long-path-$$"
    header
    local rtt
    for rtt in 0 600 1200; do
        relay delay_ms "$((rtt / 2))"
        run_recv default "$rtt ms round trip" 30
        carriers
        recv_says
        echo "    the log's time-outs: $(grep -c 'timed out' <<<"$last_log"); its lines about connecting:"
        grep -E 'timed out|greet|connected to|disconnected from|connect(ing|ion) (to|attempt)' <<<"$last_log" | sed 's/^\[[^]]*\] \[[^]]*\] /      /' | head -4
    done
    relay delay_ms 0
    stop_sender
    unlink_all
    grep -- '->' "$work/relay.out" | sed 's/^/  relay: /'
}

# SIGINT to the sender, then, once it ended, the same command again at once.
stop_and_restart_sender_at() { # SECONDS
    sleep "$1"
    local old=$sender_pid
    date +%s.%N >"$work/stopped"
    kill -INT "$old"
    # The sender is the script's child, not this subshell's: once it ended it is gone or a zombie.
    local ended=
    for _ in $(seq 200); do
        if [ ! -e "/proc/$old" ] || [ "$(awk '{ print $3 }' "/proc/$old/stat" 2>/dev/null)" = Z ]; then ended=1; break; fi
        sleep 0.05
    done
    [ -n "$ended" ] || { echo "    the sender had not ended 10 s after SIGINT: killed" >"$work/restart.note"; kill -9 "$old"; }
    date +%s.%N >"$work/relaunched"
    in_a ss -tanH "( sport = :5961 )" | awk '{ print $1 }' | sort | uniq -c >"$work/old-port"
    start_sender "faults-restart-address-$$"
    echo "$sender_port $sender_pid" >"$work/restarted"
}

scenario_restart_address() {
    echo "== a sender stopped (SIGINT) and started again at once while a receiver by address is connected (direct link)"
    link_direct
    start_sender "faults-restart-address-$$"
    echo "  the sender listens on $sender_port; the receiver connects to $A_IP:$sender_port (default transports)"
    : >"$work/restart.note"
    header
    run_recv default "sender stopped at 5 s, started again" 20 stop_and_restart_sender_at 5
    read -r sender_port sender_pid <"$work/restarted"
    pids+=("$sender_pid")
    local stopped relaunched next
    stopped=$(cat "$work/stopped") relaunched=$(cat "$work/relaunched")
    cat "$work/restart.note"
    next=$(next_frame_after "$stopped" "$relaunched")
    echo "    the sender ended $(awk -v a="$stopped" -v b="$relaunched" 'BEGIN { printf "%.2f", b - a }') s after SIGINT; started again, it listens on $sender_port"
    echo "    the old sender's sockets on 5961 then: $(tr -s ' \n' ' ' <"$work/old-port")"
    echo "    the longest time without video: $(awk -F'\t' "$summary_awk"'$2 ~ /^video / { sub(/^[0-9.]+\t/, ""); read_summary($0); print summary["gap"] }' "$last_out") s"
    if [ "$next" = none ]; then echo "    no video frame came after the restart"
    else echo "    from the restart to the next video frame: $next s"; fi
    recv_says
    log_since "$relaunched" 'disconnected from|connected to|no longer answers|timed out'
    stop_sender
    unlink_all
}

# The receiver's groups dropped on its input for 3 s of every 6 s.
multicast_flaps() { # SECONDS_BEFORE CYCLES
    sleep "$1"
    date +%s.%N >"$work/flaps.start"
    local dropped=0
    for _ in $(seq "$2"); do
        firewall "$B" input ip daddr 224.0.0.0/4
        sleep 3
        dropped=$((dropped + $(firewall_dropped "$B")))
        unfirewall "$B"
        sleep 3
    done
    echo "    (the rule dropped $dropped packets in $2 drops)" >"$work/flaps.out"
}

# Whether the last receiver warned about multicast, and when (seconds from EPOCH).
multicast_warning() { # EPOCH
    local first
    first=$(log_since "$1" '\[warning\].*multicast' 1)
    if [ -n "$first" ]; then echo "    it left multicast with a warning:"; echo "$first"
    else echo "    no multicast warning: it stayed on multicast"; fi
}

scenario_multicast_flap() {
    echo "== multicast that comes and goes (direct link; the receiver's input drops the groups 3 s of every 6 s"
    echo "   from 5 s in, for a minute; 67 s captures)"
    link_direct
    local -a sender_env=(qel.multicast.send.enable=true qel.log.enable=true qel.log.level=info
                         "qel.log.dir=$work/sender-logs")
    start_sender "faults-multicast-flap-$$"
    header
    run_recv multicast "nothing in the way" "$seconds"
    carriers
    local transport
    for transport in multicast default; do
        run_recv "$transport" "groups dropped 3 s of every 6 s" 67 multicast_flaps 5 10
        carriers
        cat "$work/flaps.out" 2>/dev/null
        multicast_warning "$(cat "$work/flaps.start")"
        log_since "$(cat "$work/flaps.start")" 'multicast' 6
    done
    stop_sender
    unlink_all
}

# The sender's open descriptors.
sender_fds() { ls "/proc/$sender_pid/fd" 2>/dev/null | wc -l; }

# bench/network_faults_udp_stranger.py in the receiver's machine, watching before the receiver
# starts: it answers from 50 ports of its own 5 s after its start, and answers the probes on them
# for 20 s.
start_udp_stranger() {
    : >"$work/udp-stranger.out"
    date +%s.%N >"$work/udp-stranger.start"
    in_b python3 "$top/bench/network_faults_udp_stranger.py" qb "$A_IP" "$B_IP" 50 5 20 >"$work/udp-stranger.out" 2>&1 &
    udp_stranger_pid=$!
    pids+=("$udp_stranger_pid")
    for _ in $(seq 100); do grep -q watching "$work/udp-stranger.out" && break; sleep 0.1; done
}
fds_at() { # SECONDS
    sleep "$1"
    sender_fds >"$work/fds.during"
}

scenario_udp_stranger() {
    echo "== a stranger in the receiver's machine answers a UDP unicast sender's hello from 50 ports of its own"
    echo "   (direct link; the receiver takes UDP unicast only; the stranger answers 5-25 s into a 40 s capture)"
    link_direct
    start_sender "faults-udp-stranger-$$"
    header
    local before
    before=$(sender_fds)
    run_recv UDP "nobody else" "$seconds"
    echo "    the sender's open descriptors: $before before, $(sender_fds) after"
    before=$(sender_fds)
    start_udp_stranger
    run_recv UDP "a stranger answers from 50 ports" 40 fds_at 24.5
    wait "$udp_stranger_pid"
    awk -F'\t' "$summary_awk"'$2 ~ /^video / { sub(/^[0-9.]+\t/, ""); read_summary($0); print "    the receiver'"'"'s longest gap without video " summary["gap"] " s" }' "$last_out"
    sed 's/^/    /' "$work/udp-stranger.out"
    echo "    the sender's open descriptors: $before before, $(cat "$work/fds.during") as the stranger ended, $(sender_fds) at the end"
    stop_sender
    sender_log_since "$(awk '{ printf "%.3f", $1 + 5 }' "$work/udp-stranger.start")" \
        'no longer answers|timed out|(^|[^-])path([^-]|$)|answer' 8
    unlink_all
}

# What qel-recv said on standard error, each line with its time in seconds from EPOCH.
recv_lines_since() { # EPOCH
    awk -F'\t' -v t0="$1" '$2 ~ /^qel-recv/ { printf "    %+7.2f s  %s\n", $1 - t0, substr($2, 1, 170) }' "$last_out"
}

# The last receiver's frames missing and longest time without video, from its summary.
summary_gap() {
    awk -F'\t' "$summary_awk"'$2 ~ /^video / { sub(/^[0-9.]+\t/, ""); read_summary($0)
        print "    frames missing " word("frames", 6) ", longest time without video " summary["gap"] " s, restarts " summary["restarts"] }' "$last_out"
}

# Limited from 5 s to 45 s of the capture, then lifted; the times are kept for the rows.
short_window() { # MBIT
    sleep 5
    date +%s.%N >"$work/limit.start"
    set_rate "$1"
    sleep 40
    set_rate 0
    date +%s.%N >"$work/limit.end"
}

scenario_short_link() {
    echo "== a link a little slower than the stream (direct link, rate limit on the sender's side from 5 s to"
    echo "   45 s of a 55 s capture; a sender offering UDP unicast and the control connection)"
    link_direct
    local -a sender_env=(qel.unicast.send.enable=true qel.rudp.send.enable=false qel.tcp.send.enable=false
                         qel.log.enable=true qel.log.level=info "qel.log.dir=$work/sender-logs")
    start_sender "faults-short-$$"
    header
    local -a saved_flags=("${recv_flags[@]}")
    recv_flags=(--status)
    local case rate label
    for case in "36 udp" "36 control" "25 control"; do
        set -- $case
        rate=$1
        if [ "$2" = udp ]; then
            firewall "$B" input meta l4proto udp
            recv_env=(qel.tcp.recv.enable=false qel.rudp.recv.enable=false qel.multicast.recv.enable=false)
            label="$rate Mbit/s, UDP dropped at the receiver"
        else
            recv_env=()
            label="$rate Mbit/s, control connection alone"
        fi
        run_recv "$( [ "$2" = udp ] && echo default || echo control )" "$label" 55 short_window "$rate"
        unfirewall "$B"
        set_rate 0
        summary_gap
        echo "    frames/s while limited: $(awk -v s="$(cat "$work/limit.start")" -v e="$(cat "$work/limit.end")" \
            '$2 == "frames" && $4 == "fps" && $1 >= s + 1.5 && $1 <= e { sum += $5; n++ } END { if (n) printf "%.1f", sum / n; else print "-" }' "$last_out")"
        echo "    frames/s in each second after the lift: $(awk -v e="$(cat "$work/limit.end")" \
            '$2 == "frames" && $4 == "fps" && $1 >= e && n < 5 { printf " %.0f", $5; n++ }' "$last_out")"
        recv_lines_since "$(cat "$work/limit.start")"
    done
    recv_env=()
    recv_flags=("${saved_flags[@]}")
    stop_sender
    unlink_all
}

scenario_long_lossy() {
    echo "== a long lossy path: 600 ms of round trip and 5 % loss each way through the relay, the receiver's"
    echo "   input dropping multicast (a sender with multicast on; the receiver's default transports, 60 s)"
    link_relayed
    start_sender "faults-long-lossy-$$"
    header
    relay delay_ms 300 loss 5
    firewall "$B" input ip daddr 224.0.0.0/4
    local start=$EPOCHREALTIME
    run_recv default "600 ms, 5 %, multicast dropped" 60
    unfirewall "$B"
    relay delay_ms 0
    carriers
    recv_lines_since "$start"
    recv_says
    stop_sender
    unlink_all
}

# Eight receivers on multicast, each logging the sender's connection count it was told by the
# sender's own status lines.
scenario_herd() {
    echo "== eight receivers on multicast whose machine drops multicast from 10 s on (direct link, 90 s)"
    link_direct
    start_sender "faults-herd-$$"
    local i start
    start=$EPOCHREALTIME
    for i in $(seq 8); do
        # shellcheck disable=SC2086
        in_b env ${offer[multicast]} qel.tcp.recv.enable=true qel.rudp.recv.enable=true \
            timeout -k 5 150 "$recv_bin" -a "$A_IP:$sender_port" -t 90 >"$work/herd.$i.out" 2>&1 &
        pids+=("$!")
    done
    ( sleep 10; firewall "$B" input ip daddr 224.0.0.0/4 ) &
    # The sender's established connections on its port, once a second.
    for _ in $(seq 90); do
        in_a ss -tnH state established "( sport = :$sender_port )" 2>/dev/null | wc -l
        sleep 1
    done | awk '{ n[NR] = $1; if ($1 > most) most = $1 } END {
        line = "    the sender'"'"'s connections each second:"; for (i = 1; i <= NR; i++) line = line " " n[i]
        print line; print "    the most at once: " most }'
    wait
    unfirewall "$B"
    stop_sender
    unlink_all
}

scenario_refused() {
    echo "== a receiver by address at a port nobody listens on (direct link, 10 s)"
    link_direct
    in_a nft add table inet qel_faults
    in_a nft add chain inet qel_faults input "{ type filter hook input priority 0; }"
    in_a nft add rule inet qel_faults input tcp dport 5999 tcp flags syn counter accept
    in_b timeout -k 5 10 "$recv_bin" -a "$A_IP:5999" -t 10 >/dev/null 2>&1
    echo "    connect attempts in 10 s: $(in_a nft list table inet qel_faults |
        awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }')"
    unlink_all
}

for s in "${scenarios[@]}"; do "scenario_${s//-/_}"; done
