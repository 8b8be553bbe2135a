#!/usr/bin/env bash
# 1080p60 sender and receiver through libqel beside what users would otherwise run: Debian's
# ffmpeg sending the same picture size and rate as intra-only mjpeg (-q:v 1, its best quality)
# over UDP and over SRT to a second ffmpeg that decodes it. Both senders loop the same test card
# of 120 frames (~500 MB) from memory, more than the last-level cache holds: each picture is read
# from memory, as a captured frame is, and not from a cache a drawn picture would still be in.
# The libqel pair runs twice: its receiver taking the pictures as UYVY, the library's default and
# what ffmpeg's receiver does too (it decodes to its own 4:2:2 planes and converts nothing), and
# taking them as BGRX, which adds a conversion of every picture; then as four pairs at once, and
# once as 1080i (the card's pictures sent as interlaced frames, 30 a second: 60 fields).
# libqel's senders keep the card in ordinary 4 KB pages, as most applications' frames are (a
# buffer from malloc, a decoder's pool, a capture card's ring); --huge-pages puts it in huge pages
# instead. Run the script once each way to see both.
# What 4 KB pages cost depends on the machine more than on the library. On a virtual machine whose
# hypervisor keeps the guest's page tables in shadow, the first touch of a page whose translation
# it no longer holds waits for the hypervisor to refill it, a few microseconds. A card of 120
# frames gives each picture pages not touched for two seconds: about 1,000 such waits a picture
# whoever reads it (a second thread reading the same picture waits no more), where a capture ring
# or decoder pool of a few frames keeps its pages' translations and costs little more than huge
# pages.
# Not part of CI; run it on an otherwise quiet machine, each way, and with the tree before by
# --build (pinning the whole script to the same cores each time: taskset -c 0-3 bench/...).
#
#   bench/compare_ffmpeg.sh [--seconds N] [--build DIR] [--recv PATH] [--sender PATH] [--work DIR]
#                           [--huge-pages]
#
#   --seconds N  length of each run (default 10)
#   --build DIR  build tree holding bench/card_sender and examples/qel-recv (default build/release)
#   --recv PATH  the receiver program (default DIR/examples/qel-recv); an older build's qel-recv
#                may lack --uyvy: point this at a newer one linked against that build's library
#                (both programs use only the exported interface), else its UYVY rows are left out
#   --sender PATH the sending program (default DIR/bench/card_sender); an older build's card_sender
#                keeps its card in huge pages whatever is asked and has no -H or -i: point this at
#                a newer one. Both programs run with DIR's library, whichever build made them.
#   --work DIR   where the test card is kept between runs (default $TMPDIR/qel-bench, ~500 MB)
#   --huge-pages libqel's senders hold the card in huge pages (card_sender -H), not 4 KB pages
#   QEL_BENCH_KEEP=1 keeps each pair's logs under the work directory.
#
# Each pair runs in a network namespace of its own (unshare -rn): its loopback carries nothing
# else, so the bytes it sent are the pair's bit rate, and no port clashes with anything outside.
# CPU cores = user + system time of both processes per second of video sent (libqel's sender
# less what it spent loading the card before its first frame); Mbit/s = bytes on
# the loopback per second of video; speed = video seconds per wall second of the sender (below 1:
# the machine was too busy for real time). Drops = frames sent to a receiver - frames it decoded
# (how each pair tells which frames were sent to it: below). Send-to-capture latency exists only
# for libqel: ffmpeg's pipeline carries no per-frame send time across processes. "p99 >1s" leaves
# out each receiver's first second: the start of a connection is slower than what follows.
# A row whose senders sent less than half the frames asked, or whose CPU figure is negative or
# missing, says "failed": its figures would measure the machine's load, not the pair.
set -euo pipefail

seconds=10
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/release
recv_program=
send_program=
work=${TMPDIR:-/tmp}/qel-bench
memory=ordinary
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --recv) recv_program=$2; shift 2 ;;
    --sender) send_program=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --huge-pages) memory=huge; shift ;;
    *) echo "usage: $0 [--seconds N] [--build DIR] [--recv PATH] [--sender PATH] [--work DIR] [--huge-pages]" >&2
       exit 2 ;;
    esac
