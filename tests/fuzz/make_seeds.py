#!/usr/bin/env python3
"""Writes the first seed files of the fuzz corpora (run once; the corpora are then kept in
the repository and grown and minimised by scripts/fuzz). Seeds are real protocol units:
ClientHellos from Python's TLS client, DNS messages, protobuf geo lists, ZIP archives, and
the package test fixtures where there are some. Each seed starts with the selector byte its
target reads first, where the target has one."""
import base64
import io
import os
import ssl
import struct
import sys
import zipfile

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def put(pkg, target, name, data):
    d = os.path.join(top, pkg, "testdata", "fuzz", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def be16(n):
    return struct.pack(">H", n)


def client_hello(name, alpn=None, tls12=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    i, o = ssl.MemoryBIO(), ssl.MemoryBIO()
    s = ctx.wrap_bio(i, o, server_hostname=name)
    try:
        s.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return o.read()


def dns_name(n):
    out = b""
    for label in n.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_msg(qid, flags, question, answers=(), extra=()):
    out = struct.pack(">HHHHHH", qid, flags, 1, len(answers), 0, len(extra))
    out += dns_name(question[0]) + struct.pack(">HH", question[1], 1)
    for rr in list(answers) + list(extra):
        out += rr
    return out


def rr(name_bytes, rtype, rclass, ttl, rdata):
    return name_bytes + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def pb_varint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def pb_field(num, wire, payload):
    key = pb_varint(num << 3 | wire)
    if wire == 0:
        return key + pb_varint(payload)
    return key + pb_varint(len(payload)) + payload


def ech_config(public_name=b"public.example.com"):
    pk = bytes(range(32))
    contents = bytes([7]) + be16(0x0020) + be16(len(pk)) + pk + be16(4) + be16(1) + be16(1)
    contents += bytes([0, len(public_name)]) + public_name + be16(0)
    return be16(0xFE0D) + be16(len(contents)) + contents


def main():
    # Sniffers: TLS records, one handshake message, HTTP/1 and HTTP/2.
    sn = "core/engine/component/sniffer"
    h2 = client_hello("www.example.com", ["h2", "http/1.1"])
    h12 = client_hello("a.b.example.org", None, True)
    put(sn, "sniffer", "tls-h2", b"\0" + h2)
    put(sn, "sniffer", "tls-12", b"\0" + h12)
    body = h2[5:]
    split = bytes([22, 3, 1]) + be16(40) + body[:40] + bytes([22, 3, 1]) + be16(len(body) - 40) + body[40:]
    put(sn, "sniffer", "tls-split", b"\0" + split)
    put(sn, "sniffer", "hello-message", b"\1" + body)
    put(sn, "sniffer", "http1", b"\2GET /index.html HTTP/1.1\r\nHost: www.example.com:8080\r\nUser-Agent: x\r\n\r\n")
    put(sn, "sniffer", "http1-connect", b"\2CONNECT example.com:443 HTTP/1.1\r\nhost: example.com\r\n\r\n")
    hpack = b"\x82\x86\x84\x41" + bytes([len(b"h2.example.com")]) + b"h2.example.com"
    frame = struct.pack(">I", len(hpack))[1:] + b"\x01\x05" + struct.pack(">I", 1) + hpack
    settings = b"\0\0\0\x04\0\0\0\0\0"
    put(sn, "sniffer", "http2", b"\3PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + frame)

    # QUIC Initials: the RFC 9001 client Initial's CRYPTO frame, sealed by the target.
    crypto = bytes.fromhex(
        "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
        "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
        "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
        "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
        "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
        "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
        "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
        "75300901100f088394c8f03e51570806048000ffff")
    for sel, name in ((1, "draft29"), (3, "v1"), (5, "v2")):
        piece = b"\x02" + crypto
        put(sn, "quic", "sealed-" + name, bytes([sel]) + be16(len(piece)) + piece)
    # The same hello cut into two CRYPTO frames in two packets, the second first.
    hs = crypto[4:]
    first = b"\x06\x00" + bytes([0x40 | (100 >> 8), 100 & 0xFF]) + hs[:100]
    second = b"\x06\x40\x64" + bytes([0x40 | ((len(hs) - 100) >> 8), (len(hs) - 100) & 0xFF]) + hs[100:]
    put(sn, "quic", "sealed-reordered", b"\x03" + be16(len(second) + 1) + b"\x01" + second +
        be16(len(first) + 1) + b"\x00" + first)
    put(sn, "quic", "raw-long-header", b"\x00" + be16(40) + b"\xc3\x00\x00\x00\x01\x08" + bytes(8) + b"\x00\x00\x41\x00" + bytes(22))

    # DNS messages.
    dm = "core/engine/dns/msg"
    q = dns_msg(0x1234, 0x0100, ("example.com", 1))
    put(dm, "dns_msg", "query-a", q)
    opt_ecs = be16(8) + be16(7) + be16(1) + bytes([24, 0]) + bytes([192, 0, 2])
    opt = rr(b"\0", 41, 1232, 0, opt_ecs)
    put(dm, "dns_msg", "query-ecs", dns_msg(7, 0x0100, ("www.example.com", 28), (), [opt]))
    ans = [rr(b"\xc0\x0c", 5, 1, 60, dns_name("alias.example.net")),
           rr(dns_name("alias.example.net"), 1, 1, 60, bytes([93, 184, 216, 34])),
           rr(b"\xc0\x0c", 28, 1, 60, bytes(15) + b"\1")]
    put(dm, "dns_msg", "reply-cname", dns_msg(0x1234, 0x8180, ("example.com", 1), ans))
    svc = be16(1) + b"\0" + be16(1) + be16(3) + b"\x02h2" + be16(4) + be16(4) + bytes([1, 2, 3, 4])
    svc += be16(5) + be16(len(ech_config()) + 2) + be16(len(ech_config())) + ech_config()
    svc += be16(6) + be16(16) + bytes(15) + b"\1"
    put(dm, "dns_msg", "reply-https", dns_msg(9, 0x8180, ("example.com", 65), [rr(b"\xc0\x0c", 65, 1, 300, svc)], [opt]))
    soa = dns_name("ns.example.com") + dns_name("host.example.com") + struct.pack(">IIIII", 1, 2, 3, 4, 5)
    txt = b"\x05hello\x05world"
    put(dm, "dns_msg", "reply-mixed", dns_msg(3, 0x8583, ("nx.example.com", 16),
                                             [rr(b"\xc0\x0c", 16, 1, 5, txt), rr(b"\xc0\x0c", 6, 1, 5, soa),
                                              rr(b"\xc0\x0c", 15, 1, 5, be16(10) + b"\xc0\x0c"),
                                              rr(b"\xc0\x0c", 33, 1, 5, be16(1) + be16(2) + be16(443) + b"\xc0\x0c")]))

    # Rule sets: YAML and text for both behaviours; the binary header, compressed by the target.
    rp = "core/engine/rules/provider"
    put(rp, "mrs", "yaml-domain", b"\x00payload:\n  - '+.example.com'\n  - 'www.example.org'\n  - '*.a.b'\n  - '.c.d'\n")
    put(rp, "mrs", "yaml-ip", b"\x01payload:\n  - '10.0.0.0/8'\n  - '2001:db8::/32'\n  - '1.2.3.4/32'\n")
    put(rp, "mrs", "text-domain", b"\x02# comment\n+.example.com\nfoo.bar\n\n*.x.y\n")
    put(rp, "mrs", "text-ip", b"\x03192.168.0.0/16\n::1/128\n")
    hdr = lambda behavior, count, extra=b"": b"MRS\x01" + bytes([behavior]) + struct.pack(">qq", count, len(extra)) + extra
    put(rp, "mrs", "mrs-domain", b"\x84" + hdr(0, 2) + bytes(64))
    ranges = struct.pack(">B", 1) + struct.pack(">q", 2) + bytes(12) + b"\xff\xff\x0a\x00\x00\x00" + bytes(12) + b"\xff\xff\x0a\xff\xff\xff"
    put(rp, "mrs", "mrs-ip", b"\x85" + hdr(1, 1) + ranges)
    # A real domain body: a set the succinct set wrote (the domain_set corpus holds it).
    ds = os.path.join(top, "core/engine/component/trie/testdata/fuzz/domain_set/set-1")
    if os.path.exists(ds):
        put(rp, "mrs", "mrs-domain-set", b"\x84" + hdr(0, 5) + open(ds, "rb").read())

    # Geo lists.
    gd = "core/engine/component/geodata/memconservative"
    dom = lambda t, v, attrs=b"": pb_field(1, 0, t) + pb_field(2, 2, v) + attrs
    attr = pb_field(3, 2, pb_field(1, 2, b"ads") + pb_field(2, 0, 1))
    site = pb_field(1, 2, b"CN") + pb_field(2, 2, dom(2, b"example.cn", attr)) + pb_field(2, 2, dom(3, b"full.example.cn")) \
        + pb_field(2, 2, dom(0, b"keyword")) + pb_field(2, 2, dom(1, b"^re[a-z]+\\.cn$"))
    other = pb_field(1, 2, b"US") + pb_field(2, 2, dom(2, b"example.com"))
    sites = pb_field(1, 2, other) + pb_field(1, 2, site)
    cidr = lambda ip, p: pb_field(1, 2, ip) + pb_field(2, 0, p)
    geoip = pb_field(1, 2, b"CN") + pb_field(2, 2, cidr(bytes([1, 0, 1, 0]), 24)) + pb_field(2, 2, cidr(bytes(15) + b"\1", 128)) \
        + pb_field(3, 0, 1)
    ips = pb_field(1, 2, pb_field(1, 2, b"US") + pb_field(2, 2, cidr(bytes([8, 8, 8, 0]), 24))) + pb_field(1, 2, geoip)
    for sel, data, name in ((0, sites, "sites"), (1, ips, "ips"), (2, sites, "memc-sites"), (3, ips, "memc-ips"),
                            (4, sites, "bytes-sites"), (4, ips, "bytes-ips")):
        put(gd, "geodata", name, bytes([sel]) + data)

    # ECH.
    ech = "core/engine/component/ech"
    cfg = ech_config()
    lst = be16(len(cfg) * 2) + cfg + cfg.replace(b"\xfe\x0d", b"\xfe\x0a", 1)
    put(ech, "ech", "config-list", b"\0" + lst)
    put(ech, "ech", "config", b"\1" + cfg)
    keys = be16(32) + bytes(range(32, 64)) + be16(len(cfg)) + cfg
    put(ech, "ech", "keys", b"\2" + keys)
    pem = b"-----BEGIN ECH KEYS-----\n" + base64.encodebytes(keys) + b"-----END ECH KEYS-----\n"
    put(ech, "ech", "keys-pem", b"\3" + pem)

    # age: the package's fixtures.
    ag = "core/engine/component/age"
    for f in ("hybrid.age", "two-recipients.age"):
        data = open(os.path.join(top, ag, "testdata", f), "rb").read()
        put(ag, "age", "armoured-" + f, b"\0" + data)
        put(ag, "age", "dearmour-" + f, b"\2" + data)
    put(ag, "age", "identities", b"\3" + open(os.path.join(top, ag, "testdata", "keys.txt"), "rb").read())
    put(ag, "age", "binary-header", b"\1age-encryption.org/v1\n-> X25519 " + base64.b64encode(bytes(32)).rstrip(b"=") +
        b"\n" + base64.b64encode(bytes(32)).rstrip(b"=") + b"\n--- " + base64.b64encode(bytes(32)).rstrip(b"=") + b"\n" + bytes(48))

    # Updater: install.json and ZIP packages.
    up = "updater/src/lib"
    manifest = (b'{"schema":1,"package_zip":"/u/p.zip","package_sha256":"ab","signature":"c2ln","install_dir":"/app",'
                b'"exe_name":"client.exe","wait_processes":["client.exe","VantixCore.exe"],"to_build":12,"from_build":11,'
                b'"updates_dir":"/u"}')
    put(up, "updater", "manifest", b"\0" + manifest)
    put(up, "updater", "json", b'\1{"a":[1,-2.5e3,true,null,"\\u00e9\\ud83d\\ude00"],"b":{}}')
    for name, entries, method in (("zip-stored", [("ZUP_BUILD", b"12"), ("bin/", None), ("bin/core", b"\x7fELF")], zipfile.ZIP_STORED),
                                  ("zip-deflate", [("client.exe", b"MZ" * 200), ("lang/en.qm", b"q" * 64)], zipfile.ZIP_DEFLATED)):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for n, d in entries:
                if d is None:
                    z.writestr(zipfile.ZipInfo(n), b"")
                else:
                    info = zipfile.ZipInfo(n)
                    info.external_attr = 0o755 << 16
                    info.create_system = 3
                    info.compress_type = method
                    z.writestr(info, d)
        put(up, "updater", name, b"\2" + buf.getvalue())

    # Helper: HTTP/1 requests, an HTTP/2 connection, /start bodies.
    hp = "helper/src/service/hub"
    put(hp, "helper_http", "ping", b"\0GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n")
    body = b'{"path":"/nonexistent/VantixCore","arg":"127.0.0.1:1"}'
    put(hp, "helper_http", "start", b"\0POST /start HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
        str(len(body)).encode() + b"\r\n\r\n" + body)
    put(hp, "helper_http", "chunked", b"\0POST /start HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
        b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    hpack = b"\x82\x86\x84\x41\x09127.0.0.1"
    hpack_post = b"\x83\x86\x44\x06/start\x41\x09127.0.0.1\x5f\x10application/json"
    frames = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings
    frames += struct.pack(">I", len(hpack))[1:] + b"\x01\x05" + struct.pack(">I", 1) + hpack
    frames += struct.pack(">I", len(hpack_post))[1:] + b"\x01\x04" + struct.pack(">I", 3) + hpack_post
    frames += struct.pack(">I", len(body))[1:] + b"\x00\x01" + struct.pack(">I", 3) + body
    put(hp, "helper_http", "http2", b"\x01" + frames)
    put(hp, "helper_http", "start-object", b"\x02" + body)
    put(hp, "helper_http", "start-array", b'\x02["/x/core","arg"]')

    # SOCKS.
    s4 = "core/engine/transport/socks4"
    put(s4, "socks4", "connect", b"\x08\x04\x01\x00\x50" + bytes([93, 184, 216, 34]) + b"\0")
    put(s4, "socks4", "connect-4a-user", b"\x48\x04\x01\x01\xbb\0\0\0\x01user\0example.com\0")
    put(s4, "socks4", "bind", b"\x01\x04\x02\x00\x50\x7f\0\0\x01\0")
    s5 = "core/engine/transport/socks5"
    req = b"\x05\x01\x00\x03\x0bexample.com\x01\xbb"
    put(s5, "socks5", "server-noauth", b"\x10\x05\x01\x00" + req)
    put(s5, "socks5", "server-auth", b"\x05\x05\x02\x00\x02\x01\x04user\x04pass" + b"\x05\x03\x00\x01\0\0\0\0\0\0")
    put(s5, "socks5", "server-ipv6", b"\x00\x05\x01\x00\x05\x01\x00\x04" + bytes(15) + b"\x01\x00\x50")
    put(s5, "socks5", "client-reply", b"\x0a\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x10\x00")
    put(s5, "socks5", "client-auth-reply", b"\x06\x05\x02\x01\x00\x05\x00\x00\x03\x09localhost\x10\x00")
    put(s5, "socks5", "udp-ipv4", b"\x03\0\0\0\x01\x01\x01\x01\x01\x00\x35payload")
    put(s5, "socks5", "udp-domain", b"\x03\0\0\0\x03\x0bexample.com\x00\x35q")

    # UDP over TCP: a version 2 request and datagrams; a client flow's datagrams.
    uo = "core/engine/transport/uot"
    dgram = b"\x00\x01\x01\x01\x01\x00\x35" + be16(5) + b"hello"
    dgram6 = b"\x01" + bytes(15) + b"\x01\x00\x35" + be16(2) + b"hi"
    dgram_host = b"\x02\x0bexample.com\x01\xbb" + be16(3) + b"abc"
    put(uo, "uot", "request-v2", b"\x00\x01\x03\x0bexample.com\x00\x35" + dgram + dgram6)
    put(uo, "uot", "packets", b"\x01" + dgram + dgram_host + dgram6)
    put(uo, "uot", "client-v1", b"\x02" + dgram + dgram_host)
    put(uo, "uot", "client-v2", b"\x83" + dgram6 + dgram)

    # simple-obfs: a server's upgrade answer, a client's upgrade request, TLS records.
    so = "core/engine/transport/simple-obfs"
    put(so, "simple_obfs", "http-client", b"\x40HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.3\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
        b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: abc=\r\n\r\nserver data")
    put(so, "simple_obfs", "http-server", b"\x41GET / HTTP/1.1\r\nHost: bing.com\r\nUser-Agent: curl/7.88\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: abc\r\nUpgrade: websocket\r\nContent-Length: 5\r\n\r\nhello more")
    sh = bytes([22, 3, 1]) + be16(91) + b"\x02\x00\x00\x57\x03\x03" + bytes(32) + b"\x20" + bytes(32) + b"\xcc\xa8\x00" + be16(15) + \
        b"\xff\x01\x00\x01\x00\x00\x17\x00\x00\x00\x0b\x00\x02\x01\x00"
    ccs = b"\x14\x03\x03\x00\x01\x01"
    fin = b"\x16\x03\x03" + be16(32) + bytes(32)
    app = b"\x17\x03\x03" + be16(5) + b"hello"
    put(so, "simple_obfs", "tls-client", b"\x02" + sh + ccs + fin + app + app)
    ch = client_hello("bing.com")
    put(so, "simple_obfs", "tls-server", b"\x03" + ch + app)

    # DNS server: a query and the upstream's reply, as two pieces.
    dsv = "core/engine/dns"
    for sel, (query, reply), name in ((1, (q, dns_msg(0x1234, 0x8180, ("example.com", 1), ans)), "normal-udp"),
                                      (3, (q, b""), "fakeip-udp"),
                                      (4, (dns_msg(5, 0x0100, ("www.example.com", 28), (), [opt]),
                                           dns_msg(5, 0x8180, ("www.example.com", 28), [rr(b"\xc0\x0c", 28, 1, 60, bytes(15) + b"\1")])), "mapping-tcp"),
                                      (1, (dns_msg(9, 0x0100, ("example.com", 65)),
                                           dns_msg(9, 0x8180, ("example.com", 65), [rr(b"\xc0\x0c", 65, 1, 300, svc)], [opt])), "https-udp")):
        put(dsv, "dns_server", name, bytes([sel]) + be16(len(query)) + query + be16(len(reply)) + reply)

    # HTTP CONNECT response heads.
    ob = "core/engine/adapter/outbound"
    put(ob, "http_connect", "established", b"\x10HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\nearly bytes")
    put(ob, "http_connect", "auth", b"\x01HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n")
    put(ob, "http_connect", "http10", b"\x00HTTP/1.0 200 OK\r\n\r\n")
    put(ob, "http_connect", "bad-gateway", b"\x02HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nabc")

    # Shadowsocks: chunk plaintexts (sealed by the target), stream bytes, datagram plaintexts.
    ssd = "core/engine/transport/shadowsocks/method"
    chunks = be16(2) + be16(5) + be16(5) + b"hello" + be16(2) + be16(3) + be16(3) + b"abc"
    udp_plain = b"\x01\x01\x01\x01\x01\x00\x35" + b"reply"
    udp_pieces = be16(len(udp_plain)) + udp_plain + be16(17) + b"\x03\x0bexample.com\x01\xbb"
    for m in range(8):
        put(ssd, "shadowsocks", "tcp-%d" % m, bytes([m + 0x20]) + (chunks if m < 6 else bytes(48)))
        put(ssd, "shadowsocks", "udp-%d" % m, bytes([m + 8]) + udp_pieces)
    put(ssd, "shadowsocks", "server-2022", bytes([16 + 6]) + bytes(16) + bytes(27))

    # Client: link lines and records.
    cm = "client/models"
    put(cm, "client_records", "reply", b'\x00{"method":"getConfig","data":{"port":7890},"id":"12","code":0}')
    put(cm, "client_records", "event", b'\x00{"method":"message","data":{"type":"log","data":{"LogLevel":"info","Payload":"x"}},"id":""}')
    put(cm, "client_records", "event-inner", b'\x01{"type":"delay","data":{"name":"p","value":120,"url":"http://x"}}')
    put(cm, "client_records", "config", b'\x02{"appSetting":{"locale":"en"},"themeProps":{"themeMode":"dark"},"profiles":[],"currentProfileId":null}')
    put(cm, "client_records", "profile", b'\x03{"id":1,"label":"p","url":"https://example.com/sub","autoUpdate":true,"autoUpdateDuration":86400}')
    put(cm, "client_records", "subscription", b'\x04{"upload":1,"download":2,"total":10,"expire":1700000000}')
    put(cm, "client_records", "proxy", b'\x05{"name":"a","type":"Shadowsocks","now":null}')
    put(cm, "client_records", "group", b'\x06{"name":"g","type":"Selector","all":[{"name":"a","type":"Direct"}],"now":"a","hidden":false}')
    put(cm, "client_records", "tracker", b'\x08{"id":"1","upload":1,"download":2,"start":"2024-01-01T00:00:00Z","chains":["a"],"rule":"r","rulePayload":"","metadata":{"network":"tcp","host":"x"}}')
    put(cm, "client_records", "traffic", b'\x09{"up":1,"down":2}')
    put(cm, "client_records", "ipinfo", b'\x0d{"ip":"1.2.3.4","country_code":"US"}')

    # The own TLS client: a scripted server's handshake messages for the default hello (0)
    # and a Chrome profile (2, which offers certificate compression). The client's session
    # id is 32 bytes of 0x11 (its randomness is fixed in the target).
    import zlib
    tl = "core/engine/component/tls/utls"
    cert = bytes.fromhex("3082019330820139a0030201020214433f8429c96ef661376616db147618d7da2cb46a300a06082a8648ce3d04030230143112301006035504030c0966757a7a2e74657374301e170d3236313231353135333234305a170d3336313231323135333234305a30143112301006035504030c0966757a7a2e746573743059301306072a8648ce3d020106082a8648ce3d030107034200049bdacce80112d592b047c85654c929f4f05e3722323581f226c406dd21f07d460166dac2f2593fdc1118b3adebb50f941905c45f61b09ddbb2a59d2087d9fc96a3693067301d0603551d0e041604148b36ab7bfce557532d285734253ce2cb854d805e301f0603551d230418301680148b36ab7bfce557532d285734253ce2cb854d805e300f0603551d130101ff040530030101ff30140603551d11040d300b820966757a7a2e74657374300a06082a8648ce3d0403020348003045022100faed4fb3439c383f152ccd02ab195a6346cf6cec0420a4888e9d320b7799a36302203c2a40590f2b0bff5dcaa732c8544ac118ddde548f00661591ae7ba7c8313cf5")
    hs = lambda t, body: bytes([t]) + struct.pack(">I", len(body))[1:] + body
    def ext(t, body):
        return be16(t) + be16(len(body)) + body
    def server_hello(suite=0x1301, version=0x0304, group=0x001d, key=bytes(range(1, 33)), random=bytes([0x22]) * 32):
        exts = ext(0x002b, be16(version)) + ext(0x0033, be16(group) + be16(len(key)) + key) if version == 0x0304 else ext(0xff01, b"\0")
        return hs(2, be16(0x0303) + random + b"\x20" + bytes([0x11]) * 32 + be16(suite) + b"\0" + be16(len(exts)) + exts)
    ee = hs(8, be16(len(ext(16, be16(3) + b"\x02h2"))) + ext(16, be16(3) + b"\x02h2"))
    entry = struct.pack(">I", len(cert))[1:] + cert + be16(0)
    certmsg = hs(11, b"\0" + struct.pack(">I", len(entry))[1:] + entry)
    cv = hs(15, be16(0x0403) + be16(70) + b"\x30\x44\x02\x20" + bytes([1]) * 32 + b"\x02\x20" + bytes([2]) * 32)
    fin = hs(20, bytes(32))
    nst = hs(4, struct.pack(">II", 3600, 7) + b"\x08" + bytes(8) + be16(16) + bytes(range(16)) + be16(0))
    ku = hs(24, b"\x01")
    put(tl, "tls_client", "tls13", b"\x00" + server_hello() + ee + certmsg + cv + fin + nst + ku)
    comp = zlib.compress(certmsg[4:])
    ccert = hs(25, be16(1) + struct.pack(">I", len(certmsg) - 4)[1:] + struct.pack(">I", len(comp))[1:] + comp)
    put(tl, "tls_client", "tls13-compressed-zlib", b"\x02" + server_hello() + ee + ccert + cv + fin)
    hrr_random = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
    hrr_exts = ext(0x002b, be16(0x0304)) + ext(0x0033, be16(0x0017)) + ext(0x002c, be16(4) + b"abcd")
    hrr = hs(2, be16(0x0303) + hrr_random + b"\x20" + bytes([0x11]) * 32 + be16(0x1301) + b"\0" + be16(len(hrr_exts)) + hrr_exts)
    put(tl, "tls_client", "tls13-retry", b"\x00" + hrr + server_hello(group=0x0017, key=b"\x04" + bytes(range(1, 65))) + ee)
    creq = hs(13, b"\0" + be16(len(ext(13, be16(4) + be16(0x0403) + be16(0x0804)))) + ext(13, be16(4) + be16(0x0403) + be16(0x0804)))
    put(tl, "tls_client", "tls13-certreq", b"\x01" + server_hello(suite=0x1302) + ee + creq + certmsg + cv + fin)
    cert12 = hs(11, struct.pack(">I", len(cert) + 3)[1:] + struct.pack(">I", len(cert))[1:] + cert)
    ske = hs(12, b"\x03" + be16(0x001d) + b"\x20" + bytes(range(1, 33)) + be16(0x0403) + be16(8) + bytes(8))
    put(tl, "tls_client", "tls12", b"\x00" + server_hello(suite=0xc02b, version=0x0303) + cert12 + ske + hs(14, b""))


if __name__ == "__main__":
    sys.exit(main())
