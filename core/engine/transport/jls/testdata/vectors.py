#!/usr/bin/python3
# The proofs of JLS computed with python3-cryptography from the protocol's description,
# independently of the engine's code.
#
#   vectors.py                     prints the vectors of jls_test.cpp
#   vectors.py open USER PASS CH SH   opens the randoms of two captured hello messages (hex
#                                  files), printing "client <plaintext hex>" and
#                                  "server <plaintext hex>", or "client -" when one does not open
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

USER = b"jls-user"
PASSWORD = b"jls-pass"


def auth_data(msg):
    return msg[:6] + b"\x00" * 32 + msg[38:]


def keys(user, password, msg):
    data = auth_data(msg)
    return hashlib.sha256(password + data).digest(), hashlib.sha256(user + data).digest()


def seal(user, password, msg, seed):
    key, nonce = keys(user, password, msg)
    return AESGCM(key).encrypt(nonce, seed, None)


def open_random(user, password, msg):
    key, nonce = keys(user, password, msg)
    try:
        return AESGCM(key).decrypt(nonce, msg[6:38], None)
    except Exception:
        return None


def client_hello():
    # type 1, legacy version, random, session id of 32, one suite, null compression, and
    # server_name "site.test" and supported_versions 1.3.
    sni = b"site.test"
    entry = b"\x00" + len(sni).to_bytes(2, "big") + sni
    lst = len(entry).to_bytes(2, "big") + entry
    exts = b"\x00\x00" + len(lst).to_bytes(2, "big") + lst + b"\x00\x2b\x00\x03\x02\x03\x04"
    body = (b"\x03\x03" + bytes(range(0x40, 0x60)) + b"\x20" + b"\x77" * 32 + b"\x00\x02\x13\x01\x01\x00" +
            len(exts).to_bytes(2, "big") + exts)
    return b"\x01" + len(body).to_bytes(3, "big") + body


def server_hello():
    exts = b"\x00\x2b\x00\x02\x03\x04"
    body = (b"\x03\x03" + b"\x00" * 32 + b"\x20" + b"\x77" * 32 + b"\x13\x01\x00" + len(exts).to_bytes(2, "big") +
            exts)
    return b"\x02" + len(body).to_bytes(3, "big") + body


# GF(2^128) in GCM's bit order, to find a seed whose sealed value ends in a given tail.
R = 0xE1 << 120


def gmul(x, y):
    z = 0
    for i in range(127, -1, -1):
        if (y >> i) & 1:
            z ^= x
        x = (x >> 1) ^ R if x & 1 else x >> 1
    return z


def ginv(x):
    # x^(2^128 - 2)
    r, e = 1 << 127, (1 << 128) - 2
    while e:
        if e & 1:
            r = gmul(r, x)
        x = gmul(x, x)
        e >>= 1
    return r


def ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        y = gmul(y ^ int.from_bytes(data[i:i + 16].ljust(16, b"\x00"), "big"), h)
    return y


def seed_sealing_to(user, password, msg, tail):
    key, nonce = keys(user, password, msg)
    aes = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    h = int.from_bytes(aes.update(b"\x00" * 16), "big")
    pad = b"\x00" * ((16 - len(nonce) % 16) % 16)
    j0 = ghash(h, nonce + pad + b"\x00" * 8 + (len(nonce) * 8).to_bytes(8, "big"))
    ej0 = int.from_bytes(aes.update(j0.to_bytes(16, "big")), "big")
    ctr = (j0 & ~0xFFFFFFFF) | ((j0 + 1) & 0xFFFFFFFF)
    stream = aes.update(ctr.to_bytes(16, "big"))
    # tag = (C*H^2 ^ L*H) ^ E(J0), with L the lengths block of no AAD and 16 bytes of text.
    want = int.from_bytes(b"\x5a" * 8 + tail, "big")
    lens = (128).to_bytes(16, "big")
    c = gmul(want ^ ej0 ^ gmul(int.from_bytes(lens, "big"), h), ginv(gmul(h, h)))
    seed = bytes(a ^ b for a, b in zip(c.to_bytes(16, "big"), stream))
    assert seal(user, password, msg, seed)[-8:] == tail
    return seed


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "open":
        user, password = sys.argv[2].encode(), sys.argv[3].encode()
        for side, path in (("client", sys.argv[4]), ("server", sys.argv[5])):
            msg = bytes.fromhex(open(path).read().strip())
            p = open_random(user, password, msg)
            print(side, p.hex() if p is not None else "-")
        return
    ch, sh = client_hello(), server_hello()
    seed = bytes(range(16))
    print("client_hello", ch.hex())
    print("server_hello", sh.hex())
    print("client_random", seal(USER, PASSWORD, ch, seed).hex())
    print("server_random", seal(USER, PASSWORD, sh, seed).hex())
    for name, tail in (("downgrade12", b"DOWNGRD\x01"), ("downgrade11", b"DOWNGRD\x00"),
                       ("retry", bytes.fromhex("079e09e2c8a8339c"))):
        s = seed_sealing_to(USER, PASSWORD, ch, tail)
        print("sentinel_seed_" + name, s.hex(), seal(USER, PASSWORD, ch, s).hex())


if __name__ == "__main__":
    main()
