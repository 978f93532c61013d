#!/usr/bin/python3
"""HTTP/2 test peer for the h2 carrier tests (python3-h2), prior knowledge over plain TCP.

PORT: every request gets a 200 head at once and its body echoed back as it arrives (a
streaming PUT echo); the response ends when the request body ends. The first response data
is prefixed with "<method> <authority> <path>\\n" so tests see the request's pseudo-headers.
"""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events


def serve_conn(sock):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    heads = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                h = dict((k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                         for k, v in ev.headers)
                conn.send_headers(ev.stream_id, [(":status", "200")])
                line = "%s %s %s\n" % (h.get(":method"), h.get(":authority"), h.get(":path"))
                conn.send_data(ev.stream_id, line.encode())
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.data:
                    conn.send_data(ev.stream_id, ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                conn.end_stream(ev.stream_id)
        sock.sendall(conn.data_to_send())


def main():
    port = int(sys.argv[1])
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)
    while True:
        s, _ = ls.accept()
        threading.Thread(target=serve_conn, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
