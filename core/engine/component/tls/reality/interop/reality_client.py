#!/usr/bin/env python3
"""A REALITY client of its own, written from the protocol on python3-cryptography: it builds
a TLS 1.3 ClientHello with an X25519 share, seals the session id for the server (the time,
the short id, AES-256-GCM under HKDF-SHA256 of the X25519 secret with the hello as additional
data), completes the handshake, checks that the certificate's signature is the HMAC-SHA512 of
its Ed25519 key under the shared key and that CertificateVerify and Finished hold, then
sends one line and reads it back.

usage: reality_client.py HOST PORT SERVER_PUBLIC_KEY_HEX SHORT_ID_HEX SERVER_NAME SUITE

SUITE is 1301, 1302 or 1303. Prints "ok SUITE ECHO" and exits 0, or a reason and exits 1.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SUITES = {0x1301: ("sha256", 16, AESGCM), 0x1302: ("sha384", 32, AESGCM), 0x1303: ("sha256", 32, ChaCha20Poly1305)}
SID_AT = 39


class Fail(Exception):
    pass


def u16(v):
    return struct.pack(">H", v)


def ext(t, body):
    return u16(t) + u16(len(body)) + body


def hkdf_extract(h, salt, ikm):
    return hmac.new(salt or bytes(hashlib.new(h).digest_size), ikm, h).digest()


def hkdf_expand_label(h, secret, label, context, length):
    full = b"tls13 " + label
    info = u16(length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), h).digest()
        out += block
        i += 1
    return out[:length]


def derive(h, secret, label, transcript):
    return hkdf_expand_label(h, secret, label, hashlib.new(h, transcript).digest(), hashlib.new(h).digest_size)


class Records:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.read_key = self.write_key = None

    def keys(self, suite, secret):
        h, klen, aead = SUITES[suite]
        return [aead(hkdf_expand_label(h, secret, b"key", b"", klen)), hkdf_expand_label(h, secret, b"iv", b"", 12), 0]

    def _nonce(self, k):
        n = bytes(a ^ b for a, b in zip(k[1], bytes(4) + struct.pack(">Q", k[2])))
        k[2] += 1
        return n

    def send(self, typ, data):
        if self.write_key is None:
            self.sock.sendall(bytes([typ, 3, 3]) + u16(len(data)) + data)
            return
        inner = data + bytes([typ])
        head = bytes([23, 3, 3]) + u16(len(inner) + 16)
        k = self.write_key
        self.sock.sendall(head + k[0].encrypt(self._nonce(k), inner, head))

    def _read(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(65536)
            if not more:
                raise Fail("connection closed")
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def record(self):
        while True:
            head = self._read(5)
            body = self._read(struct.unpack(">H", head[3:5])[0])
            if head[0] == 20:
                continue
            if head[0] == 21:
                raise Fail("alert %d" % body[1])
            if self.read_key is None or head[0] != 23:
                return head[0], body
            k = self.read_key
            plain = k[0].decrypt(self._nonce(k), body, head).rstrip(b"\0")
            return plain[-1], plain[:-1]


class Handshake:
    def __init__(self, records):
        self.r = records
        self.buf = b""

    def next(self):
        while len(self.buf) < 4 or len(self.buf) < 4 + int.from_bytes(self.buf[1:4], "big"):
            typ, data = self.r.record()
            if typ != 22:
                raise Fail("record type %d during the handshake" % typ)
            self.buf += data
        n = 4 + int.from_bytes(self.buf[1:4], "big")
        msg, self.buf = self.buf[:n], self.buf[n:]
        return msg


def client_hello(suite, name, share):
    sni = ext(0, u16(len(name) + 3) + b"\0" + u16(len(name)) + name)
    groups = ext(10, u16(2) + u16(29))
    sigs = ext(13, u16(8) + u16(0x0403) + u16(0x0804) + u16(0x0807) + u16(0x0503))
    versions = ext(43, b"\x02\x03\x04")
    shares = ext(51, u16(36) + u16(29) + u16(32) + share)
    exts = sni + groups + sigs + versions + shares
    body = u16(0x0303) + os.urandom(32) + b"\x20" + bytes(32) + u16(2) + u16(suite) + b"\x01\x00" + u16(len(exts)) + exts
    return b"\x01" + len(body).to_bytes(3, "big") + body


def seal(hello, priv, server_pub, short_id):
    shared = priv.exchange(server_pub)
    random = hello[6:38]
    auth = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    plain = b"\x01\x08\x02\x00" + struct.pack(">I", int(time.time())) + short_id.ljust(8, b"\0")
    sealed = AESGCM(auth).encrypt(random[20:32], plain, hello)  # the session id is still zero here
    return hello[:SID_AT] + sealed + hello[SID_AT + 32:], auth


def run(host, port, server_pub, short_id, name, suite):
    h = SUITES[suite][0]
    priv = X25519PrivateKey.generate()
    share = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    hello, auth = seal(client_hello(suite, name, share), priv, X25519PublicKey.from_public_bytes(server_pub), short_id)
    sock = socket.create_connection((host, port), timeout=20)
    rec = Records(sock)
    rec.send(22, hello)
    hs = Handshake(rec)
    sh = hs.next()
    if sh[0] != 2:
        raise Fail("no ServerHello")
    at = 4 + 2 + 32
    sid_len = sh[at]
    if sh[at + 1:at + 1 + sid_len] != hello[SID_AT:SID_AT + 32]:
        raise Fail("the session id is not echoed")
    at += 1 + sid_len
    if struct.unpack(">H", sh[at:at + 2])[0] != suite:
        raise Fail("another suite")
    at += 3
    end = at + 2 + struct.unpack(">H", sh[at:at + 2])[0]
    at += 2
    server_share = None
    while at < end:
        t, n = struct.unpack(">HH", sh[at:at + 4])
        if t == 51 and struct.unpack(">H", sh[at + 4:at + 6])[0] == 29:
            server_share = sh[at + 8:at + 4 + n]
        at += 4 + n
    if server_share is None:
        raise Fail("no X25519 share in the ServerHello")
    shared = priv.exchange(X25519PublicKey.from_public_bytes(server_share))
    transcript = hello + sh
    size = hashlib.new(h).digest_size
    early = hkdf_extract(h, b"", bytes(size))
    hs_secret = hkdf_extract(h, derive(h, early, b"derived", b""), shared)
    c_hs = derive(h, hs_secret, b"c hs traffic", transcript)
    s_hs = derive(h, hs_secret, b"s hs traffic", transcript)
    rec.read_key = rec.keys(suite, s_hs)

    ee = hs.next()
    if ee[0] != 8:
        raise Fail("no EncryptedExtensions")
    transcript += ee
    cert_msg = hs.next()
    if cert_msg[0] != 11:
        raise Fail("no Certificate")
    transcript += cert_msg
    ctx_len = cert_msg[4]
    at = 5 + ctx_len + 3
    der_len = int.from_bytes(cert_msg[at:at + 3], "big")
    cert = x509.load_der_x509_certificate(cert_msg[at + 3:at + 3 + der_len])
    key = cert.public_key()
    if not isinstance(key, Ed25519PublicKey):
        raise Fail("the certificate key is not Ed25519")
    raw_key = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    if not hmac.compare_digest(cert.signature, hmac.new(auth, raw_key, "sha512").digest()):
        raise Fail("the certificate is not signed with the shared key")
    cv = hs.next()
    if cv[0] != 15 or struct.unpack(">H", cv[4:6])[0] != 0x0807:
        raise Fail("no Ed25519 CertificateVerify")
    content = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\0" + hashlib.new(h, transcript).digest()
    key.verify(cv[8:], content)
    transcript += cv
    fin = hs.next()
    want = hmac.new(hkdf_expand_label(h, s_hs, b"finished", b"", size), hashlib.new(h, transcript).digest(), h).digest()
    if fin[0] != 20 or not hmac.compare_digest(fin[4:], want):
        raise Fail("the server's Finished is wrong")
    transcript += fin
    master = hkdf_extract(h, derive(h, hs_secret, b"derived", b""), bytes(size))
    c_ap = derive(h, master, b"c ap traffic", transcript)
    s_ap = derive(h, master, b"s ap traffic", transcript)
    rec.send(20, b"\x01")
    rec.write_key = rec.keys(suite, c_hs)
    verify = hmac.new(hkdf_expand_label(h, c_hs, b"finished", b"", size), hashlib.new(h, transcript).digest(), h).digest()
    rec.send(22, b"\x14" + len(verify).to_bytes(3, "big") + verify)
    rec.write_key = rec.keys(suite, c_ap)
    rec.read_key = rec.keys(suite, s_ap)
    line = b"sealed by python\n"
    rec.send(23, line)
    got = b""
    while len(got) < len(line):
        typ, data = rec.record()
        if typ == 23:
            got += data
    sock.close()
    return got


def main():
    host, port, pub, sid, name, suite = sys.argv[1:7]
    try:
        got = run(host, int(port), bytes.fromhex(pub), bytes.fromhex(sid), name.encode(), int(suite, 16))
    except (Fail, OSError, ValueError) as e:
        print("failed: %s" % e)
        return 1
    except Exception as e:  # a signature check that fails raises the library's own error
        print("failed: %s: %s" % (type(e).__name__, e))
        return 1
    print("ok %s %s" % (suite, got.decode(errors="replace").strip()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
