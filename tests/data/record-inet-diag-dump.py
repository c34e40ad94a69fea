#!/usr/bin/env python3
# Records the raw reply datagrams of a real sock_diag TCP dump (all states, AF_INET then AF_INET6)
# over a few loopback connections with fixed ports, for the parser test to replay.
# Run it in a private network namespace so the table holds these connections alone:
#   tests/in-netns tests/data/record-inet-diag-dump.py tests/data/inet-diag-dump.bin
# File layout, little-endian: per datagram a u32 family, a u32 sequence, a u32 length, the bytes.
import socket, struct, subprocess, sys, time

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_DONE = 3
ALL_CONNECTION_STATES = 0x1ffe


def connected_pair(listener, family, client_address, server_address):
    client = socket.socket(family, socket.SOCK_STREAM)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    client.bind(client_address)
    client.connect(server_address)
    server, _ = listener.accept()
    return client, server


def dump(family, sequence):
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, ALL_CONNECTION_STATES)
    request += bytes(48)  # inet_diag_sockid: no particular socket
    header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY,
                         NLM_F_REQUEST | NLM_F_DUMP, sequence, 0)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as diag:
        diag.sendto(header + request, (0, 0))
        datagrams = []
        while True:
            datagram = diag.recv(65536)
            datagrams.append(datagram)
            offset = 0
            while offset < len(datagram):
                length, kind = struct.unpack_from("=IH", datagram, offset)
                if kind == NLMSG_DONE:
                    return datagrams
                offset += (length + 3) & ~3


ipv4_listener = socket.socket()
ipv4_listener.bind(("127.0.0.1", 40001))
ipv4_listener.listen()
dual_listener = socket.socket(socket.AF_INET6)
dual_listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
dual_listener.bind(("::", 40002))
dual_listener.listen()

keep = [
    connected_pair(ipv4_listener, socket.AF_INET, ("127.0.0.2", 40102), ("127.0.0.1", 40001)),
    connected_pair(dual_listener, socket.AF_INET6, ("::ffff:127.0.0.1", 40104),
                   ("::ffff:127.0.0.1", 40002)),
    connected_pair(dual_listener, socket.AF_INET6, ("::1", 40105), ("::1", 40002)),
]
closing_client, closing_server = connected_pair(ipv4_listener, socket.AF_INET,
                                                ("127.0.0.3", 40103), ("127.0.0.1", 40001))
closing_client.close()
time.sleep(0.1)
closing_server.close()
time.sleep(0.1)

with open(sys.argv[1], "wb") as out:
    for sequence, family in ((1, socket.AF_INET), (2, socket.AF_INET6)):
        for datagram in dump(family, sequence):
            out.write(struct.pack("<III", family, sequence, len(datagram)) + datagram)
print(subprocess.run(["ss", "-tan"], capture_output=True, text=True).stdout)
