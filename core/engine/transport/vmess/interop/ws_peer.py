#!/usr/bin/python3
"""WebSocket test peer for the carrier tests (python3-websockets).

server PORT: an echo server. Early data in "Sec-WebSocket-Protocol" (URL-safe Base64) or
appended to the path after "/ws" is echoed first. Every message is echoed as two fragments
with a ping between them; the message "close-me" makes the server close with code 4001.

client PORT TEXT EARLY: connects to ws://127.0.0.1:PORT/ws offering EARLY as the subprotocol
header value (raw, as our client would send it), sends TEXT, prints the first message it
gets back and exits.
"""
import asyncio
import base64
import sys

import websockets
from websockets.frames import Opcode


def decode_ed(s):
    s = s.replace("+", "-").replace("/", "_").rstrip("=")
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


async def handler(ws, path):
    early = b""
    proto = ws.request_headers.get("Sec-WebSocket-Protocol")
    if proto:
        early = decode_ed(proto)
    elif path.startswith("/ws") and len(path) > 3:
        early = decode_ed(path[3:])
    if early:
        await ws.send(early)
    async for msg in ws:
        data = msg.encode() if isinstance(msg, str) else msg
        if data == b"close-me":
            await ws.close(code=4001, reason="bye")
            return
        half = len(data) // 2
        await ws.write_frame(False, Opcode.BINARY, data[:half])
        await ws.write_frame(True, Opcode.PING, b"between")
        await ws.write_frame(True, Opcode.CONT, data[half:])


def select_no_subprotocol(client_subprotocols, server_subprotocols):
    return None


async def serve(port):
    async with websockets.serve(handler, "127.0.0.1", port, max_size=None,
                                select_subprotocol=select_no_subprotocol):
        await asyncio.Future()


async def client(port, text, early):
    headers = {"Sec-WebSocket-Protocol": early} if early else {}
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, extra_headers=headers) as ws:
        await ws.send(text.encode())
        got = await ws.recv()
        sys.stdout.write(got.decode() if isinstance(got, bytes) else got)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve(int(sys.argv[2])))
    else:
        asyncio.run(client(int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else ""))
