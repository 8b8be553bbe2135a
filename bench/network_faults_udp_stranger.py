"""A stranger on a UDP unicast receiver's machine who answers the sender's hellos from ports of its own
(bench/network_faults.sh udp-stranger).

    python3 network_faults_udp_stranger.py IFACE SENDER_IP OWN_IP PORTS ANSWER_AT HOLD_SECONDS

It watches IFACE (AF_PACKET, root) for the first small datagram from SENDER_IP: a hello, which goes
in clear. It copies the genuine receiver's answer to it when it sees one within a second (else it
answers with the hello's own bytes, which is what a plain answer looks like). ANSWER_AT seconds
after its start it sends that answer, from each of PORTS sockets bound to OWN_IP, to where the hello
came from, and then, for HOLD_SECONDS, answers every small datagram that comes to those sockets (the
sender's probes of its paths) the same way and counts the rest (the stream's share that came to it).
Everything it does is bounded by ANSWER_AT + HOLD_SECONDS + a few seconds.
"""
import select
import socket
import struct
import sys
import time

iface, sender_ip, own_ip = sys.argv[1], sys.argv[2], sys.argv[3]
port_count, answer_at, hold_seconds = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
small = 64  # a hello or an answer; the stream's datagrams are far longer
started = time.monotonic()


def say(text):
    print("stranger %5.1f s: %s" % (time.monotonic() - started, text), flush=True)


def udp_of(packet):
    """(source ip, source port, destination ip, destination port, payload) of an IPv4 UDP packet."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 17:
        return None
    header = (packet[0] & 0x0F) * 4
    source, destination = socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20])
    sport, dport, length = struct.unpack('!HHH', packet[header:header + 6])
    return source, sport, destination, dport, packet[header + 8:header + length]


# Every protocol: a tap of one protocol does not see what the machine itself sends.
sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
sniffer.bind((iface, 0x0003))
sniffer.settimeout(0.2)
say("watching %s" % iface)
hello = hello_from = answer = None
watch_until = started + answer_at
while time.monotonic() < watch_until and answer is None:
    try:
        packet, link = sniffer.recvfrom(65535)
    except socket.timeout:
        continue
    if link[1] != 0x0800:
        continue
    datagram = udp_of(packet)
    if datagram is None:
        continue
    source, sport, destination, dport, payload = datagram
    if hello is None and source == sender_ip and len(payload) < small:
        hello, hello_from = payload, (source, sport)
        say("a %d-byte hello from %s:%d to port %d: %s" % (len(payload), source, sport, dport, payload.hex()))
        watch_until = min(watch_until, time.monotonic() + 1.0)
    elif hello is not None and (destination, dport) == hello_from and len(payload) < small:
        answer = payload
        say("the receiver's answer from port %d: %s" % (sport, payload.hex()))
sniffer.close()
if hello is None:
    say("no hello seen")
    sys.exit(0)
if answer is None:
    answer = hello
    say("no answer seen: answering with the hello's bytes")

sockets = []
for _ in range(port_count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((own_ip, 0))
    s.setblocking(False)
    sockets.append(s)
time.sleep(max(0.0, started + answer_at - time.monotonic()))
for s in sockets:
    try:
        s.sendto(answer, hello_from)
    except OSError as error:
        say("an answer was not sent: %s" % error)
say("answered from %d ports (%d-%d)" % (len(sockets), min(s.getsockname()[1] for s in sockets),
                                         max(s.getsockname()[1] for s in sockets)))

received = datagrams = answered = 0
fed = set()
deadline = time.monotonic() + hold_seconds
while time.monotonic() < deadline:
    readable, _, _ = select.select(sockets, [], [], 0.2)
    for s in readable:
        for _ in range(256):
            try:
                payload, source = s.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                break  # a refusal reported on the socket
            if len(payload) < small:
                try:
                    s.sendto(answer, source)
                    answered += 1
                except OSError:
                    pass
            else:
                received += len(payload)
                datagrams += 1
                fed.add(s.getsockname()[1])
say("%d bytes (%.1f MB) in %d datagrams came to %d of its ports; it answered %d probes" %
    (received, received / 1e6, datagrams, len(fed), answered))
for s in sockets:
    s.close()
