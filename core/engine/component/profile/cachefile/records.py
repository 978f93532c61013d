# Reads buckets of a cache.db through LMDB's own dump tool and decodes the MessagePack
# records independently; prints one JSON object: {bucket: {key: record}}.
import json, subprocess, sys
import msgpack

path, buckets = sys.argv[1], sys.argv[2:]
out = {}
for b in buckets:
    dump = subprocess.run(["mdb_dump", "-n", "-s", b, path], check=True, capture_output=True, text=True).stdout
    lines = dump.split("\n")
    body = lines[lines.index("HEADER=END") + 1:lines.index("DATA=END")]
    recs = {}
    for k, v in zip(body[0::2], body[1::2]):
        key = bytes.fromhex(k.strip())
        rec = msgpack.unpackb(bytes.fromhex(v.strip()), timestamp=0, raw=False)
        conv = {}
        for f, x in rec.items():
            if isinstance(x, msgpack.Timestamp):
                conv[f] = {"seconds": x.seconds, "nanoseconds": x.nanoseconds}
            elif isinstance(x, bytes):
                conv[f] = {"bin": x.hex()}
            else:
                conv[f] = x
        recs[key.decode()] = {"fields": list(rec.keys()), "value": conv}
    out[b] = recs
print(json.dumps(out))
