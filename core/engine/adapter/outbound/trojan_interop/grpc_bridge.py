#!/usr/bin/python3
"""gRPC bridge for the Trojan adapter's tests (python3-grpcio).

PORT SERVICE TARGET_PORT: serves the stream-stream method /SERVICE/Tun in clear (nginx
terminates TLS in front of it). Each call opens a TCP connection to 127.0.0.1:TARGET_PORT (a
plain-TCP Trojan inbound) and moves bytes both ways: every request message is decoded by
hand as the one-field message (0x0A, varint length, bytes) and written to the socket, and
whatever the socket returns goes back as such messages, so gRPC's own core checks the
framing of both directions.
"""
import os
import socket
import sys
import threading
from concurrent import futures

import grpc

# The one-field message codec of the gun carrier's own test peer.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../transport/gun/interop"))
from grpc_peer import decode, encode  # noqa: E402


def make_tun(target_port):
    def tun(request_iterator, context):
        s = socket.create_connection(("127.0.0.1", target_port))

        def upstream():
            try:
                for msg in request_iterator:
                    s.sendall(decode(msg))
            except Exception:
                pass
            finally:
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        threading.Thread(target=upstream, daemon=True).start()
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                yield encode(data)
        finally:
            s.close()

    return tun


def main():
    port, service, target = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
    handler = grpc.method_handlers_generic_handler(
        service, {"Tun": grpc.stream_stream_rpc_method_handler(make_tun(target))})
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
