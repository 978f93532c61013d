#!/usr/bin/python3
# The wire vectors of shadowtls_test.cpp, computed with Python's own hmac and hashlib from the
# protocol's description, independently of the engine's code. Run it to print them again.
import hashlib
import hmac


def h(b):
    return b.hex()


V3_PASSWORD = b"shadow-pass"
SERVER_RANDOM = bytes(range(0x20, 0x40))


def client_hello(password, sid_len=32, sni=b"site.test"):
    sid_prefix = b"\x5a" * 28
    exts = b""
    if sni is not None:
        entry = b"\x00" + len(sni).to_bytes(2, "big") + sni
        lst = len(entry).to_bytes(2, "big") + entry
        exts += b"\x00\x00" + len(lst).to_bytes(2, "big") + lst
    exts += b"\x00\x2b\x00\x03\x02\x03\x04"

    def body(sid):
        return (b"\x03\x03" + b"\x11" * 32 + bytes([len(sid)]) + sid + b"\x00\x02\x13\x01" + b"\x01\x00" +
                len(exts).to_bytes(2, "big") + exts)

    def message(sid):
        b = body(sid)
        return b"\x01" + len(b).to_bytes(3, "big") + b

    if sid_len == 32:
        # The tag: HMAC over the whole message with the tag bytes zeroed.
        zeroed = message(sid_prefix + b"\x00" * 4)
        tag = hmac.new(password, zeroed, hashlib.sha1).digest()[:4]
        msg = message(sid_prefix + tag)
    else:
        msg = message(b"\x5a" * sid_len)
    return b"\x16\x03\x01" + len(msg).to_bytes(2, "big") + msg


def data_records(password, label, payloads):
    mac = hmac.new(password, SERVER_RANDOM + label, hashlib.sha1)
    out = b""
    for p in payloads:
        mac.update(p)
        tag = mac.copy().digest()[:4]
        mac.update(tag)
        out += b"\x17\x03\x03" + (len(p) + 4).to_bytes(2, "big") + tag + p
    return out


def modified_server_records(password, payloads):
    key = hashlib.sha256(password + SERVER_RANDOM).digest()
    mac = hmac.new(password, SERVER_RANDOM, hashlib.sha1)
    out = b""
    for p in payloads:
        x = bytes(c ^ key[i % 32] for i, c in enumerate(p))
        mac.update(x)
        tag = mac.copy().digest()[:4]
        out += b"\x17\x03\x03" + (len(p) + 4).to_bytes(2, "big") + tag + x
    return out


V2_PASSWORD = b"v2-pass"
V2_HANDSHAKE = b"\x16\x03\x03\x00\x04ABCD\x17\x03\x03\x00\x02XY"


def v2_first_record(data):
    proof = hmac.new(V2_PASSWORD, V2_HANDSHAKE, hashlib.sha1).digest()[:8]
    p = proof + data
    return b"\x17\x03\x03" + len(p).to_bytes(2, "big") + p


print("hello_v3", h(client_hello(V3_PASSWORD)))
print("hello_v3_sid28", h(client_hello(V3_PASSWORD, sid_len=28)))
print("hello_v3_nosni", h(client_hello(V3_PASSWORD, sni=None)))
print("client_data", h(data_records(V3_PASSWORD, b"C", [b"hello", b"world!"])))
print("server_data", h(data_records(V3_PASSWORD, b"S", [b"pong"])))
print("modified", h(modified_server_records(V3_PASSWORD, [b"secret", b"second record"])))
print("kdf", h(hashlib.sha256(V3_PASSWORD + SERVER_RANDOM).digest()))
print("v2_first", h(v2_first_record(b"data")))
print("v2_first_empty", h(v2_first_record(b"")))
