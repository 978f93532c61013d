# A TrustTunnel client half on the h2 library, written from the wire rules alone: CONNECT
# requests without :scheme and :path, Basic credentials, the "_udp2" stream with datagrams
# framed by hand, "_check", and a TCP stream. Prints one line per check for the C++ test.
import base64
import socket
import ssl
import struct
import sys

import h2.config
import h2.connection
import h2.events

host, port, echo_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection((host, port), timeout=10), server_hostname="trusttunnel.test")
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                                                    normalize_outbound_headers=False))
conn.initiate_connection()
sock.sendall(conn.data_to_send())

auth = "Basic " + base64.b64encode(b"user:pass").decode()
streams = {}


def connect(authority, auth_value=auth, end=False):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "CONNECT"), (":authority", authority), ("proxy-authorization", auth_value),
                            ("user-agent", "h2-half")], end_stream=end)
    sock.sendall(conn.data_to_send())
    streams[sid] = {"status": None, "data": b"", "ended": False}
    return sid


def pump(until):
    while not until():
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        for ev in conn.receive_data(chunk):
            if isinstance(ev, h2.events.ResponseReceived):
                streams[ev.stream_id]["status"] = dict(ev.headers)[b":status"].decode()
            elif isinstance(ev, h2.events.DataReceived):
                streams[ev.stream_id]["data"] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                if ev.stream_id in streams:
                    streams[ev.stream_id]["ended"] = True
        sock.sendall(conn.data_to_send())


def client_frame(ip4, port_, payload, name=b"h2-half"):
    # length, 16 + 2 source bytes, 12 zeros + IPv4, port, name length, name, payload
    body = bytes(18) + bytes(12) + bytes(ip4) + struct.pack(">H", port_) + bytes([len(name)]) + name + payload
    return struct.pack(">I", len(body)) + body


check = connect("_check", end=True)
pump(lambda: streams[check]["status"] is not None)
print("check", streams[check]["status"])

bad = connect("_check", auth_value="Basic " + base64.b64encode(b"user:wrong").decode(), end=True)
pump(lambda: streams[bad]["status"] is not None)
print("bad", streams[bad]["status"])

udp = connect("_udp2")
conn.send_data(udp, client_frame([198, 51, 100, 7], 53, b"hello") + client_frame([192, 0, 2, 1], 9, b"x" * 300))
sock.sendall(conn.data_to_send())
pump(lambda: len(streams[udp]["data"]) >= 40 + 5 + 40 + 300)
data = streams[udp]["data"]
print("udp-status", streams[udp]["status"])
print("udp-frames", data.hex())

tcp = connect("127.0.0.1:%d" % echo_port)
conn.send_data(tcp, b"ping through the tunnel")
sock.sendall(conn.data_to_send())
pump(lambda: len(streams[tcp]["data"]) >= 23)
print("tcp", streams[tcp]["status"], streams[tcp]["data"].decode())
