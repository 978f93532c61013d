# The remote side of the UDP cases: every datagram to port A is answered from port A and from
# port B of the same address; a datagram starting with "late" is answered once more from A
# after a delay.   udp_peer.py <address> <port A> <port B> <delay seconds>
import socket
import sys
import threading

host, pa, pb, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
a = socket.socket(fam, socket.SOCK_DGRAM)
a.bind((host, pa))
b = socket.socket(fam, socket.SOCK_DGRAM)
b.bind((host, pb))
print("ready", flush=True)
while True:
    data, addr = a.recvfrom(65535)
    a.sendto(b"a:" + data, addr)
    b.sendto(b"b:" + data, addr)
    if data.startswith(b"late"):
        threading.Timer(delay, lambda addr=addr: a.sendto(b"late", addr)).start()
