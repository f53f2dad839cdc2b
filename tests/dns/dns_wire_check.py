#!/usr/bin/python3
"""Reads DNS messages as hex lines ("response <hex>" or "query <hex>") on stdin and prints what
dnspython, an implementation nobody here wrote, makes of each: one line of text per message."""
import sys

import dns.message
import dns.rdatatype


def describe(kind, wire):
    msg = dns.message.from_wire(wire)
    q = msg.question[0]
    parts = [f"id={msg.id}", f"flags={msg.flags:#06x}", f"rcode={msg.rcode()}",
             f"q={q.name.to_text()} {dns.rdatatype.to_text(q.rdtype)} {q.rdclass}"]
    for rrset in msg.answer:
        for rd in rrset:
            parts.append(f"an={rrset.name.to_text()} {dns.rdatatype.to_text(rrset.rdtype)} ttl={rrset.ttl} {rd.to_text()}")
    parts.append(f"ns={len(msg.authority)} ar={len(msg.additional)}")
    return " ".join(parts)


if __name__ == "__main__":
    for line in sys.stdin:
        kind, hexdata = line.split()
        try:
            print(describe(kind, bytes.fromhex(hexdata)))
        except Exception as e:  # report, do not stop: the test compares line by line
            print(f"error {type(e).__name__}: {e}")
