#!/usr/bin/python3
"""Asks a DNS server questions with dnspython, a client nobody here wrote, and prints what it makes of
each answer. Usage: split_dns_judge.py SERVER PORT; stdin lines "udp|tcp NAME TYPE". dnspython itself
rejects an answer whose ID or question does not match the query."""
import os
import sys

import dns.message
import dns.query

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dns"))
from dns_wire_check import describe  # noqa: E402

server, port = sys.argv[1], int(sys.argv[2])
for line in sys.stdin:
    transport, name, rdtype = line.split()
    query = dns.message.make_query(name, rdtype)
    try:
        ask = dns.query.udp if transport == "udp" else dns.query.tcp
        response = ask(query, server, port=port, timeout=3)
        # The ID is random per query; everything else is compared by the test.
        print(describe("response", response.to_wire()).split(" ", 1)[1])
    except Exception as e:
        print(f"error {type(e).__name__}: {e}")
    sys.stdout.flush()
