#!/usr/bin/python3
"""gRPC test peer for the gun carrier tests (python3-grpcio).

PORT SERVICE: serves the stream-stream method /SERVICE/Tun in clear (nginx terminates TLS in
front of it). Messages are decoded by hand as the one-field message (0x0A, varint length,
bytes) and each payload is echoed back in the same form, so gRPC's own core checks the
framing of both directions.
"""
import sys
from concurrent import futures

import grpc


def read_varint(b, i):
    shift = 0
    x = 0
    while True:
        c = b[i]
        i += 1
        x |= (c & 0x7F) << shift
        if c < 0x80:
            return x, i
        shift += 7


def decode(msg):
    if not msg:
        return b""
    if msg[0] != 0x0A:
        raise ValueError("unexpected field key %d" % msg[0])
    n, i = read_varint(msg, 1)
    if i + n != len(msg):
        raise ValueError("length %d does not match the message" % n)
    return msg[i:i + n]


def encode(payload):
    n = len(payload)
    out = bytearray([0x0A])
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + payload


def tun(request_iterator, context):
    for msg in request_iterator:
        yield encode(decode(msg))


def main():
    port, service = int(sys.argv[1]), sys.argv[2]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    handler = grpc.method_handlers_generic_handler(service, {"Tun": grpc.stream_stream_rpc_method_handler(tun)})
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
