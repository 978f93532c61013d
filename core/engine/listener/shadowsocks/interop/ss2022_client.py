"""A Shadowsocks 2022 client written from the published description of the protocol, for the
server's interop test: it shares no code with the engine, so a fault that our client and our
server share shows here.

  ss2022_client.py METHOD KEY SERVER_PORT MODE TARGET_PORT [SKEW_SECONDS]

MODE "tcp": one stream to 127.0.0.1:TARGET_PORT carrying an HTTP/1.0 GET; prints the body.
MODE "tcp-replay": the same, then the request's bytes again on a new connection; prints
"replay: " and what came back (nothing is expected).
MODE "udp": one datagram "ping 2022" to 127.0.0.1:TARGET_PORT; prints the answer's payload, then
sends the very same datagram again and prints "replay dropped" when no answer comes.
SKEW_SECONDS moves the client's clock.

Subkeys come from b3sum --derive-key, the AEADs and AES blocks from python3-cryptography.
"""

import os
import socket
import struct
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESCCM, ChaCha20Poly1305
import base64

TAG = 16
SESSION_CONTEXT = "shadowsocks 2022 session subkey"


def derive(key, salt, length):
    out = subprocess.run(["b3sum", "--derive-key", SESSION_CONTEXT, "--length", str(length), "--raw"],
                         input=key + salt, stdout=subprocess.PIPE, check=True).stdout
    assert len(out) == length
    return out


def aead_for(method, subkey):
    if "gcm" in method:
        return AESGCM(subkey)
    if "ccm" in method:
        return AESCCM(subkey, tag_length=TAG)
    return ChaCha20Poly1305(subkey)


class Counter:
    """The per-direction nonce: a 12-byte little-endian counter from zero."""

    def __init__(self, aead):
        self.aead, self.n = aead, 0

    def nonce(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v

    def seal(self, data):
        return self.aead.encrypt(self.nonce(), data, None)

    def open(self, data):
        return self.aead.decrypt(self.nonce(), data, None)


def socks_addr(port):
    return b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise EOFError("stream ended after %d of %d bytes" % (len(buf), n))
        buf += d
    return buf


def parse_socks_addr(b):
    if b[0] == 1:
        return b[1:5], struct.unpack(">H", b[5:7])[0], 7
    if b[0] == 4:
        return b[1:17], struct.unpack(">H", b[17:19])[0], 19
    if b[0] == 3:
        n = b[1]
        return b[2:2 + n], struct.unpack(">H", b[2 + n:4 + n])[0], 4 + n
    raise ValueError("bad address type %d" % b[0])


def tcp_request(method, key, target, now):
    salt = os.urandom(len(key))
    enc = Counter(aead_for(method, derive(key, salt, len(key))))
    payload = b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
    padding = os.urandom(16)
    var = socks_addr(target) + struct.pack(">H", len(padding)) + padding + payload
    fixed = b"\x00" + struct.pack(">Q", now) + struct.pack(">H", len(var))
    return salt, enc, salt + enc.seal(fixed) + enc.seal(var)


def tcp_response(method, key, s, salt):
    rsalt = read_exact(s, len(key))
    dec = Counter(aead_for(method, derive(key, rsalt, len(key))))
    fixed = dec.open(read_exact(s, 1 + 8 + len(key) + 2 + TAG))
    assert fixed[0] == 1, "response type %d" % fixed[0]
    ts = struct.unpack(">Q", fixed[1:9])[0]
    assert abs(ts - time.time()) <= 30, "response timestamp %d" % ts
    assert fixed[9:9 + len(key)] == salt, "the response names another request salt"
    n = struct.unpack(">H", fixed[9 + len(key):])[0]
    body = dec.open(read_exact(s, n + TAG))
    while True:
        try:
            head = read_exact(s, 2 + TAG)
        except EOFError:
            break
        n = struct.unpack(">H", dec.open(head))[0]
        body += dec.open(read_exact(s, n + TAG))
    return body


def run_tcp(method, key, port, target, now, replay):
    salt, enc, request = tcp_request(method, key, target, now)
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    try:
        body = tcp_response(method, key, s, salt)
    except (EOFError, ConnectionResetError, socket.timeout) as e:
        print("no answer: %s" % e)
        return
    s.close()
    print(body.split(b"\r\n\r\n", 1)[-1].decode())
    if replay:
        r = socket.create_connection(("127.0.0.1", port), timeout=10)
        r.sendall(request)
        got = b""
        try:
            while True:
                d = r.recv(4096)
                if not d:
                    break
                got += d
        except (ConnectionResetError, socket.timeout):
            pass
        print("replay: %r" % got)


# ---- datagrams ----

def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def hchacha20(key, nonce16):
    m = 0xFFFFFFFF
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))

    def qr(a, b, c, d):
        s[a] = (s[a] + s[b]) & m; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & m; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & m; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & m; s[b] = rotl(s[b] ^ s[c], 7)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# The test vector of the XChaCha20 description's HChaCha20 section.
