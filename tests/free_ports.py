#!/usr/bin/env python3
"""free_ports.py COUNT BAND: COUNT TCP ports of 127.0.0.1, free now, from
band BAND (0, 1, ...) of 4,000 ports below the kernel's ephemeral range.

A port the kernel picks for a bind to port 0 is one it may hand out again,
the moment it is released, as the source port of any process's next
connection (a test beside this one), which then holds it before the daemon
that was to listen there. Below the ephemeral range no connection is given
one, and each test that needs ports has a band of its own, so that tests run
at once do not pick the same."""
import random
import socket
import sys

count, band = int(sys.argv[1]), int(sys.argv[2])
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low = int(f.read().split()[0])
top = low - 4000 * band
bottom = max(1024, top - 4000)
if top - bottom < count:
    sys.exit(f"free_ports.py: band {band} below port {low} holds too few ports")
start = random.randrange(bottom, top)
ports = []
for i in range(top - bottom):
    port = bottom + (start - bottom + i) % (top - bottom)
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
    except OSError:
        continue  # someone's, or still closing
    finally:
        probe.close()
    ports.append(port)
    if len(ports) == count:
        break
if len(ports) < count:
    sys.exit(f"free_ports.py: fewer than {count} free ports in band {band}")
print(*ports)
