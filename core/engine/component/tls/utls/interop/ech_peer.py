#!/usr/bin/env python3
"""Independent Encrypted Client Hello (draft 0xfe0d) peer for interop tests.

Only the standard library and python3-cryptography (38.0.4 or later) are used,
so it runs on Debian 12's /usr/bin/python3. Errors go to stderr with exit 1.

  genkeys --public-name NAME [--config-id N] [--aead 1|2|3 ...] [--max-name-length N]
          [--extension TYPE:HEX ...] --keys-out FILE --config-out FILE
      A fresh X25519 key. --config-out gets the ECHConfigList (binary, with its
      2-byte length), --keys-out the "ECH KEYS" PEM file. Defaults: config id 1,
      AEAD 1 (AES-128-GCM), max name length 0, no extensions.

  decrypt --keys FILE HELLO_FILE
      HELLO_FILE holds a ClientHello handshake message or TLS records carrying
      one. Prints one JSON object describing the outer and inner hellos.

  serve --cert PEM --key PEM [--keys FILE] [--mode accept|reject]
        [--retry-configs FILE] [--hrr | --hrr-cookie] [--alpn h2,http/1.1] [--connections N]
        [--port P] [--timeout SECONDS]
      TLS 1.3 server on 127.0.0.1. First stdout line: the port. Then one JSON
      summary line per connection. Each client gets one JSON line back for the
      first line it sends. Exit 0 after N connections, 1 if none arrives in time.

  client --config LIST --port P --sni NAME [--host H] [--alpn A,B] [--line TEXT]
         [--aead N] [--no-compress] [--hello-out FILE]
      One ECH connection (used to check the server and to capture a hello).

  selftest
      HPKE against a published vector, ECH accept/reject/retry round trips, and
      the TLS key schedule against the secrets openssl s_client logs.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

ECH_VERSION = 0xFE0D
EXT_SERVER_NAME = 0
EXT_SUPPORTED_GROUPS = 10
EXT_SIGNATURE_ALGORITHMS = 13
EXT_ALPN = 16
EXT_SUPPORTED_VERSIONS = 43
EXT_COOKIE = 44
EXT_KEY_SHARE = 51
EXT_ECH = 0xFE0D
EXT_ECH_OUTER_EXTENSIONS = 0xFD00

GROUP_X25519 = 0x001D
GROUP_P256 = 0x0017

HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")

ALERT_ECH_REQUIRED = 121


class PeerError(Exception):
    pass


class EchUndecryptable(PeerError):
    """No key opens the payload: the server goes on with the outer hello."""


class AlertReceived(Exception):
    def __init__(self, level, description):
        super().__init__("alert %d/%d received" % (level, description))
        self.level = level
        self.description = description


class AlertToSend(Exception):
    def __init__(self, description, text):
        super().__init__(text)
        self.description = description


# ---------------------------------------------------------------- byte helpers

class Reader:
    def __init__(self, data, what="message"):
        self.data = data
        self.pos = 0
        self.what = what

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n > self.left():
            raise PeerError("%s truncated" % self.what)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u24(self):
        b = self.take(3)
        return (b[0] << 16) | (b[1] << 8) | b[2]

    def vec8(self):
        return self.take(self.u8())

    def vec16(self):
        return self.take(self.u16())

    def vec24(self):
        return self.take(self.u24())


def u16(n):
    return struct.pack(">H", n)


def u24(n):
    return struct.pack(">I", n)[1:]


def vec8(b):
    if len(b) > 0xFF:
        raise PeerError("vector too long")
    return bytes([len(b)]) + b


def vec16(b):
    if len(b) > 0xFFFF:
        raise PeerError("vector too long")
    return u16(len(b)) + b


def vec24(b):
    return u24(len(b)) + b


def handshake_msg(msg_type, body):
    return bytes([msg_type]) + vec24(body)


# ---------------------------------------------------------------- HKDF

HASHES = {"sha256": hashlib.sha256, "sha384": hashlib.sha384, "sha512": hashlib.sha512}


def hkdf_extract(hash_name, salt, ikm):
    h = HASHES[hash_name]
    if not salt:
        salt = bytes(h().digest_size)
    return hmac.new(salt, ikm, h).digest()


def hkdf_expand(hash_name, prk, info, length):
    h = HASHES[hash_name]
    out = b""
    block = b""
    counter = 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), h).digest()
        out += block
        counter += 1
    return out[:length]


def hkdf_expand_label(hash_name, secret, label, context, length):
    full = b"tls13 " + label
    info = u16(length) + vec8(full) + vec8(context)
    return hkdf_expand(hash_name, secret, info, length)


# ---------------------------------------------------------------- HPKE (RFC 9180)

KEM_X25519_SHA256 = 0x0020
HPKE_KDFS = {1: "sha256", 2: "sha384", 3: "sha512"}
HPKE_AEADS = {1: (AESGCM, 16), 2: (AESGCM, 32), 3: (ChaCha20Poly1305, 32)}


def _labeled_extract(hash_name, suite_id, salt, label, ikm):
    return hkdf_extract(hash_name, salt, b"HPKE-v1" + suite_id + label + ikm)


def _labeled_expand(hash_name, suite_id, prk, label, info, length):
    return hkdf_expand(hash_name, prk, u16(length) + b"HPKE-v1" + suite_id + label + info, length)


KEM_SUITE = b"KEM" + u16(KEM_X25519_SHA256)


def x25519_derive_keypair(ikm):
    prk = _labeled_extract("sha256", KEM_SUITE, b"", b"dkp_prk", ikm)
    sk = _labeled_expand("sha256", KEM_SUITE, prk, b"sk", b"", 32)
    priv = X25519PrivateKey.from_private_bytes(sk)
    return sk, raw_public(priv)


def raw_public(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _kem_shared_secret(dh, enc, pk_r):
    prk = _labeled_extract("sha256", KEM_SUITE, b"", b"eae_prk", dh)
    return _labeled_expand("sha256", KEM_SUITE, prk, b"shared_secret", enc + pk_r, 32)


def kem_encap(pk_r, sk_e=None):
    priv = X25519PrivateKey.from_private_bytes(sk_e) if sk_e else X25519PrivateKey.generate()
    enc = raw_public(priv)
    dh = priv.exchange(X25519PublicKey.from_public_bytes(pk_r))
    return _kem_shared_secret(dh, enc, pk_r), enc


def kem_decap(enc, sk_r):
    priv = X25519PrivateKey.from_private_bytes(sk_r)
    if len(enc) != 32:
        raise PeerError("HPKE enc has %d bytes, want 32" % len(enc))
    dh = priv.exchange(X25519PublicKey.from_public_bytes(enc))
    return _kem_shared_secret(dh, enc, raw_public(priv))


class HpkeContext:
    def __init__(self, kdf_id, aead_id, shared_secret, info):
        if kdf_id not in HPKE_KDFS:
            raise PeerError("unsupported HPKE KDF %d" % kdf_id)
        if aead_id not in HPKE_AEADS:
            raise PeerError("unsupported HPKE AEAD %d" % aead_id)
        h = HPKE_KDFS[kdf_id]
        suite = b"HPKE" + u16(KEM_X25519_SHA256) + u16(kdf_id) + u16(aead_id)
        psk_id_hash = _labeled_extract(h, suite, b"", b"psk_id_hash", b"")
        info_hash = _labeled_extract(h, suite, b"", b"info_hash", info)
        self.key_schedule_context = b"\x00" + psk_id_hash + info_hash
        self.secret = _labeled_extract(h, suite, shared_secret, b"secret", b"")
        cls, nk = HPKE_AEADS[aead_id]
        self.key = _labeled_expand(h, suite, self.secret, b"key", self.key_schedule_context, nk)
        self.base_nonce = _labeled_expand(h, suite, self.secret, b"base_nonce",
                                          self.key_schedule_context, 12)
        self.exporter_secret = _labeled_expand(h, suite, self.secret, b"exp",
                                               self.key_schedule_context, hashlib.new(h).digest_size)
        self.aead = cls(self.key)
        self.seq = 0

    def _nonce(self):
        n = self.seq.to_bytes(12, "big")
        return bytes(a ^ b for a, b in zip(self.base_nonce, n))

    def seal(self, aad, pt):
        ct = self.aead.encrypt(self._nonce(), pt, aad)
        self.seq += 1
        return ct

    def open(self, aad, ct):
        try:
            pt = self.aead.decrypt(self._nonce(), ct, aad)
        except Exception:
            raise EchUndecryptable("HPKE open failed (sequence %d)" % self.seq)
        self.seq += 1
        return pt


def hpke_setup_base_r(enc, sk_r, kdf_id, aead_id, info):
    return HpkeContext(kdf_id, aead_id, kem_decap(enc, sk_r), info)


def hpke_setup_base_s(pk_r, kdf_id, aead_id, info, sk_e=None):
    ss, enc = kem_encap(pk_r, sk_e)
    return enc, HpkeContext(kdf_id, aead_id, ss, info)


# ---------------------------------------------------------------- ECH configs and keys

def build_ech_config(config_id, public_key, aeads, max_name_length, public_name, extensions):
    suites = b"".join(u16(1) + u16(a) for a in aeads)
    exts = b"".join(u16(t) + vec16(d) for t, d in extensions)
    contents = (bytes([config_id]) + u16(KEM_X25519_SHA256) + vec16(public_key) + vec16(suites)
                + bytes([max_name_length]) + vec8(public_name) + vec16(exts))
    return u16(ECH_VERSION) + vec16(contents)


def parse_ech_config(raw):
    r = Reader(raw, "ECHConfig")
    version = r.u16()
    contents = r.vec16()
    if r.left():
        raise PeerError("trailing bytes after ECHConfig")
    cfg = {"raw": raw, "version": version}
    if version != ECH_VERSION:
        return cfg
    c = Reader(contents, "ECHConfigContents")
    cfg["config_id"] = c.u8()
    cfg["kem_id"] = c.u16()
    cfg["public_key"] = c.vec16()
    sr = Reader(c.vec16(), "cipher suites")
    suites = []
    while sr.left():
        suites.append((sr.u16(), sr.u16()))
    cfg["suites"] = suites
    cfg["max_name_length"] = c.u8()
    cfg["public_name"] = c.vec8()
    er = Reader(c.vec16(), "ECHConfig extensions")
    exts = []
    while er.left():
        exts.append((er.u16(), er.vec16()))
    cfg["extensions"] = exts
    if c.left():
        raise PeerError("trailing bytes in ECHConfigContents")
    return cfg


def pem_encode(label, data):
    b64 = base64.b64encode(data).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)


def pem_blocks(text, label):
    begin = "-----BEGIN %s-----" % label
    end = "-----END %s-----" % label
    out = []
    pos = 0
    while True:
        i = text.find(begin, pos)
        if i < 0:
            return out
        j = text.find(end, i)
        if j < 0:
            raise PeerError("unterminated PEM block %s" % label)
        body = "".join(text[i + len(begin):j].split())
        out.append(base64.b64decode(body, validate=True))
        pos = j + len(end)


def load_ech_keys(path):
    with open(path, "r") as f:
        text = f.read()
    blocks = pem_blocks(text, "ECH KEYS")
    if len(blocks) != 1:
        raise PeerError("%s: want one ECH KEYS block, found %d" % (path, len(blocks)))
    r = Reader(blocks[0], "ECH KEYS")
    keys = []
    while r.left():
        sk = r.vec16()
        raw = r.vec16()
        cfg = parse_ech_config(raw)
        if cfg["version"] != ECH_VERSION:
            continue
        if cfg["kem_id"] != KEM_X25519_SHA256 or len(sk) != 32:
            raise PeerError("only DHKEM(X25519, HKDF-SHA256) keys are supported")
        cfg["private_key"] = sk
        keys.append(cfg)
    if not keys:
        raise PeerError("%s: no usable ECH keys" % path)
    return keys


def cmd_genkeys(args):
    extensions = []
    for item in args.extension or []:
        t, _, h = item.partition(":")
        extensions.append((int(t, 0), bytes.fromhex(h)))
    aeads = [a for group in (args.aead or [[1]]) for a in group]
    for a in aeads:
        if a not in HPKE_AEADS:
            raise PeerError("unknown AEAD %d" % a)
    priv = X25519PrivateKey.generate()
    sk = priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                            serialization.NoEncryption())
    cfg = build_ech_config(args.config_id, raw_public(priv), aeads, args.max_name_length,
                           args.public_name.encode(), extensions)
    with open(args.config_out, "wb") as f:
        f.write(vec16(cfg))
    with open(args.keys_out, "w") as f:
        f.write(pem_encode("ECH KEYS", vec16(sk) + vec16(cfg)))
    return 0


# ---------------------------------------------------------------- ClientHello

class ClientHello:
    """A parsed ClientHello body with enough layout kept to rebuild it."""

    def __init__(self, body, allow_trailing=False):
        r = Reader(body, "ClientHello")
        self.legacy_version = r.u16()
        self.random = r.take(32)
        self.session_id = r.vec8()
        self.suites_raw = r.vec16()
        self.compression_raw = r.vec8()
        self.extensions = []  # (type, data, offset of data in body)
        if r.left():
            ext_block = r.vec16()
            base = r.pos - len(ext_block)
            er = Reader(ext_block, "ClientHello extensions")
            seen = set()
            while er.left():
                t = er.u16()
                n = er.u16()
                off = base + er.pos
                d = er.take(n)
                if t in seen:
                    raise PeerError("duplicate extension %d" % t)
                seen.add(t)
                self.extensions.append((t, d, off))
        self.length = r.pos
        if r.left() and not allow_trailing:
            raise PeerError("trailing bytes after ClientHello")
        self.body = body[:self.length]
        self.trailing = body[self.length:]
        sr = Reader(self.suites_raw, "cipher suites")
        self.suites = [sr.u16() for _ in range(len(self.suites_raw) // 2)]

    def ext(self, t):
        for et, d, _ in self.extensions:
            if et == t:
                return d
        return None

    def ext_offset(self, t):
        for et, _, off in self.extensions:
            if et == t:
                return off
        return None

    def ext_types(self):
        return [t for t, _, _ in self.extensions]

    def sni(self):
        d = self.ext(EXT_SERVER_NAME)
        if d is None:
            return None
        r = Reader(Reader(d).vec16(), "server_name")
        while r.left():
            kind = r.u8()
            name = r.vec16()
            if kind == 0:
                return name.decode("ascii", "replace")
        return None

    def alpn(self):
        d = self.ext(EXT_ALPN)
        if d is None:
            return []
        r = Reader(Reader(d).vec16(), "ALPN")
        out = []
        while r.left():
            out.append(r.vec8().decode("ascii", "replace"))
        return out

    def versions(self):
        d = self.ext(EXT_SUPPORTED_VERSIONS)
        if d is None:
            return []
        r = Reader(Reader(d).vec8(), "supported_versions")
        return [r.u16() for _ in range(r.left() // 2)]

    def groups(self):
        d = self.ext(EXT_SUPPORTED_GROUPS)
        if d is None:
            return []
        r = Reader(Reader(d).vec16(), "supported_groups")
        return [r.u16() for _ in range(r.left() // 2)]

    def sig_algs(self):
        d = self.ext(EXT_SIGNATURE_ALGORITHMS)
        if d is None:
            return []
        r = Reader(Reader(d).vec16(), "signature_algorithms")
        return [r.u16() for _ in range(r.left() // 2)]

    def key_shares(self):
        d = self.ext(EXT_KEY_SHARE)
        if d is None:
            return {}
        r = Reader(Reader(d).vec16(), "key_share")
        out = {}
        while r.left():
            g = r.u16()
            out.setdefault(g, r.vec16())
        return out


def rebuild_client_hello(ch, session_id, extensions):
    exts = b"".join(u16(t) + vec16(d) for t, d in extensions)
    return (u16(ch.legacy_version) + ch.random + vec8(session_id) + vec16(ch.suites_raw)
            + vec8(ch.compression_raw) + vec16(exts))


def parse_outer_ech(data):
    """encrypted_client_hello of an outer hello: (kdf, aead, config_id, enc, payload, payload offset)."""
    r = Reader(data, "encrypted_client_hello")
    kind = r.u8()
    if kind != 0:
        raise PeerError("encrypted_client_hello type %d is not outer" % kind)
    kdf = r.u16()
    aead = r.u16()
    config_id = r.u8()
    enc = r.vec16()
    n = r.u16()
    off = r.pos
    payload = r.take(n)
    if r.left():
        raise PeerError("trailing bytes in encrypted_client_hello")
    if not payload:
        raise PeerError("empty ECH payload")
    return kdf, aead, config_id, enc, payload, off


class EchOpen:
    """The result of opening one outer hello."""
    pass


def ech_info(cfg):
    return b"tls ech\x00" + cfg["raw"]


def open_outer(outer, keys, ctx=None, expect=None):
    """Decrypts the inner hello of `outer`. With `ctx` (after a HelloRetryRequest)
    the existing HPKE context is reused and enc must be empty."""
    data = outer.ext(EXT_ECH)
    if data is None:
        raise EchUndecryptable("no encrypted_client_hello in the outer hello")
    kdf, aead, config_id, enc, payload, poff = parse_outer_ech(data)
    ext_off = outer.ext_offset(EXT_ECH)
    start = ext_off + poff
    aad = outer.body[:start] + bytes(len(payload)) + outer.body[start + len(payload):]
    res = EchOpen()
    res.kdf, res.aead, res.config_id, res.enc, res.payload_len = kdf, aead, config_id, enc, len(payload)
    if ctx is not None:
        if enc:
            raise PeerError("second outer hello carries a non-empty enc")
        if expect and (kdf, aead, config_id) != expect:
            raise PeerError("second outer hello changed the ECH cipher suite or config id")
        plain = ctx.open(aad, payload)
        res.ctx, res.config = ctx, None
    else:
        candidates = [k for k in keys if k["config_id"] == config_id] or list(keys)
        plain = None
        last = None
        for cfg in candidates:
            if (kdf, aead) not in cfg["suites"]:
                last = EchUndecryptable("ECH cipher suite (%d,%d) not in config %d"
                                        % (kdf, aead, cfg["config_id"]))
                continue
            try:
                c = hpke_setup_base_r(enc, cfg["private_key"], kdf, aead, ech_info(cfg))
                plain = c.open(aad, payload)
            except PeerError as e:
                last = e
                continue
            res.ctx, res.config = c, cfg
            break
        if plain is None:
            raise last or EchUndecryptable("no ECH key")
    res.encoded_inner_len = len(plain)
    enc_inner = ClientHello(plain, allow_trailing=True)
    if any(b != 0 for b in enc_inner.trailing):
        raise PeerError("non-zero padding after the encoded inner hello")
    if enc_inner.session_id:
        raise PeerError("encoded inner hello has a non-empty legacy_session_id")
    res.padding_len = len(enc_inner.trailing)
    res.encoded_extensions = enc_inner.ext_types()
    res.referenced = []
    exts = []
    outer_list = [(t, d) for t, d, _ in outer.extensions]
    cursor = 0
    for t, d, _ in enc_inner.extensions:
        if t != EXT_ECH_OUTER_EXTENSIONS:
            exts.append((t, d))
            continue
        r = Reader(Reader(d, "ech_outer_extensions").vec8(), "ech_outer_extensions")
        if r.left() == 0 or r.left() % 2:
            raise PeerError("malformed ech_outer_extensions")
        while r.left():
            want = r.u16()
            if want == EXT_ECH:
                raise PeerError("ech_outer_extensions references encrypted_client_hello")
            res.referenced.append(want)
            while cursor < len(outer_list) and outer_list[cursor][0] != want:
                cursor += 1
            if cursor == len(outer_list):
                raise PeerError("ech_outer_extensions references %d, missing or out of order" % want)
            exts.append(outer_list[cursor])
            cursor += 1
    body = rebuild_client_hello(enc_inner, outer.session_id, exts)
    res.inner = ClientHello(body)
    res.inner_msg = handshake_msg(1, body)
    kinds = res.inner.ext(EXT_ECH)
    res.inner_ech_type = list(kinds) if kinds is not None else None
    if kinds != b"\x01":
        raise PeerError("inner hello lacks encrypted_client_hello of type inner")
    return res


def read_hello_file(path):
    with open(path, "rb") as f:
        data = f.read()
    if data and data[0] == 0x16:
        frags = b""
        r = Reader(data, "TLS record")
        while r.left():
            t = r.u8()
            r.u16()
            frag = r.vec16()
            if t == 0x16:
                frags += frag
        data = frags
    r = Reader(data, "handshake message")
    if r.u8() != 1:
        raise PeerError("not a ClientHello")
    return ClientHello(r.vec24())


def cmd_decrypt(args):
    keys = load_ech_keys(args.keys)
    outer = read_hello_file(args.hello)
    res = open_outer(outer, keys)
    inner = res.inner
    out = {
        "outer_sni": outer.sni(),
        "inner_sni": inner.sni(),
        "inner_alpn": inner.alpn(),
        "inner_extensions": inner.ext_types(),
        "inner_encoded_extensions": res.encoded_extensions,
        "outer_extensions_referenced": res.referenced,
        "outer_extensions": outer.ext_types(),
        "inner_versions": inner.versions(),
        "inner_random": inner.random.hex(),
        "outer_random": outer.random.hex(),
        "padding_len": res.padding_len,
        "encoded_inner_len": res.encoded_inner_len,
        "payload_len": res.payload_len,
        "enc_len": len(res.enc),
        "config_id": res.config_id,
        "kdf": res.kdf,
        "aead": res.aead,
        "inner_ech_type": res.inner_ech_type,
        "inner_hello": res.inner_msg.hex(),
    }
    print(json.dumps(out))
    return 0


# ---------------------------------------------------------------- TLS 1.3 records

SUITES = {
    0x1301: ("sha256", AESGCM, 16),
    0x1302: ("sha384", AESGCM, 32),
    0x1303: ("sha256", ChaCha20Poly1305, 32),
}


class TrafficKeys:
    def __init__(self, suite, secret):
        h, cls, klen = SUITES[suite]
        self.secret = secret
        self.aead = cls(hkdf_expand_label(h, secret, b"key", b"", klen))
        self.iv = hkdf_expand_label(h, secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = self.seq.to_bytes(12, "big")
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))


class RecordLayer:
    def __init__(self, sock):
        self.sock = sock
        self.rkeys = None
        self.wkeys = None
        self.hs_buf = b""
        self.ccs_seen = 0
        self.eof = False

    def _recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                self.eof = True
                raise PeerError("peer closed the connection")
            out += chunk
        return out

    def read_record(self):
        while True:
            hdr = self._recv_exact(5)
            t = hdr[0]
            n = struct.unpack(">H", hdr[3:5])[0]
            if n > 16384 + 256:
                raise AlertToSend(22, "record too long")
            frag = self._recv_exact(n)
            if t == 20:
                if frag != b"\x01":
                    raise AlertToSend(10, "bad change_cipher_spec")
                self.ccs_seen += 1
                continue
            if self.rkeys is None:
                if t not in (21, 22):
                    raise AlertToSend(10, "unexpected record type %d" % t)
                return t, frag
            if t != 23:
                if t == 21:
                    return t, frag  # unencrypted alert from a peer that failed early
                raise AlertToSend(10, "unexpected plaintext record type %d" % t)
            try:
                plain = self.rkeys.aead.decrypt(self.rkeys.nonce(), frag, hdr)
            except Exception:
                raise AlertToSend(20, "record decryption failed")
            i = len(plain)
            while i > 0 and plain[i - 1] == 0:
                i -= 1
            if i == 0:
                raise AlertToSend(10, "record without content type")
            return plain[i - 1], plain[:i - 1]

    def write(self, t, data):
        for i in range(0, max(len(data), 1), 16384):
            chunk = data[i:i + 16384]
            if self.wkeys is None or t == 20:
                self.sock.sendall(bytes([t]) + b"\x03\x03" + vec16(chunk))
            else:
                inner = chunk + bytes([t])
                hdr = b"\x17\x03\x03" + u16(len(inner) + 16)
                self.sock.sendall(hdr + self.wkeys.aead.encrypt(self.wkeys.nonce(), inner, hdr))

    def send_alert(self, description, level=2):
        try:
            self.write(21, bytes([level, description]))
        except OSError:
            pass

    def read_handshake(self):
        while True:
            if len(self.hs_buf) >= 4:
                n = int.from_bytes(self.hs_buf[1:4], "big")
                if len(self.hs_buf) >= 4 + n:
                    msg = self.hs_buf[:4 + n]
                    self.hs_buf = self.hs_buf[4 + n:]
                    return msg
            t, frag = self.read_record()
            if t == 21:
                raise AlertReceived(frag[0], frag[1]) if len(frag) >= 2 else AlertToSend(50, "bad alert")
            if t != 22:
                raise AlertToSend(10, "unexpected record type %d during the handshake" % t)
            self.hs_buf += frag

    def set_read(self, keys):
        if self.hs_buf:
            raise AlertToSend(10, "handshake data across a key change")
        self.rkeys = keys


# ---------------------------------------------------------------- TLS 1.3 server

class Transcript:
    def __init__(self):
        self.msgs = []
        self.hash_name = None

    def add(self, m):
        self.msgs.append(m)

    def digest(self, extra=b""):
        return HASHES[self.hash_name](b"".join(self.msgs) + extra).digest()


class KeySchedule:
    """The TLS 1.3 secrets for a (EC)DHE handshake without PSK."""

    def __init__(self, hash_name):
        self.h = hash_name
        self.hlen = HASHES[hash_name]().digest_size
        self.empty_hash = HASHES[hash_name](b"").digest()

    def _derived(self, secret):
        return hkdf_expand_label(self.h, secret, b"derived", self.empty_hash, self.hlen)

    def handshake(self, shared, th):
        early = hkdf_extract(self.h, b"", bytes(self.hlen))
        self.hs_secret = hkdf_extract(self.h, self._derived(early), shared)
        return (hkdf_expand_label(self.h, self.hs_secret, b"c hs traffic", th, self.hlen),
                hkdf_expand_label(self.h, self.hs_secret, b"s hs traffic", th, self.hlen))

    def application(self, th):
        master = hkdf_extract(self.h, self._derived(self.hs_secret), bytes(self.hlen))
        return (hkdf_expand_label(self.h, master, b"c ap traffic", th, self.hlen),
                hkdf_expand_label(self.h, master, b"s ap traffic", th, self.hlen))

    def finished(self, base_key, th):
        fk = hkdf_expand_label(self.h, base_key, b"finished", b"", self.hlen)
        return hmac.new(fk, th, HASHES[self.h]).digest()


def ech_confirmation(hash_name, inner_random, label, th):
    return hkdf_expand_label(hash_name, hkdf_extract(hash_name, b"", inner_random), label, th, 8)


def is_grease(value):
    return (value & 0x0F0F) == 0x0A0A and (value >> 8) == (value & 0xFF)


def message_hash(hash_name, msg):
    d = HASHES[hash_name](msg).digest()
    return b"\xfe\x00\x00" + bytes([len(d)]) + d


def load_certificate(cert_path, key_path):
    with open(cert_path, "r") as f:
        chain = pem_blocks(f.read(), "CERTIFICATE")
    if not chain:
        raise PeerError("%s: no certificate" % cert_path)
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        if not isinstance(key.curve, ec.SECP256R1):
            raise PeerError("only P-256 ECDSA keys are supported")
        scheme = 0x0403
    elif isinstance(key, ed25519.Ed25519PrivateKey):
        scheme = 0x0807
    elif isinstance(key, rsa.RSAPrivateKey):
        scheme = 0x0804
    else:
        raise PeerError("unsupported private key type")
    return chain, key, scheme


def sign(key, scheme, content):
    if scheme == 0x0403:
        return key.sign(content, ec.ECDSA(hashes.SHA256()))
    if scheme == 0x0807:
        return key.sign(content)
    return key.sign(content, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                    hashes.SHA256())


def server_hello(random, session_id, suite, exts):
    body = (b"\x03\x03" + random + vec8(session_id) + u16(suite) + b"\x00"
            + vec16(b"".join(u16(t) + vec16(d) for t, d in exts)))
    return handshake_msg(2, body)


class KeyShare:
    def __init__(self, group):
        self.group = group
        if group == GROUP_X25519:
            self.priv = X25519PrivateKey.generate()
            self.public = raw_public(self.priv)
        else:
            self.priv = ec.generate_private_key(ec.SECP256R1())
            self.public = self.priv.public_key().public_bytes(
                serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)

    def exchange(self, peer):
        try:
            if self.group == GROUP_X25519:
                if len(peer) != 32:
                    raise ValueError("length")
                secret = self.priv.exchange(X25519PublicKey.from_public_bytes(peer))
                if secret == bytes(32):
                    raise ValueError("all-zero shared secret")
                return secret
            pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), peer)
            return self.priv.exchange(ec.ECDH(), pub)
        except ValueError as e:
            raise AlertToSend(47, "bad key share: %s" % e)


class Server:
    def __init__(self, args):
        self.args = args
        self.chain, self.key, self.scheme = load_certificate(args.cert, args.key)
        self.keys = load_ech_keys(args.keys) if args.keys else []
        self.retry = None
        if args.retry_configs:
            with open(args.retry_configs, "rb") as f:
                self.retry = f.read()
        self.alpn = [p for p in (args.alpn or "").split(",") if p]
        self.secrets = []  # per connection, for the key-schedule self-check

    def handle(self, sock):
        s = {"event": "connection", "ech": None, "sni": None, "outer_sni": None,
             "inner_sni": None, "alpn": None, "hrr": False, "suite": None, "group": None,
             "ech_offered": False, "ech_error": None, "alerts": [], "alerts_sent": [],
             "handshake": False, "line": None, "ok": False, "error": None}
        rl = RecordLayer(sock)
        secrets = {}
        self.secrets.append(secrets)
        try:
            self._handshake(rl, s, secrets)
        except AlertReceived as e:
            s["alerts"].append({"level": e.level, "description": e.description})
            if e.description == ALERT_ECH_REQUIRED and s["ech"] == "rejected":
                s["ok"] = True
            else:
                s["error"] = str(e)
        except AlertToSend as e:
            s["error"] = str(e)
            s["alerts_sent"].append(e.description)
            rl.send_alert(e.description)
        except (PeerError, OSError) as e:
            s["error"] = str(e)
        s["ech_required"] = any(a["description"] == ALERT_ECH_REQUIRED for a in s["alerts"])
        return s

    def _read_hello(self, rl):
        msg = rl.read_handshake()
        if msg[0] != 1:
            raise AlertToSend(10, "expected ClientHello, got message %d" % msg[0])
        try:
            return msg, ClientHello(msg[4:])
        except PeerError as e:
            raise AlertToSend(50, str(e))

    def _choose_suite(self, hello):
        for cs in hello.suites:
            if cs in SUITES:
                return cs
        raise AlertToSend(40, "no supported cipher suite offered")

    def _handshake(self, rl, s, secrets):
        args = self.args
        outer_msg, outer = self._read_hello(rl)
        s["outer_sni"] = outer.sni()
        s["ech_offered"] = outer.ext(EXT_ECH) is not None
        if 0x0304 not in outer.versions():
            raise AlertToSend(70, "client does not offer TLS 1.3")
        opened = None
        if args.mode == "accept" and s["ech_offered"]:
            try:
                opened = open_outer(outer, self.keys)
            except EchUndecryptable as e:
                s["ech_error"] = str(e)
            except PeerError as e:
                # It decrypted, so the client meant this key: a bad inner hello is its fault.
                s["ech_error"] = str(e)
                raise AlertToSend(47, "inner hello: %s" % e)
        accepted = opened is not None
        s["ech"] = "accepted" if accepted else "rejected"
        hello_msg, hello = (opened.inner_msg, opened.inner) if accepted else (outer_msg, outer)
        if accepted:
            s["inner_sni"] = hello.sni()
            if 0x0304 not in hello.versions():
                raise AlertToSend(70, "inner hello does not offer TLS 1.3")
        suite = self._choose_suite(hello)
        h = SUITES[suite][0]
        s["suite"] = "0x%04x" % suite
        tr = Transcript()
        tr.hash_name = h
        session_id = outer.session_id

        shares = hello.key_shares()
        groups = hello.groups()
        group = None
        cookie = None
        if args.hrr_cookie:
            # A retry request with a cookie alone: the client keeps its key shares and the
            # group is chosen among them afterwards.
            group = next((g for g in (GROUP_X25519, GROUP_P256) if g in shares), None)
            if group is None:
                raise AlertToSend(40, "no supported key share for a cookie-only retry request")
            hrr_group = None
            cookie = os.urandom(24)
        elif args.hrr:
            # A retry may only ask for a group the client supports but has not sent.
            hrr_group = next((g for g in (GROUP_P256, GROUP_X25519)
                              if g in groups and g not in shares), None)
            if hrr_group is None:
                raise AlertToSend(40, "no supported group left to ask for in a retry request")
        elif GROUP_X25519 in shares:
            group, hrr_group = GROUP_X25519, None
        elif GROUP_P256 in shares:
            group, hrr_group = GROUP_P256, None
        elif GROUP_X25519 in groups:
            hrr_group = GROUP_X25519
        elif GROUP_P256 in groups:
            hrr_group = GROUP_P256
        else:
            raise AlertToSend(40, "no supported group")

        if hrr_group is not None or cookie is not None:
            s["hrr"] = True
            exts = [(EXT_SUPPORTED_VERSIONS, u16(0x0304))]
            if hrr_group is not None:
                exts.append((EXT_KEY_SHARE, u16(hrr_group)))
            if cookie is not None:
                exts.append((EXT_COOKIE, vec16(cookie)))
            if accepted:
                exts.append((EXT_ECH, bytes(8)))  # last, so the confirmation ends the message
            hrr = server_hello(HRR_RANDOM, session_id, suite, exts)
            tr.add(message_hash(h, hello_msg))
            if accepted:
                conf = ech_confirmation(h, hello.random, b"hrr ech accept confirmation",
                                        tr.digest(hrr))
                hrr = hrr[:-8] + conf
            tr.add(hrr)
            rl.write(22, hrr)
            if session_id:
                rl.write(20, b"\x01")
            outer2_msg, outer2 = self._read_hello(rl)
            s["outer_sni2"] = outer2.sni()
            if accepted:
                try:
                    opened2 = open_outer(outer2, self.keys, ctx=opened.ctx,
                                         expect=(opened.kdf, opened.aead, opened.config_id))
                except PeerError as e:
                    s["ech_error"] = str(e)
                    if outer2.ext(EXT_ECH) is None:
                        alert = 109
                    else:
                        alert = 51 if isinstance(e, EchUndecryptable) else 47
                    raise AlertToSend(alert, "second outer hello: %s" % e)
                hello_msg, hello = opened2.inner_msg, opened2.inner
                s["inner_sni"] = hello.sni()
            else:
                hello_msg, hello = outer2_msg, outer2
            if self._choose_suite(hello) != suite:
                raise AlertToSend(47, "second hello changed the cipher suite")
            if cookie is not None:
                if hello.ext(EXT_COOKIE) != vec16(cookie):
                    raise AlertToSend(47, "second hello does not echo the cookie")
                if hello.key_shares() != shares:
                    raise AlertToSend(47, "second hello changed its key shares after a cookie-only retry request")
                s["cookie"] = True
            else:
                shares = hello.key_shares()
                others = [g for g in shares if g != hrr_group and not is_grease(g)]
                if hrr_group not in shares or others:
                    raise AlertToSend(47, "second hello does not carry only the requested key share")
                group = hrr_group
            session_id = outer2.session_id
        s["group"] = "0x%04x" % group
        s["sni"] = hello.sni()
        tr.add(hello_msg)

        ks = KeyShare(group)
        shared = ks.exchange(shares[group])
        random = os.urandom(32)
        exts = [(EXT_SUPPORTED_VERSIONS, u16(0x0304)), (EXT_KEY_SHARE, u16(group) + vec16(ks.public))]
        sh = server_hello(random, session_id, suite, exts)
        if accepted:
            zeroed = sh[:30] + bytes(8) + sh[38:]
            conf = ech_confirmation(h, hello.random, b"ech accept confirmation", tr.digest(zeroed))
            sh = sh[:30] + conf + sh[38:]
        tr.add(sh)
        rl.write(22, sh)
        if session_id and not s["hrr"]:
            rl.write(20, b"\x01")

        ksch = KeySchedule(h)
        c_hs, s_hs = ksch.handshake(shared, tr.digest())
        secrets["client_random"] = outer.random.hex()
        secrets["CLIENT_HANDSHAKE_TRAFFIC_SECRET"] = c_hs.hex()
        secrets["SERVER_HANDSHAKE_TRAFFIC_SECRET"] = s_hs.hex()
        rl.wkeys = TrafficKeys(suite, s_hs)
        rl.set_read(TrafficKeys(suite, c_hs))

        ee = b""
        client_alpn = hello.alpn()
        if client_alpn and self.alpn:
            for p in self.alpn:
                if p in client_alpn:
                    s["alpn"] = p
                    ee += u16(EXT_ALPN) + vec16(vec16(vec8(p.encode())))
                    break
        if not accepted and s["ech_offered"] and self.retry is not None:
            ee += u16(EXT_ECH) + vec16(self.retry)
        msg = handshake_msg(8, vec16(ee))
        tr.add(msg)
        rl.write(22, msg)

        cert_list = b"".join(vec24(c) + vec16(b"") for c in self.chain)
        msg = handshake_msg(11, vec8(b"") + vec24(cert_list))
        tr.add(msg)
        rl.write(22, msg)

        if self.scheme not in hello.sig_algs():
            s["warning"] = "client did not offer signature scheme 0x%04x" % self.scheme
        content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + tr.digest()
        msg = handshake_msg(15, u16(self.scheme) + vec16(sign(self.key, self.scheme, content)))
        tr.add(msg)
        rl.write(22, msg)

        msg = handshake_msg(20, ksch.finished(s_hs, tr.digest()))
        tr.add(msg)
        rl.write(22, msg)

        c_ap, s_ap = ksch.application(tr.digest())
        secrets["CLIENT_TRAFFIC_SECRET_0"] = c_ap.hex()
        secrets["SERVER_TRAFFIC_SECRET_0"] = s_ap.hex()
        rl.wkeys = TrafficKeys(suite, s_ap)

        msg = rl.read_handshake()
        if msg[0] != 20:
            raise AlertToSend(10, "expected Finished, got message %d" % msg[0])
        if not hmac.compare_digest(msg[4:], ksch.finished(c_hs, tr.digest())):
            raise AlertToSend(51, "client Finished does not verify")
        rl.set_read(TrafficKeys(suite, c_ap))
        s["handshake"] = True

        line = b""
        while b"\n" not in line:
            t, data = rl.read_record()
            if t == 21:
                raise AlertReceived(data[0], data[1])
            if t == 22:
                continue  # post-handshake messages are not used here
            if t != 23:
                raise AlertToSend(10, "unexpected record type %d" % t)
            line += data
            if len(line) > 65536:
                raise AlertToSend(10, "line too long")
        text = line.split(b"\n", 1)[0].rstrip(b"\r").decode("utf-8", "replace")
        s["line"] = text
        reply = {"ech": s["ech"], "sni": s["sni"], "alpn": s["alpn"], "line": text, "hrr": s["hrr"]}
        rl.write(23, json.dumps(reply).encode() + b"\n")
        rl.send_alert(0, level=1)
        s["ok"] = True


def cmd_serve(args):
    server = Server(args)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(8)
    lsock.settimeout(args.timeout)
    print(lsock.getsockname()[1], flush=True)
    for _ in range(args.connections):
        try:
            conn, _ = lsock.accept()
        except socket.timeout:
            print(json.dumps({"event": "timeout", "error": "no connection within %gs" % args.timeout}),
                  flush=True)
            return 1
        conn.settimeout(args.timeout)
        with conn:
            summary = server.handle(conn)
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        print(json.dumps(summary), flush=True)
    lsock.close()
    return 0


# ---------------------------------------------------------------- ECH client (self-checks)

def _ext(t, d):
    return (t, d)


def _sni_ext(name):
    return _ext(EXT_SERVER_NAME, vec16(b"\x00" + vec16(name.encode())))


class EchClient:
    """A small TLS 1.3 client that offers ECH, written to exercise the server
    side of this script (accept, reject with retry configs, retry requests)."""

    def __init__(self, config, inner_sni, alpn=(), suites=(0x1301, 0x1302, 0x1303),
                 compress=True, aead=None, record_size=16384, first_group=GROUP_X25519,
                 fault=None):
        self.cfg = config
        self.inner_sni = inner_sni
        self.alpn = list(alpn)
        self.suites = list(suites)
        self.compress = compress
        self.aead = aead or config["suites"][0][1]
        self.record_size = record_size
        self.first_group = first_group
        self.fault = fault  # a deliberate fault in the encoded inner hello
        self.info = {"hrr": False, "retry_configs": None}

    def _common_exts(self, share):
        return [
            _ext(EXT_SUPPORTED_GROUPS, vec16(u16(GROUP_X25519) + u16(GROUP_P256))),
            _ext(EXT_SIGNATURE_ALGORITHMS, vec16(u16(0x0403) + u16(0x0804) + u16(0x0807))),
            _ext(EXT_KEY_SHARE, vec16(u16(share.group) + vec16(share.public))),
        ]

    def _hello_body(self, random, sid, exts):
        return (b"\x03\x03" + random + vec8(sid) + vec16(b"".join(u16(c) for c in self.suites))
                + b"\x01\x00" + vec16(b"".join(u16(t) + vec16(d) for t, d in exts)))

    def _build(self, share, hpke_ctx=None):
        """Returns (inner message, outer message); the HPKE context is set up on first use."""
        common = self._common_exts(share)
        alpn = [_ext(EXT_ALPN, vec16(b"".join(vec8(p.encode()) for p in self.alpn)))] if self.alpn else []
        versions = _ext(EXT_SUPPORTED_VERSIONS, vec8(u16(0x0304)))
        inner_exts = [_sni_ext(self.inner_sni), versions] + common + alpn + [_ext(EXT_ECH, b"\x01")]
        inner_msg = handshake_msg(1, self._hello_body(self.inner_random, self.sid, inner_exts))
        if self.compress:
            refs = b"".join(u16(t) for t, _ in common)
            enc_exts = [_sni_ext(self.inner_sni), versions,
                        _ext(EXT_ECH_OUTER_EXTENSIONS, vec8(refs))] + alpn + [_ext(EXT_ECH, b"\x01")]
        else:
            enc_exts = inner_exts
        if self.fault == "no inner type":
            enc_exts = [e for e in enc_exts if e[0] != EXT_ECH]
        if self.fault == "reference ech":
            enc_exts = enc_exts + [_ext(EXT_ECH_OUTER_EXTENSIONS, vec8(u16(EXT_ECH)))]
        encoded = self._hello_body(self.inner_random, b"", enc_exts)
        encoded += bytes(32 - len(encoded) % 32)
        if self.fault == "padding":
            encoded = encoded[:-1] + b"\x01"
        if hpke_ctx is None:
            enc, hpke_ctx = hpke_setup_base_s(self.cfg["public_key"], 1, self.aead, ech_info(self.cfg))
            self.hpke = hpke_ctx
        else:
            enc = b""
        head = b"\x00" + u16(1) + u16(self.aead) + bytes([self.cfg["config_id"]]) + vec16(enc)
        plen = len(encoded) + 16
        outer_exts = ([_sni_ext(self.cfg["public_name"].decode()), versions] + common + alpn)
        zero = self._hello_body(self.outer_random, self.sid,
                                outer_exts + [_ext(EXT_ECH, head + u16(plen) + bytes(plen))])
        payload = hpke_ctx.seal(zero, encoded)
        outer_body = zero[:-plen] + payload
        return inner_msg, handshake_msg(1, outer_body)

    def _send_hs(self, rl, msg):
        for i in range(0, len(msg), self.record_size):
            rl.write(22, msg[i:i + self.record_size])

    def run(self, sock, line):
        rl = RecordLayer(sock)
        self.inner_random, self.outer_random, self.sid = os.urandom(32), os.urandom(32), os.urandom(32)
        share = KeyShare(self.first_group)
        inner1, outer1 = self._build(share)
        self.outer_hello = outer1
        self._send_hs(rl, outer1)
        sh = rl.read_handshake()
        if sh[0] != 2:
            raise PeerError("expected ServerHello")
        r = Reader(sh[4:])
        r.u16()
        random = r.take(32)
        r.vec8()
        suite = r.u16()
        h = SUITES[suite][0]
        tr_in, tr_out = Transcript(), Transcript()
        tr_in.hash_name = tr_out.hash_name = h
        tr_in.add(inner1)
        tr_out.add(outer1)
        if random == HRR_RANDOM:
            self.info["hrr"] = True
            hrr = sh
            tr_in.msgs = [message_hash(h, inner1)]
            tr_out.msgs = [message_hash(h, outer1)]
            exts = dict(self._server_exts(hrr))
            group = struct.unpack(">H", exts[EXT_KEY_SHARE])[0]
            conf = exts.get(EXT_ECH)
            want = ech_confirmation(h, self.inner_random, b"hrr ech accept confirmation",
                                    tr_in.digest(hrr[:-8] + bytes(8))) if conf is not None else None
            self.info["hrr_confirmed"] = conf is not None and conf == want and hrr.endswith(conf)
            tr_in.add(hrr)
            tr_out.add(hrr)
            share = KeyShare(group)
            inner2, outer2 = self._build(share, self.hpke)
            tr_in.add(inner2)
            tr_out.add(outer2)
            rl.write(20, b"\x01")
            self._send_hs(rl, outer2)
            sh = rl.read_handshake()
            random = sh[6:38]
        zeroed = sh[:30] + bytes(8) + sh[38:]
        conf = ech_confirmation(h, self.inner_random, b"ech accept confirmation", tr_in.digest(zeroed))
        accepted = conf == random[24:]
        if self.info["hrr"] and self.info["hrr_confirmed"] != accepted:
            raise PeerError("HelloRetryRequest and ServerHello disagree on ECH acceptance")
        self.info["ech"] = "accepted" if accepted else "rejected"
        tr = tr_in if accepted else tr_out
        tr.add(sh)
        exts = dict(self._server_exts(sh))
        server_share = Reader(exts[EXT_KEY_SHARE])
        if server_share.u16() != share.group:
            raise PeerError("server key share for another group")
        shared = share.exchange(server_share.vec16())
        ksch = KeySchedule(h)
        c_hs, s_hs = ksch.handshake(shared, tr.digest())
        rl.set_read(TrafficKeys(suite, s_hs))
        rl.wkeys = TrafficKeys(suite, c_hs)
        leaf = None
        while True:
            msg = rl.read_handshake()
            if msg[0] == 8:
                er = Reader(Reader(msg[4:]).vec16())
                while er.left():
                    t, d = er.u16(), er.vec16()
                    if t == EXT_ECH:
                        self.info["retry_configs"] = d
                    if t == EXT_ALPN:
                        self.info["alpn"] = Reader(Reader(d).vec16()).vec8().decode()
            elif msg[0] == 11:
                cr = Reader(msg[4:])
                cr.vec8()
                leaf = Reader(cr.vec24()).vec24()
            elif msg[0] == 15:
                from cryptography import x509
                pub = x509.load_der_x509_certificate(leaf).public_key()
                vr = Reader(msg[4:])
                scheme, sig = vr.u16(), vr.vec16()
                content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + tr.digest()
                if scheme == 0x0403:
                    pub.verify(sig, content, ec.ECDSA(hashes.SHA256()))
                elif scheme == 0x0807:
                    pub.verify(sig, content)
                else:
                    pub.verify(sig, content, padding.PSS(mgf=padding.MGF1(hashes.SHA256()),
                                                         salt_length=32), hashes.SHA256())
                self.info["scheme"] = scheme
            elif msg[0] == 20:
                if not hmac.compare_digest(msg[4:], ksch.finished(s_hs, tr.digest())):
                    raise PeerError("server Finished does not verify")
                tr.add(msg)
                break
            else:
                raise PeerError("unexpected handshake message %d" % msg[0])
            tr.add(msg)
        c_ap, s_ap = ksch.application(tr.digest())
        rl.write(20, b"\x01")
        rl.write(22, handshake_msg(20, ksch.finished(c_hs, tr.digest())))
        rl.wkeys = TrafficKeys(suite, c_ap)
        rl.set_read(TrafficKeys(suite, s_ap))
        if not accepted:
            rl.send_alert(ALERT_ECH_REQUIRED)
            return None
        rl.write(23, line.encode() + b"\n")
        reply = b""
        while b"\n" not in reply:
            t, d = rl.read_record()
            if t == 21:
                break
            if t == 23:
                reply += d
        return json.loads(reply.split(b"\n")[0])

    @staticmethod
    def _server_exts(sh):
        r = Reader(sh[4:])
        r.u16()
        r.take(32)
        r.vec8()
        r.u16()
        r.u8()
        er = Reader(r.vec16())
        out = []
        while er.left():
            out.append((er.u16(), er.vec16()))
        return out


# ---------------------------------------------------------------- selftest

HPKE_VECTOR = {
    # DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode
    "info": "4f6465206f6e2061204772656369616e2055726e",
    "ikmR": "0a3367dadc97e200074936b5adedcd5680f30672d1ec7158fdfcb795040ec909",
    "ikmE": "1dacee520c81ade608f4fa3e5ccae0ecedcc7880e3fc6f3e5afd2e4af8396571",
    "skRm": "c867f27c253f720c7074f9b4a495f2c690060629e249f86991bb55edf804f7bd",
    "skEm": "ee9fcf08d07241b13b93f2cf6dbdd56f94e940d788c3e4c860f757a08974a883",
    "pkRm": "8bd766c487fa9266ce3ac898827439aea2fa9c0099ab62da954b06f979f2141b",
    "pkEm": "890e346283bf75af9d786a526c4a191b84d0110c794b6aa7e9a0b6205fe2c10c",
    "shared_secret": "85a44c9238b103cdaa67ec6ffde55d8f2e75e49aefcf1ade3c65900bddd503f2",
    "key_schedule_context": "00725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07c"
                            "b6cffde367bb0565ba28bb02c90744a20f5ef37f30523526106f637abb05449",
    "secret": "aa2c8768a36ce56c54a50a4ef93bdf42c225fa5cdf68a1f65c76b30358cdc478",
    "key": "96d0b503c045e18f6e9f62a52d7f59d2",
    "base_nonce": "aa39425b7270fcaf1c7b69ec",
    "exporter_secret": "304296751e7583846d4ec1d49f78b511dee838a32e18dd1bfa44a30a1c1012e0",
    "encryptions": [
        ("436f756e742d30", "4265617574792069732074727574682c20747275746820626561757479",
         "1d2ae93bff2fc322a909669c94372cdd2ac0da261face2a706e417a952272f6e5eaa20d0cd15fc28ee52026c4d"),
        ("436f756e742d31", "4265617574792069732074727574682c20747275746820626561757479",
         "db308d0077b75c29fd4ebbf3e3ee57312af210d2d2a795e882e8da0e5ae5a0775684fc8530aa0c31aea69755b7"),
    ],
}


def _check(name, got, want, failures):
    if got != want:
        failures.append("%s: got %s, want %s" % (name, got, want))


def selftest_hpke(failures):
    v = {k: (bytes.fromhex(x) if isinstance(x, str) else x) for k, x in HPKE_VECTOR.items()}
    sk_r, pk_r = x25519_derive_keypair(v["ikmR"])
    sk_e, pk_e = x25519_derive_keypair(v["ikmE"])
    _check("skRm", sk_r.hex(), v["skRm"].hex(), failures)
    _check("pkRm", pk_r.hex(), v["pkRm"].hex(), failures)
    _check("skEm", sk_e.hex(), v["skEm"].hex(), failures)
    _check("pkEm", pk_e.hex(), v["pkEm"].hex(), failures)
    ss, enc = kem_encap(pk_r, sk_e)
    _check("enc", enc.hex(), v["pkEm"].hex(), failures)
    _check("shared_secret (encap)", ss.hex(), v["shared_secret"].hex(), failures)
    _check("shared_secret (decap)", kem_decap(enc, sk_r).hex(), v["shared_secret"].hex(), failures)
    _, sender = hpke_setup_base_s(pk_r, 1, 1, v["info"], sk_e)
    receiver = hpke_setup_base_r(enc, sk_r, 1, 1, v["info"])
    _check("key_schedule_context", receiver.key_schedule_context.hex(),
           v["key_schedule_context"].hex(), failures)
    _check("secret", receiver.secret.hex(), v["secret"].hex(), failures)
    _check("key", receiver.key.hex(), v["key"].hex(), failures)
    _check("base_nonce", receiver.base_nonce.hex(), v["base_nonce"].hex(), failures)
    _check("exporter_secret", receiver.exporter_secret.hex(), v["exporter_secret"].hex(), failures)
    for i, (aad, pt, ct) in enumerate(v["encryptions"]):
        aad, pt, ct = bytes.fromhex(aad), bytes.fromhex(pt), bytes.fromhex(ct)
        _check("seal %d" % i, sender.seal(aad, pt).hex(), ct.hex(), failures)
        try:
            _check("open %d" % i, receiver.open(aad, ct).hex(), pt.hex(), failures)
        except PeerError as e:
            failures.append("open %d: %s" % (i, e))
    tampered = hpke_setup_base_r(enc, sk_r, 1, 1, v["info"])
    ct0 = bytearray(bytes.fromhex(v["encryptions"][0][2]))
    ct0[0] ^= 1
    try:
        tampered.open(bytes.fromhex(v["encryptions"][0][0]), bytes(ct0))
        failures.append("open accepted a tampered ciphertext")
    except PeerError:
        pass


class ArgParser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print("%s: error: %s" % (self.prog, message), file=sys.stderr)
        sys.exit(1)


def main(argv=None):
    p = ArgParser(prog="ech_peer.py", description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True, parser_class=ArgParser)

    g = sub.add_parser("genkeys", help="make an ECH key, its config list and key file")
    g.add_argument("--public-name", required=True)
    g.add_argument("--config-id", type=int, default=1)
    g.add_argument("--aead", type=int, nargs="+", action="append", choices=[1, 2, 3])
    g.add_argument("--max-name-length", type=int, default=0)
    g.add_argument("--extension", action="append", metavar="TYPE:HEX")
    g.add_argument("--keys-out", required=True)
    g.add_argument("--config-out", required=True)

    d = sub.add_parser("decrypt", help="open the inner hello of a captured ClientHello")
    d.add_argument("--keys", required=True)
    d.add_argument("hello", metavar="HELLO_FILE")

    s = sub.add_parser("serve", help="TLS 1.3 server accepting or rejecting ECH")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--keys")
    s.add_argument("--mode", choices=["accept", "reject"], default="accept")
    s.add_argument("--retry-configs")
    s.add_argument("--hrr", action="store_true")
    s.add_argument("--hrr-cookie", action="store_true",
                   help="send a retry request with a cookie and no group")
    s.add_argument("--alpn", default="")
    s.add_argument("--connections", type=int, default=1)
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--timeout", type=float, default=20.0)

    c = sub.add_parser("client", help="connect once offering ECH (to check a server)")
    c.add_argument("--config", required=True, help="ECHConfigList file")
    c.add_argument("--host", default="127.0.0.1")
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--sni", required=True)
    c.add_argument("--alpn", default="")
    c.add_argument("--line", default="hello")
    c.add_argument("--aead", type=int, choices=[1, 2, 3])
    c.add_argument("--no-compress", action="store_true")
    c.add_argument("--hello-out", help="write the first outer ClientHello here")
    c.add_argument("--timeout", type=float, default=20.0)

    sub.add_parser("selftest", help="check HPKE and the TLS key schedule")

    args = p.parse_args(argv)
    try:
        if args.cmd == "genkeys":
            return cmd_genkeys(args)
        if args.cmd == "decrypt":
            return cmd_decrypt(args)
        if args.cmd == "client":
            return cmd_client(args)
        if args.cmd == "serve":
            if args.mode == "accept" and not args.keys:
                raise PeerError("--mode accept needs --keys")
            return cmd_serve(args)
        return cmd_selftest(args)
    except (PeerError, OSError, ValueError) as e:
        print("ech_peer: %s" % e, file=sys.stderr)
        return 1


def _selfsigned(tmp, kind):
    from cryptography import x509
    from cryptography.x509.oid import NameOID
    import datetime
    if kind == "ec":
        key = ec.generate_private_key(ec.SECP256R1())
    elif kind == "ed25519":
        key = ed25519.Ed25519PrivateKey.generate()
    else:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "public.example")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("public.example"),
                                                        x509.DNSName("secret.example")]), False)
            .sign(key, None if kind == "ed25519" else hashes.SHA256()))
    cp, kp = os.path.join(tmp, kind + ".crt"), os.path.join(tmp, kind + ".key")
    with open(cp, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(kp, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cp, kp


def _serve_once(server, client, line):
    a, b = socket.socketpair()
    a.settimeout(10)
    b.settimeout(10)
    box = {}
    t = threading.Thread(target=lambda: box.update(summary=server.handle(a)))
    t.start()
    try:
        reply = client.run(b, line)
    except (PeerError, AlertReceived, AlertToSend, OSError, ValueError) as e:
        reply = {"client_error": "%s: %s" % (type(e).__name__, e)}
    b.close()
    t.join(15)
    a.close()
    b.close()
    return reply, box.get("summary", {})


def selftest_ech(tmp, failures):
    cert, key = _selfsigned(tmp, "ec")
    paths = {}
    for name, cid, aeads in (("k", 7, [[1, 3]]), ("other", 7, [[1]])):
        kp, cp = os.path.join(tmp, name + ".keys"), os.path.join(tmp, name + ".list")
        cmd_genkeys(argparse.Namespace(public_name="public.example", config_id=cid, aead=aeads,
                                       max_name_length=0, extension=["0x8001:abcd"], keys_out=kp,
                                       config_out=cp))
        paths[name] = (kp, cp)
    keys = load_ech_keys(paths["k"][0])
    other = load_ech_keys(paths["other"][0])
    with open(paths["k"][1], "rb") as f:
        retry = f.read()
    if parse_ech_config(Reader(retry).vec16())["extensions"] != [(0x8001, b"\xab\xcd")]:
        failures.append("genkeys: extension not written")

    def server(mode, hrr=False, retry_path=None):
        return Server(argparse.Namespace(cert=cert, key=key, keys=paths["k"][0], mode=mode,
                                         retry_configs=retry_path, hrr=hrr, alpn="h2,http/1.1"))

    cases = [
        # name, server mode, hrr, client options, expected ech, expect alert 121
        ("accept", "accept", False, {"alpn": ["http/1.1"]}, "accepted"),
        ("accept uncompressed chacha split", "accept", False,
         {"compress": False, "aead": 3, "record_size": 90, "suites": [0x1303]}, "accepted"),
        ("accept aes256", "accept", False, {"suites": [0x1302, 0x1301]}, "accepted"),
        ("accept after retry request", "accept", True, {"alpn": ["h2"]}, "accepted"),
        ("accept p256 first", "accept", False, {"first_group": GROUP_P256}, "accepted"),
        ("reject with retry configs", "reject", False, {}, "rejected"),
        ("reject after retry request", "reject", True, {}, "rejected"),
        ("reject without retry configs", "reject", False, {"no_retry": True}, "rejected"),
        ("unknown key is rejected", "accept", False, {"config": other[0]}, "rejected"),
        ("unknown key after retry request", "accept", True, {"config": other[0]}, "rejected"),
        ("non-zero padding", "accept", False, {"fault": "padding"}, "abort"),
        ("inner hello without inner ECH", "accept", False, {"fault": "no inner type"}, "abort"),
        ("outer reference to ECH", "accept", False, {"fault": "reference ech", "compress": False},
         "abort"),
    ]
    for name, mode, hrr, opts, want in cases:
        opts = dict(opts)
        cfg = opts.pop("config", keys[0])
        want_retry = None if opts.pop("no_retry", False) else retry
        cl = EchClient(cfg, "secret.example", **opts)
        srv = server(mode, hrr, want_retry and paths["k"][1])
        reply, summary = _serve_once(srv, cl, "line " + name)
        got = summary.get("ech")
        if want == "abort":
            aborted = "AlertReceived" in reply.get("client_error", "")
            if summary.get("alerts_sent") != [47] or not aborted:
                failures.append("%s: want an illegal_parameter abort: %s / %s" % (name, summary, reply))
            continue
        if got != want or cl.info.get("ech") != want:
            failures.append("%s: server says %s, client says %s, want %s (%s %s)" % (
                name, got, cl.info.get("ech"), want, summary.get("error"), reply))
            continue
        if summary.get("hrr") != hrr or cl.info["hrr"] != hrr:
            failures.append("%s: retry request %s, want %s" % (name, summary.get("hrr"), hrr))
        if want == "accepted":
            exp = {"ech": "accepted", "sni": "secret.example", "alpn": opts.get("alpn", [None])[0],
                   "line": "line " + name, "hrr": hrr}
            if reply != exp:
                failures.append("%s: reply %s, want %s" % (name, reply, exp))
            if hrr and not cl.info.get("hrr_confirmed"):
                failures.append("%s: retry request without a valid ECH confirmation" % name)
            if summary.get("outer_sni") != "public.example":
                failures.append("%s: outer SNI %s" % (name, summary.get("outer_sni")))
        else:
            if not summary.get("ech_required") or not summary.get("ok"):
                failures.append("%s: server did not see ech_required: %s" % (name, summary))
            if summary.get("sni") != "public.example":
                failures.append("%s: SNI used %s" % (name, summary.get("sni")))
            if cl.info["retry_configs"] != want_retry:
                failures.append("%s: retry configs %s" % (name, cl.info["retry_configs"]))

    # The decryptor on a captured hello, with and without outer extension references.
    for compress in (True, False):
        cl = EchClient(keys[0], "secret.example", alpn=["h2", "http/1.1"], compress=compress)
        cl.inner_random, cl.outer_random, cl.sid = os.urandom(32), os.urandom(32), os.urandom(32)
        inner_msg, outer_msg = cl._build(KeyShare(GROUP_X25519))
        hp = os.path.join(tmp, "hello.bin")
        with open(hp, "wb") as f:
            f.write(b"\x16\x03\x01" + vec16(outer_msg[:50]) + b"\x16\x03\x03" + vec16(outer_msg[50:]))
        res = open_outer(read_hello_file(hp), keys)
        if res.inner_msg != inner_msg:
            failures.append("decrypt (compress=%s): inner hello differs" % compress)
        if res.referenced != ([EXT_SUPPORTED_GROUPS, EXT_SIGNATURE_ALGORITHMS, EXT_KEY_SHARE]
                              if compress else []):
            failures.append("decrypt: referenced %s" % res.referenced)
        if (res.inner.alpn() != ["h2", "http/1.1"] or res.inner.sni() != "secret.example"
                or res.inner_ech_type != [1] or res.encoded_inner_len % 32
                or res.payload_len != res.encoded_inner_len + 16):
            failures.append("decrypt: fields %s" % vars(res))
        bad = bytearray(outer_msg)
        bad[10] ^= 1  # inside the outer random, covered by the AAD
        try:
            open_outer(ClientHello(bytes(bad[4:])), keys)
            failures.append("decrypt accepted a modified outer hello")
        except PeerError:
            pass


def selftest_openssl(tmp, failures):
    """Key schedule: our secrets must equal what openssl s_client logs."""
    for kind, suite in (("ec", "TLS_AES_128_GCM_SHA256"), ("rsa", "TLS_AES_256_GCM_SHA384"),
                        ("ed25519", "TLS_CHACHA20_POLY1305_SHA256")):
        cert, key = _selfsigned(tmp, kind)
        srv = Server(argparse.Namespace(cert=cert, key=key, keys=None, mode="reject",
                                        retry_configs=None, hrr=False, alpn=""))
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        lsock.settimeout(10)
        box = {}

        def run():
            c, _ = lsock.accept()
            c.settimeout(10)
            with c:
                box["s"] = srv.handle(c)

        t = threading.Thread(target=run)
        t.start()
        kl = os.path.join(tmp, "keylog-" + kind)
        try:
            p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % lsock.getsockname()[1],
                                "-tls1_3", "-ciphersuites", suite, "-keylogfile", kl, "-ign_eof",
                                "-quiet"], input=b"ping\n", capture_output=True, timeout=20)
        except FileNotFoundError:
            print("selftest: openssl not found, key schedule check skipped", file=sys.stderr)
            t.join(1)
            lsock.close()
            return
        t.join(15)
        lsock.close()
        s = box.get("s", {})
        out = p.stdout.decode(errors="replace").strip()
        if not s.get("ok") or json.loads(out or "{}").get("line") != "ping":
            failures.append("openssl %s %s: %s / %s" % (kind, suite, s, p.stderr[-300:]))
            continue
        logged = {}
        with open(kl) as f:
            for ln in f:
                parts = ln.split()
                if len(parts) == 3:
                    logged[parts[0]] = (parts[1].lower(), parts[2].lower())
        mine = srv.secrets[-1]
        for label in ("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                      "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"):
            if logged.get(label) != (mine["client_random"], mine[label]):
                failures.append("openssl %s: %s differs" % (suite, label))


def first_config(list_bytes):
    r = Reader(list_bytes, "ECHConfigList")
    lr = Reader(r.vec16(), "ECHConfigList")
    if r.left():
        raise PeerError("trailing bytes after the ECHConfigList")
    while lr.left():
        start = lr.pos
        lr.u16()
        lr.vec16()
        cfg = parse_ech_config(lr.data[start:lr.pos])
        if cfg["version"] == ECH_VERSION and cfg["kem_id"] == KEM_X25519_SHA256:
            return cfg
    raise PeerError("no usable ECHConfig in the list")


def cmd_client(args):
    with open(args.config, "rb") as f:
        cfg = first_config(f.read())
    cl = EchClient(cfg, args.sni, alpn=[p for p in args.alpn.split(",") if p],
                   compress=not args.no_compress, aead=args.aead)
    with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
        try:
            reply = cl.run(sock, args.line)
        finally:
            if args.hello_out and getattr(cl, "outer_hello", None):
                with open(args.hello_out, "wb") as f:
                    f.write(cl.outer_hello)
    out = {"ech": cl.info.get("ech"), "hrr": cl.info["hrr"], "reply": reply,
           "retry_configs": cl.info["retry_configs"].hex() if cl.info["retry_configs"] else None}
    print(json.dumps(out))
    return 0


def cmd_selftest(args):
    failures = []
    selftest_hpke(failures)
    with tempfile.TemporaryDirectory() as tmp:
        selftest_ech(tmp, failures)
        selftest_openssl(tmp, failures)
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    print("selftest: %s" % ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
