#!/usr/bin/python3
# The wire vectors of tlsmirror_test.cpp, computed from the protocol's description with
# python3-cryptography (HKDF-Expand, AES-GCM) and a few lines of ChaCha20 written here,
# independently of the engine's code. Run it to print them again.
import base64
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

PRIMARY = bytes(range(32))
CLIENT_RANDOM = bytes(range(0x40, 0x60))
SERVER_RANDOM = bytes(range(0x80, 0xA0))
ENC = b"v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-encryption"
MASK = b"v2ray-sp76YMKM-EkGrFUNL-rTJRJMkU:tlsmirror-noncemask"
WKEY = b"v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-encryption"
WNONCE = b"v2ray-xv64FXUU-GxMn8UYz-bTy6UDeE:tlsmirror-sequence-watermark-noncemask"
SECONDARY = b"v2ray-sv77RCEY-e8AhYsbD-BmFC7XRK:tlsmirror-secondary"
ENROL = b":connection-enrollment-re78HQNM-CmpRnPbr-PNJVRMhu"
SERVER_ID = b":connection-enrollment-server-identifier-av38NNGF-TJvRw7C3-p8KM8yKd"
SUFFIX = ".tlsmirror-enrollment-control.home.arpa"


def expand(prk, info, n):
    return HKDFExpand(hashes.SHA256(), n, info).derive(prk)


def secret():
    return PRIMARY + CLIENT_RANDOM + SERVER_RANDOM


def record_key(direction):
    s = secret()
    return expand(s, ENC + direction, 16), expand(s, MASK + direction, 12)


def nonce(mask, counter):
    c = struct.pack("<Q", counter)
    return mask[:4] + bytes(a ^ b for a, b in zip(mask[4:], c))


def seal(direction, counter, plaintext):
    key, mask = record_key(direction)
    return AESGCM(key).encrypt(nonce(mask, counter), plaintext, None)


def rotl(v, n):
    return ((v << n) & 0xFFFFFFFF) | (v >> (32 - n))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF
    s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF
    s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF
    s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF
    s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, n16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", n16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha20_stream(key, n24, length):
    sub = hchacha20(key, n24[:16])
    # The library's ChaCha20 takes a 16-byte block: 4-byte counter then 12-byte nonce.
    full = struct.pack("<I", 0) + b"\x00" * 4 + n24[16:]
    enc = Cipher(algorithms.ChaCha20(sub, full), mode=None).encryptor()
    return enc.update(b"\x00" * length)


def watermark_stream(direction, length):
    s = secret()
    return xchacha20_stream(expand(s, WKEY + direction, 32), expand(s, WNONCE + direction, 24), length)


def b32hex(b):
    t = base64.b32hexencode(b).decode().rstrip("=").lower()
    return t


def main():
    print("key", base64.b64encode(PRIMARY).decode())
    for d in (b":c2s", b":s2c"):
        k, m = record_key(d)
        print("record", d.decode(), k.hex(), m.hex())
        wk = watermark_stream(d, 48)
        print("watermark stream", d.decode(), wk.hex())
    print("seal c2s 0 'hello'", seal(b":c2s", 0, b"hello").hex())
    print("seal c2s 1 'hello'", seal(b":c2s", 1, b"hello").hex())
    print("seal c2s 0 'hello'+trailer", seal(b":c2s", 0, b"hello" + struct.pack(">I", 5)).hex())
    print("seal s2c 0 'hi'", seal(b":s2c", 0, b"hi").hex())
    print("seal s2c 1 'hi'", seal(b":s2c", 1, b"hi").hex())
    print("seal s2c 0 'hi'+trailer", seal(b":s2c", 0, b"hi" + struct.pack(">I", 2)).hex())
    print("seal s2c 0 'hi'+bad trailer", seal(b":s2c", 0, b"hi" + struct.pack(">I", 100)).hex())
    print("seal s2c 1 'ok'+trailer", seal(b":s2c", 1, b"ok" + struct.pack(">I", 2)).hex())
    print("enrolment id", expand(secret(), ENC + ENROL, 16).hex())
    sid = expand(PRIMARY, SECONDARY + SERVER_ID, 16)
    print("server identifier", sid.hex())
    print("control host", b32hex(sid) + SUFFIX)


if __name__ == "__main__":
    main()