done
# Each pair runs in a directory of its own: the build tree must be named from anywhere.
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build tree at $build" >&2; exit 1; }
recv_program=${recv_program:-$build/examples/qel-recv}
if [ -e "$recv_program" ]; then
    recv_program=$(cd "$(dirname "$recv_program")" && pwd)/$(basename "$recv_program")
fi
send_program=${send_program:-$build/bench/card_sender}
if [ -e "$send_program" ]; then
    send_program=$(cd "$(dirname "$send_program")" && pwd)/$(basename "$send_program")
fi
# A program made by another build finds this build's library first (its own run path comes after).
library_path=$build/src${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
for tool in ffmpeg /usr/bin/time unshare ip timeout; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

mkdir -p "$work"
card=$work/card-1080p60.uyvy
card_bytes=$((1920 * 1080 * 2 * 120))
if [ ! -f "$card" ] || [ "$(stat -c %s "$card")" -ne "$card_bytes" ]; then
    echo "making the test card (120 frames of 1920x1080 UYVY) in $card"
    ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 120 \
        -pix_fmt uyvy422 -f rawvideo "$card"
fi
runs=$(mktemp -d "$work/run.XXXXXX")
[ -n "${QEL_BENCH_KEEP:-}" ] || trap 'rm -rf "$runs"' EXIT

rows=()
columns='%-28s %9s %9s %7s %7s %8s %6s %7s'
add_row() { rows+=("$(printf "$columns" "$@")"); }

# run_pair DIR 'receiver command' 'sender command': runs the receiver, then the sender, in a
# private network namespace, each under /usr/bin/time; leaves recv.time, send.time, recv.log,
# send.log and lo.bytes in DIR. Both commands are bounded by timeout, and killed 5 s later when
# they do not end on SIGINT (ffmpeg over SRT on a busy machine sometimes does not). A receiver
# still running 2 s after its sender ended gets SIGINT then (ffmpeg's UDP receiver ends itself
# after 3 s without data; qel-recv says at 3 s that its sender is gone): libqel's receivers would
# otherwise wait out their -t, looking for a sender that is gone, and that idle time would count
# as the pair's cost.
run_pair() {
    local dir=$1 recv=$2 send=$3 limit=$((seconds + 80))
    mkdir -p "$dir"
    unshare -rn bash -c '
        set -e
        cd "$1"
        ip link set lo up
        lo_tx() { awk "/^ *lo:/ { sub(/.*:/, \"\"); print \$9 }" /proc/net/dev; }
        before=$(lo_tx)
        /usr/bin/time -f "%U %S %e" -o recv.time timeout -k 5 -s INT "$2" bash -c "$3" >recv.log 2>&1 &
        receiver=$!
        sleep 1
        /usr/bin/time -f "%U %S %e" -o send.time timeout -k 5 -s INT "$2" bash -c "$4" >send.log 2>&1 || true
        sleep 2
        pkill -INT -x -P "$receiver" timeout || true
        wait "$receiver" || true
        echo $(( $(lo_tx) - before )) >lo.bytes
    ' run_pair "$dir" "$limit" "$recv" "$send"
}

# /usr/bin/time writes a line before its figures when the command ended on a signal: the awk
# programs below read only the figures.
times='/^[0-9.]+ [0-9.]+ [0-9.]+$/'
# cores DIR VIDEO-SECONDS: CPU time of both processes per second of video sent. A sender that
# cannot keep up with real time on a busy machine still costs what it costs per frame.
# libqel's senders print "setup<TAB>user<TAB>system" before their first frame: taken off.
cores() {
    awk -v video="$2" "$times"' { cpu += $1 + $2 } /^setup\t/ { cpu -= $2 + $3 }
        END { if (video > 0) printf "%.2f", cpu / video; else print "n/a" }' "$1/send.time" "$1/recv.time" \
        "$1/send.log"
}
# sender_cores DIR VIDEO-SECONDS: the sender's part alone.
sender_cores() {
    awk -v video="$2" "$times"' { cpu += $1 + $2 } /^setup\t/ { cpu -= $2 + $3 }
        END { if (video > 0) printf "%.2f", cpu / video; else print "n/a" }' "$1/send.time" "$1/send.log"
}
# mbits DIR VIDEO-SECONDS: bytes on the namespace's loopback per second of video.
mbits() { awk -v bytes="$(cat "$1/lo.bytes")" -v video="$2" 'BEGIN { printf "%.1f", bytes * 8 / video / 1e6 }'; }
# speed DIR VIDEO-SECONDS: video seconds per second of the sender's wall time (1.00 = real time).
speed() { awk -v video="$2" "$times"' { if ($3 > 0) printf "%.2fx", video / $3; else print "n/a" }' "$1/send.time"; }
last_frame() { sed -n 's/^frame=\([0-9]*\)$/\1/p' "$1" | tail -n 1; }
# implausible LABEL SENT ASKED CPU...: says why a run's figures are no result, and succeeds, when
# its senders sent less than half the frames asked of them (a machine too busy to keep the rate
# measures the load, not the pair) or a CPU figure is negative or missing (a time file without
# its figures, as a process killed under load leaves it).
implausible() {
    local label=$1 sent=$2 asked=$3 cpu
    shift 3
    if [ "$((2 * sent))" -lt "$asked" ]; then
        echo "  $label: sent $sent of $asked frames; no result" >&2
        return 0
    fi
    for cpu in "$@"; do
        if ! awk -v c="$cpu" 'BEGIN { exit !(c ~ /^[0-9]+(\.[0-9]+)?$/) }'; then
            echo "  $label: CPU figure $cpu; no result" >&2
            return 0
        fi
    done
    return 1
}

# ffmpeg_row LABEL SUBDIR 'receiver input' 'sender output'
ffmpeg_row() {
    local label=$1 dir=$runs/$2 input=$3 output=$4
    local recv="ffmpeg -nostdin -nostats -progress '$dir/recv.progress' $input -fps_mode passthrough -f null -"
    local send="ffmpeg -nostdin -nostats -progress '$dir/send.progress' -re -stream_loop -1 -f rawvideo \
        -pix_fmt uyvy422 -s 1920x1080 -r 60 -i '$card' -t $seconds -pix_fmt yuvj422p -c:v mjpeg -q:v 1 $output"
    echo "running: $label"
    run_pair "$dir" "$recv" "$send"
    local sent decoded
    sent=$(last_frame "$dir/send.progress")
    decoded=$(last_frame "$dir/recv.progress")
    if [ -z "$sent" ] || [ -z "$decoded" ]; then
        echo "  $label failed; its logs:" >&2
        tail -n 5 "$dir/send.log" "$dir/recv.log" >&2
        add_row "$label" failed - - - - - -
        return
    fi
    local video cpu
    video=$(awk -v n="$sent" 'BEGIN { print n / 60 }')
    cpu=$(cores "$dir" "$video")
    if implausible "$label" "$sent" "$((seconds * 60))" "$cpu"; then
        add_row "$label" failed - - - - - -
        return
    fi
    add_row "$label" "$cpu" "$(mbits "$dir" "$video")" - - - "$((sent - decoded))" "$(speed "$dir" "$video")"
    [ "$2" = udp ] && ffmpeg_udp_cores=$cpu
    return 0
}

# --- libqel rows --------------------------------------------------------------------------------
# bench/card_sender publishes the test card's 1920x1080 UYVY frames at 60 fps (or as 30
# interlaced frames) in a loop from memory, with qel-send's frame numbers; the library's receive
# example qel-recv connects to it and captures (it counts an interlaced frame once). Each
# qel-recv prints one summary line per run, tab-separated:
#   video N (F frames/s)  audio N  metadata N  dropped V/A/M  latency ms p50 X p99 Y max Z
#   steady ms p50 X p99 Y  frames first F last L missing M
# and each sender prints "sent<TAB>T<TAB>C" as it ends: it sent frames 0 .. T-1. Every frame
# carries its number and the receiver names the first it captured, F: the frames before F went
# out before the receiver asked for video. So a stream's drops are T - F - N, whatever was lost
# between F and the end, on the way, in the receiver's queues (its own "dropped" count, already
# among them), or after the last frame it captured. C (frames sent while any receiver was
# connected) is not used: a receiver connects a few frames before it asks for video.
# The receivers start first and wait for their source. No mDNS daemon runs in the namespace, so
# receivers connect by address: senders take the ports from 5961 up in the order they start, so
# the receivers cover 5961 .. 5960+STREAMS. Which receiver got which sender does not matter: the
# drops of all streams are summed.

# recv_field LOG FIELD KEY: KEY's value in FIELD ("latency ms", "steady ms", "frames") of every
# summary line in LOG.
recv_field() {
    awk -F '\t' -v field="$2 " -v key="$3" '/^video / {
        for (i = 1; i <= NF; ++i) if (index($i, field) == 1) {
            n = split(substr($i, length(field) + 1), words, " ")
            for (j = 1; j < n; j += 2) if (words[j] == key) print words[j + 1]
        } }' "$1"
}

