#!/usr/bin/env python3
"""Opens the sealed session id of a REALITY ClientHello as the server does.

usage: open_session_id.py HELLO_FILE SERVER_PRIVATE_KEY_HEX

HELLO_FILE holds the handshake message (type, 3-byte length, body). Prints the 16
plaintext bytes in hex; exits with 1 and a reason when the seal does not open.
"""
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SID_AT = 39
X25519, X25519MLKEM768 = 29, 0x11EC


def key_shares(hello):
    at = 4 + 2 + 32
    at += 1 + hello[at]                                   # session id
    at += 2 + int.from_bytes(hello[at:at + 2], "big")      # cipher suites
    at += 1 + hello[at]                                   # compression methods
    end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 2
    shares = {}
    while at + 4 <= end:
        typ = int.from_bytes(hello[at:at + 2], "big")
        n = int.from_bytes(hello[at + 2:at + 4], "big")
        body = hello[at + 4:at + 4 + n]
        at += 4 + n
        if typ != 51:
            continue
        i = 2
        while i + 4 <= len(body):
            group = int.from_bytes(body[i:i + 2], "big")
            m = int.from_bytes(body[i + 2:i + 4], "big")
            shares[group] = body[i + 4:i + 4 + m]
            i += 4 + m
    return shares


def main():
    hello = open(sys.argv[1], "rb").read()
    server = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    if len(hello) < SID_AT + 32 or hello[0] != 1 or hello[SID_AT - 1] != 32:
        print("not a ClientHello with a 32-byte session id", file=sys.stderr)
        return 1
    shares = key_shares(hello)
    if len(shares.get(X25519, b"")) == 32:
        client = shares[X25519]
    elif len(shares.get(X25519MLKEM768, b"")) == 1216:
        client = shares[X25519MLKEM768][1184:]
    else:
        print("no X25519 key share", file=sys.stderr)
        return 1
    shared = server.exchange(X25519PublicKey.from_public_bytes(client))
    random = hello[6:38]
    auth = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    aad = hello[:SID_AT] + bytes(32) + hello[SID_AT + 32:]
    try:
        plain = AESGCM(auth).decrypt(random[20:], hello[SID_AT:SID_AT + 32], aad)
    except InvalidTag:
        print("the session id does not open", file=sys.stderr)
        return 1
    print(plain.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
