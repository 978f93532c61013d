# The client side of the UDP train cases: sends `count` datagrams of `size` bytes (the last
# one half as long) in one send with UDP_SEGMENT, so the kernel hands them to the adapter as
# one train where it can, and prints "<index>:<length>" of every reply from the addressed port
# within the wait, sorted by index.
#   udp_train_client.py <address> <port> <size> <count> <wait seconds>
import socket
import sys
import time

UDP_SEGMENT = 103
host, port, size, count, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
parts = []
for i in range(count):
    n = size if i < count - 1 else size // 2
    head = ("%03d:" % i).encode()
    parts.append(head + b"x" * (n - len(head)))
s.sendto(b"".join(parts), (host, port))
end = time.monotonic() + wait
got = {}
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, addr = s.recvfrom(65535)
    except socket.timeout:
        break
    if addr[1] == port and data.startswith(b"a:"):
        got[int(data[2:5])] = len(data) - 2
print(" ".join("%d:%d" % (i, got[i]) for i in sorted(got)))
