"""A stranger who writes one multi-TCP chunk to a receiver's media port (bench/network_faults.sh).

    python3 network_faults_stranger.py HOST PORT [HOLD_SECONDS]

It learns where the stream is first: a chunk numbered behind the stream's next chunk gets its
connection closed at once, a chunk ahead of it is held (and goes when its connection closes), so a
few probes of one chunk each narrow down the next number. It then writes one chunk numbered a little
ahead of the stream and keeps that connection open for HOLD_SECONDS (default 30).
"""
import socket
import struct
import sys
import time

host, port = sys.argv[1], int(sys.argv[2])
hold_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0


def chunk(sequence):
    payload = bytes(100)
    # length (header included), sequence, reserved, flags (first | last)
    return struct.pack('<HHBB', 6 + len(payload), sequence, 0, 3) + payload


def write_chunk(sequence):
    """Returns the open connection when the chunk is held, None when it was refused."""
    s = socket.create_connection((host, port), timeout=2)
    s.sendall(chunk(sequence))
    s.settimeout(0.4)
    try:
        while s.recv(64):
            pass  # the receiver's control chunk
        closed = True
    except socket.timeout:
        closed = False
    except OSError:
        closed = True
    if closed:
        s.close()
        return None
    return s


def held(sequence):
    s = write_chunk(sequence)
    if s is None:
        return False
    s.close()
    return True


# The next expected number n: a chunk numbered x is held when (x - n) mod 65536 < 32768.
# Keep the lowest held number found: n lies in (low - span, low].
probes = 1
low = 0 if held(0) else 32768
span = 32768
for _ in range(8):
    span //= 2
    probe = (low - span) % 65536
    probes += 1
    if held(probe):
        low = probe
# Far enough ahead for the stream not to have passed it while it travels, near enough to be
# reached within a few seconds.
ahead = (low + span + 2000) % 65536
connection = write_chunk(ahead)
if connection is None:
    print("stranger: %d probes, then chunk %d refused" % (probes, ahead), flush=True)
    sys.exit(0)
print("stranger: %d probes (the stream was near %d), then chunk %d held" % (probes, low, ahead), flush=True)
deadline = time.time() + hold_seconds
connection.settimeout(0.5)
while time.time() < deadline:
    try:
        if connection.recv(64) == b'':
            print("stranger: the receiver closed the connection after %.1f s" % (hold_seconds - deadline + time.time()),
                  flush=True)
            break
    except socket.timeout:
        pass
    except OSError:
        print("stranger: the connection was reset", flush=True)
        break
connection.close()
