#!/usr/bin/env python3
"""An independent reading of the VMess AEAD request, written from the protocol's published
description with Python's own hashlib, zlib and the cryptography package, for the client's
tests: whatever the client and the test server might share, this does not.

  vmess_oracle.py kdf <key hex> [<path element hex> ...]   -> the derived 32 bytes in hex
  vmess_oracle.py cmdkey <uuid>                            -> the command key in hex
  vmess_oracle.py open <uuid> <request hex>                -> the request's fields, one per line
"""
import hashlib
import sys
import uuid
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def hmac_with(hash_fn, key, msg, block=64):
    """HMAC over any hash function given as bytes -> bytes (RFC 2104)."""
    if len(key) > block:
        key = hash_fn(key)
    key = key.ljust(block, b"\0")
    inner = hash_fn(bytes(k ^ 0x36 for k in key) + msg)
    return hash_fn(bytes(k ^ 0x5C for k in key) + inner)


def kdf(key, *path):
    """HMAC-SHA256 keyed with "VMess AEAD KDF"; each path element keys a further HMAC whose
    hash function is the one before; the result is the last one applied to the key."""
    def base(m):
        return hmac_with(lambda d: hashlib.sha256(d).digest(), b"VMess AEAD KDF", m)

    fn = base
    for element in path:
        fn = (lambda parent, k: (lambda m: hmac_with(parent, k, m)))(fn, element)
    return fn(key)


def cmd_key(user):
    return hashlib.md5(uuid.UUID(user).bytes + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()


def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def open_request(user, wire):
    key = cmd_key(user)
    out = []
    auth_id = wire[:16]
    dec = Cipher(algorithms.AES(kdf(key, b"AES Auth ID Encryption")[:16]), modes.ECB()).decryptor()
    plain_id = dec.update(auth_id) + dec.finalize()
    out.append("time=%d" % int.from_bytes(plain_id[:8], "big"))
    out.append("authcrc=%s" % ("ok" if zlib.crc32(plain_id[:12]) == int.from_bytes(plain_id[12:], "big") else "bad"))
    sealed_len = wire[16:34]
    nonce = wire[34:42]
    length = AESGCM(kdf(key, b"VMess Header AEAD Key_Length", auth_id, nonce)[:16]).decrypt(
        kdf(key, b"VMess Header AEAD Nonce_Length", auth_id, nonce)[:12], sealed_len, auth_id)
    n = int.from_bytes(length, "big")
    out.append("length=%d" % n)
    h = AESGCM(kdf(key, b"VMess Header AEAD Key", auth_id, nonce)[:16]).decrypt(
        kdf(key, b"VMess Header AEAD Nonce", auth_id, nonce)[:12], wire[42:42 + n + 16], auth_id)
    out.append("version=%d" % h[0])
    out.append("iv=%s" % h[1:17].hex())
    out.append("key=%s" % h[17:33].hex())
    out.append("respauth=%d" % h[33])
    out.append("option=0x%02x" % h[34])
    padding = h[35] >> 4
    out.append("security=%d" % (h[35] & 0x0F))
    out.append("reserved=%d" % h[36])
    out.append("command=%d" % h[37])
    at = 38
    if h[37] != 3:
        out.append("port=%d" % int.from_bytes(h[at:at + 2], "big"))
        kind = h[at + 2]
        at += 3
        if kind == 1:
            out.append("address=%s" % ".".join(str(b) for b in h[at:at + 4]))
            at += 4
        elif kind == 2:
            size = h[at]
            out.append("address=%s" % h[at + 1:at + 1 + size].decode())
            at += 1 + size
        elif kind == 3:
            out.append("address=[%s]" % ":".join(h[at + i:at + i + 2].hex() for i in range(0, 16, 2)))
            at += 16
        else:
            out.append("address=kind %d" % kind)
    at += padding
    out.append("padding=%d" % padding)
    out.append("checksum=%s" % ("ok" if at + 4 == n and fnv1a32(h[:at]) == int.from_bytes(h[at:at + 4], "big") else "bad"))
    out.append("after=%d" % (len(wire) - 42 - n - 16))
    return out


def main(argv):
    if len(argv) >= 2 and argv[1] == "kdf":
        print(kdf(bytes.fromhex(argv[2]), *(bytes.fromhex(p) for p in argv[3:])).hex())
    elif len(argv) == 3 and argv[1] == "cmdkey":
        print(cmd_key(argv[2]).hex())
    elif len(argv) == 4 and argv[1] == "open":
        print("\n".join(open_request(argv[2], bytes.fromhex(argv[3]))))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