# libqel_row LABEL SUBDIR STREAMS FORMAT [SCAN]: STREAMS senders and as many receivers in one
# namespace, the receivers taking FORMAT (uyvy or bgrx) pictures; SCAN interlaced sends 30
# interlaced frames a second instead of 60 progressive ones.
libqel_row() {
    local label=$1 dir=$runs/$2 streams=$3 format=$4 scan=${5:-progressive}
    local sender=$send_program receiver=$recv_program option= send_options= rate=60
    if [ ! -x "$sender" ] || [ ! -x "$receiver" ]; then
        add_row "$label" "not built" - - - - - -
        return
    fi
    if [ "$format" = uyvy ]; then
        # Read whole: grep -q would leave the program writing into a closed pipe.
        if [[ $("$receiver" --help 2>/dev/null || true) != *--uyvy* ]]; then
            add_row "$label" "no --uyvy" - - - - - -
            return
        fi
        option=--uyvy
    fi
    [ "$memory" = huge ] && send_options+=" -H"
    [ "$scan" = interlaced ] && { rate=30; send_options+=" -i"; }
    echo "running: $label"
    local recv="" send="" i
    for i in $(seq "$streams"); do
        # The receivers also wait out the senders' loading of the card.
        recv+="LD_LIBRARY_PATH='$library_path' '$receiver' -a 127.0.0.1:$((5960 + i)) -t $((seconds + 60)) $option & "
        send+="LD_LIBRARY_PATH='$library_path' '$sender' -c '$card' -r $rate -s $seconds$send_options qel-bench-$i & "
    done
    # The shell ignores SIGINT and waits: the receivers take it themselves (timeout passes it to
    # its whole group), and their summaries and CPU time are in before run_pair returns.
    run_pair "$dir" "trap '' INT; ${recv}wait" "${send}wait"
    local received senders p50 p99 steady99 sent first captured drops=n/a video
    received=$(grep -c '^video ' "$dir/recv.log" || true)
    senders=$(grep -c $'^sent\t' "$dir/send.log" || true)
    if [ "$received" -ne "$streams" ] || [ "$senders" -ne "$streams" ]; then
        echo "  $label: $received receivers and $senders senders of $streams reported; their logs:" >&2
        tail -n 5 "$dir/send.log" "$dir/recv.log" >&2
        add_row "$label" failed - - - - - -
        return
    fi
    # Over several streams: the worst stream's percentiles and the drops of all of them.
    p50=$(recv_field "$dir/recv.log" "latency ms" p50 | sort -g | tail -n 1)
    p99=$(recv_field "$dir/recv.log" "latency ms" p99 | sort -g | tail -n 1)
    steady99=$(recv_field "$dir/recv.log" "steady ms" p99 | sort -g | tail -n 1)
    sent=$(awk -F '\t' '/^sent\t/ { n += $2 } END { print n + 0 }' "$dir/send.log")
    captured=$(awk '/^video / { n += $2 } END { print n + 0 }' "$dir/recv.log")
    first=$(recv_field "$dir/recv.log" frames first)
    if [ "$(grep -c '^[0-9][0-9]*$' <<<"$first")" -ne "$streams" ]; then
        echo "  $label: a receiver captured no numbered frame; drops unknown" >&2
    else
        drops=$((sent - $(awk '{ n += $1 } END { print n + 0 }' <<<"$first") - captured))
    fi
    # Each sender stops after $seconds of wall time; the video it sent may be a little shorter.
    video=$(awk -v n="$sent" -v streams="$streams" -v rate="$rate" 'BEGIN { print n / streams / rate }')
    local cpu sender_cpu
    cpu=$(cores "$dir" "$video")
    sender_cpu=$(sender_cores "$dir" "$video")
    if implausible "$label" "$sent" "$((streams * seconds * rate))" "$cpu" "$sender_cpu"; then
        add_row "$label" failed - - - - - -
        return
    fi
    add_row "$label" "$cpu" "$(mbits "$dir" "$video")" "${p50:-n/a}" "${p99:-n/a}" "${steady99:-n/a}" "$drops" \
        "$(speed "$dir" "$video")"
    if [ "$streams" -eq 1 ] && [ "$scan" = progressive ]; then
        libqel_cores[$format]=$cpu
        libqel_sender_cores[$format]=$sender_cpu
    fi
}
# Per receiver format, of the single-stream rows.
declare -A libqel_cores=() libqel_sender_cores=()
ffmpeg_udp_cores=
# -------------------------------------------------------------------------------------------------

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
libqel_row "libqel, recv UYVY" libqel 1 uyvy
libqel_row "libqel, recv BGRX" libqel-bgrx 1 bgrx
libqel_row "libqel, recv UYVY, 4 streams" libqel4 4 uyvy
libqel_row "libqel 1080i, recv UYVY" libqel-1080i 1 uyvy interlaced
ffmpeg_row "ffmpeg mjpeg over UDP" udp \
    "-f mjpeg -framerate 60 -i 'udp://127.0.0.1:6000?timeout=3000000&buffer_size=4194304&fifo_size=100000&overrun_nonfatal=1'" \
    "-f mjpeg 'udp://127.0.0.1:6000?pkt_size=1316'"
