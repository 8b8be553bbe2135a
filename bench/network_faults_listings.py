"""Listings for bench/network_faults.sh: a port where nothing answers, and a discovery server that
lists a name where the script says.

    python3 network_faults_listings.py silent PORT SECONDS
        takes connections on PORT and holds each without a byte (a hung sender, or another program
        on a stale listing's port) for SECONDS
    python3 network_faults_listings.py list PORT SECONDS NAME ADDRESS:PORT...
        an external discovery server on 127.0.0.1:PORT that answers each "<query/>" with NAME
        listed at each ADDRESS:PORT, in that order, in the group "public"
"""
import selectors
import socket
import sys
import time
from xml.sax.saxutils import escape

role, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + seconds

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1" if role == "list" else "0.0.0.0", port))
listener.listen(64)
print("running", flush=True)

listing = b""
if role == "list":
    name = sys.argv[4]
    sources = ""
    for where in sys.argv[5:]:
        address, at = where.rsplit(":", 1)
        sources += ("<source><name>%s</name><address>%s</address><port>%s</port>"
                    "<groups><group>public</group></groups></source>") % (escape(name), address, at)
    listing = ("<sources>%s</sources>" % sources).encode() + b"\0"

selector = selectors.DefaultSelector()
selector.register(listener, selectors.EVENT_READ)
held = []
while time.monotonic() < end:
    for key, _ in selector.select(timeout=0.5):
        if key.fileobj is listener:
            peer, _ = listener.accept()
            held.append(peer)
            if role == "list":
                selector.register(peer, selectors.EVENT_READ, b"")
            continue
        peer = key.fileobj
        try:
            data = peer.recv(4096)
        except OSError:
            data = b""
        if not data:
            selector.unregister(peer)
            peer.close()
            continue
        pending = key.data + data
        while b"\0" in pending:
            text, pending = pending.split(b"\0", 1)
            if text.strip() == b"<query/>":
                peer.sendall(listing)
        selector.modify(peer, selectors.EVENT_READ, pending)
