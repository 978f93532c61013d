# The client side of the UDP cases: sends one datagram from an unconnected socket and prints
# "<source port> <payload>" for every datagram that arrives within the wait, sorted.
#   udp_client.py <address> <port> <payload> <wait seconds>
import socket
import sys
import time

host, port, payload, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), float(sys.argv[4])
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.sendto(payload, (host, port))
end = time.monotonic() + wait
got = []
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, addr = s.recvfrom(65535)
    except socket.timeout:
        break
    got.append("%d %s" % (addr[1], data.decode()))
print(" | ".join(sorted(got)))