assert hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")).hex() == \
    "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"


def xchacha_seal(key, nonce24, data):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\x00" * 4 + nonce24[16:], data, None)


def xchacha_open(key, nonce24, data):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).decrypt(b"\x00" * 4 + nonce24[16:], data, None)


def aes_block(key, block, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(block) + op.finalize()


def udp_packet(method, key, session, packet_id, target, now, payload):
    header = session + struct.pack(">Q", packet_id)
    body = b"\x00" + struct.pack(">Q", now) + struct.pack(">H", 0) + socks_addr(target) + payload
    if "chacha" in method:
        nonce = os.urandom(24)
        return nonce + xchacha_seal(key, nonce, header + body)
    aead = aead_for(method, derive(key, session, len(key)))
    return aes_block(key, header, True) + aead.encrypt(header[4:], body, None)


def udp_open(method, key, pkt, session):
    if "chacha" in method:
        plain = xchacha_open(key, pkt[:24], pkt[24:])
        header, body = plain[:16], plain[16:]
    else:
        header = aes_block(key, pkt[:16], False)
        aead = aead_for(method, derive(key, header[:8], len(key)))
        body = aead.decrypt(header[4:], pkt[16:], None)
    assert body[0] == 1, "reply type %d" % body[0]
    ts = struct.unpack(">Q", body[1:9])[0]
    assert abs(ts - time.time()) <= 30, "reply timestamp %d" % ts
    assert body[9:17] == session, "the reply names another client session"
    pad = struct.unpack(">H", body[17:19])[0]
    rest = body[19 + pad:]
    _, _, n = parse_socks_addr(rest)
    return rest[n:]


def run_udp(method, key, port, target, now):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    session = os.urandom(8)
    pkt = udp_packet(method, key, session, 0, target, now, b"ping 2022")
    u.sendto(pkt, ("127.0.0.1", port))
    try:
        d, _ = u.recvfrom(65536)
    except socket.timeout:
        print("no answer")
        return
    print(udp_open(method, key, d, session).decode())
    u.settimeout(2)
    u.sendto(pkt, ("127.0.0.1", port))
    try:
        u.recvfrom(65536)
        print("replay answered")
    except socket.timeout:
        print("replay dropped")
    # The next id is served again.
    u.settimeout(5)
    u.sendto(udp_packet(method, key, session, 1, target, now, b"next"), ("127.0.0.1", port))
    d, _ = u.recvfrom(65536)
    print(udp_open(method, key, d, session).decode())


def main():
    method, key, port, mode, target = sys.argv[1], base64.b64decode(sys.argv[2]), int(sys.argv[3]), sys.argv[4], \
        int(sys.argv[5])
    skew = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    # Whole seconds: a forward skew counts from the next second, so the server, whose clock
    # reads later, still sees at least the skew.
    now = int(time.time()) + skew + (1 if skew > 0 else 0)
    if mode.startswith("tcp"):
        run_tcp(method, key, port, target, now, mode == "tcp-replay")
    else:
        run_udp(method, key, port, target, now)


main()