ffmpeg_row "ffmpeg mjpeg over SRT" srt \
    "-f nut -i 'srt://127.0.0.1:6000?mode=listener&latency=20000'" \
    "-f nut 'srt://127.0.0.1:6000?mode=caller&latency=20000&pkt_size=1316&linger=2'"

echo
echo "1920x1080 at 60 fps, $seconds s of video per run, loopback in a private network namespace"
# What the first libqel sender said it got; an older card_sender says nothing and uses huge pages.
got=$(sed -n 's/^memory\t\([^\t]*\)\t\(.*\)/\1 (\2)/p' "$runs/libqel/send.log" 2>/dev/null | head -n 1)
echo "libqel's senders asked for $memory pages for the card, got: ${got:-not said (a card_sender without -H: huge pages)}"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
printf "$columns\n" "pair" "CPU cores" "Mbit/s" "p50 ms" "p99 ms" "p99 >1s" "drops" "speed"
printf '%s\n' "${rows[@]}"
echo "p50/p99 ms: send-to-capture latency over the whole run; p99 >1s: without each receiver's first second."
echo "Several streams: CPU cores and Mbit/s of all of them, the slowest stream's latencies, all drops."
echo "1080i: CPU cores and Mbit/s per second of video, 30 interlaced frames (60 fields) in each."
for format in uyvy bgrx; do
    if [ -n "${libqel_cores[$format]:-}" ] && [ -n "$ffmpeg_udp_cores" ]; then
        awk -v q="${libqel_cores[$format]}" -v s="${libqel_sender_cores[$format]}" -v f="$ffmpeg_udp_cores" \
            -v name="${format^^}" 'BEGIN {
            printf "libqel pair (recv %s) / ffmpeg mjpeg UDP pair, this run: %.2f / %.2f cores = %.2f (libqel sender alone %.2f cores = %.2f)\n",
                name, q, f, (f > 0 ? q / f : 0), s, (f > 0 ? s / f : 0) }'
    fi
done
echo "Goals: the libqel pair at most 0.30 of the ffmpeg mjpeg UDP pair's CPU, its sender at most 0.20 of it; p50 <= 16 ms."
