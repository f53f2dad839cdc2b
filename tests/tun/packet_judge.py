#!/usr/bin/python3
"""Scapy, an IP stack nobody here wrote, as the judge of the TUN packet code. It only builds and
dissects bytes; nothing is ever sent.

packet_judge.py packets   print "NAME HEX" for each packet of the table below, built by scapy
packet_judge.py read      read one hex packet a line on stdin; print scapy's reading of each, with
                          whether each checksum equals the one scapy computes itself
"""
import logging
import sys

logging.getLogger("scapy").setLevel(logging.ERROR)

from scapy.layers.inet import ICMP, IP, TCP, UDP, IPOption_NOP, IPOption_RR, fragment  # noqa: E402
from scapy.layers.inet6 import IPv6  # noqa: E402
from scapy.packet import Raw  # noqa: E402

APP = "192.0.2.10"
PEER = "198.51.100.7"


def ip(**kw):
    return IP(src=APP, dst=kw.pop("dst", PEER), **kw)


def packets():
    syn = dict(sport=40000, dport=443, seq=1000, flags="S")
    big_udp = ip() / UDP(sport=5000, dport=9000) / (b"x" * 64)
    return [
        # TCP: a new connection, and its options
        ("syn_mss_wscale", ip() / TCP(options=[("MSS", 1460), ("NOP", None), ("WScale", 14)], **syn)),
        ("syn_no_options", ip() / TCP(**syn)),
        ("syn_small_mss", ip() / TCP(options=[("MSS", 1200), ("WScale", 7)], **syn)),
        ("syn_eol_before_mss", ip() / TCP(options=[("EOL", None), ("NOP", None), ("MSS", 1000)], **syn)),
        ("syn_timestamp_sack_first", ip() / TCP(options=[("SAckOK", b""), ("Timestamp", (1, 0)),
                                                         ("MSS", 1300), ("WScale", 2)], **syn)),
        ("syn_bad_checksums", ip(chksum=0x1234) / TCP(chksum=0xBEEF, options=[("MSS", 1000)], **syn)),
        ("syn_with_rst", ip() / TCP(sport=40000, dport=443, seq=1000, flags="SR")),
        ("syn_to_loopback", IP(src="127.0.0.1", dst="127.0.0.1") / TCP(**syn)),
        ("syn_ip_options", ip(options=[IPOption_NOP(), IPOption_RR()]) / TCP(**syn)),
        ("syn_dont_fragment", ip(flags="DF") / TCP(**syn)),
        # TCP: segments of a connection
        ("synack", ip() / TCP(sport=40000, dport=443, seq=1000, ack=5, flags="SA")),
        ("ack", ip() / TCP(sport=40000, dport=443, seq=1001, ack=77, window=512, flags="A")),
        ("data", ip() / TCP(sport=40000, dport=443, seq=1001, ack=77, window=65535, flags="PA") / b"hello"),
        ("data_padded", (ip() / TCP(sport=40000, dport=443, seq=1001, ack=77, flags="PA") / b"hi").build()
         + b"\x00" * 6),
        ("fin", ip() / TCP(sport=40000, dport=443, seq=1006, ack=77, flags="FA")),
        ("rst", ip() / TCP(sport=40000, dport=443, seq=1006, flags="R")),
        ("rst_ack", ip() / TCP(sport=40000, dport=443, seq=1006, ack=77, flags="RA")),
        # TCP: malformed
        ("packet_cut_short", (ip() / TCP(**syn)).build()[:39]),
        ("tcp_truncated", ip(proto=6) / Raw(TCP(**syn).build()[:19])),
        ("tcp_data_offset_4", ip() / TCP(dataofs=4, **syn)),
        ("tcp_data_offset_beyond", ip() / TCP(dataofs=15, **syn)),
        # UDP
        ("udp", ip() / UDP(sport=5000, dport=53) / b"query"),
        ("udp_empty", ip() / UDP(sport=5000, dport=53)),
        ("udp_bad_checksum", ip() / UDP(sport=5000, dport=53, chksum=0x1234) / b"abc"),
        ("udp_no_checksum", ip() / UDP(sport=5000, dport=53, chksum=0) / b"abc"),
        ("udp_length_short", ip() / UDP(sport=5000, dport=53, len=12) / b"abcdefgh"),
        ("udp_length_beyond", ip() / UDP(sport=5000, dport=53, len=100) / b"abcdefgh"),
        ("udp_length_7", ip() / UDP(sport=5000, dport=53, len=7) / b"abcdefgh"),
        ("udp_truncated", ip(proto=17) / Raw(b"\x13\x88\x00\x35\x00")),
        ("udp_to_loopback", ip(dst="127.0.0.53") / UDP(sport=5000, dport=53) / b"q"),
        ("udp_loopback_truncated", ip(dst="127.0.0.1", proto=17) / Raw(b"\x00")),
        ("udp_mdns_multicast", ip(dst="224.0.0.251") / UDP(sport=5353, dport=5353) / b"m"),
        ("udp_ssdp_multicast", ip(dst="239.255.255.250") / UDP(sport=5000, dport=1900) / b"M-SEARCH"),
        ("udp_multicast_other_port", ip(dst="239.1.2.3") / UDP(sport=5000, dport=9000) / b"g"),
        ("udp_limited_broadcast", ip(dst="255.255.255.255") / UDP(sport=68, dport=67) / b"d"),
        ("udp_subnet_broadcast", ip(dst="10.7.0.255") / UDP(sport=5000, dport=9000) / b"b"),
        ("udp_other_subnet_broadcast", ip(dst="10.7.1.255") / UDP(sport=5000, dport=9000) / b"b"),
        ("udp_unicast_5353", ip() / UDP(sport=5000, dport=5353) / b"m"),
        ("udp_unicast_27036", ip() / UDP(sport=5000, dport=27036) / b"s"),
        ("udp_source_port_5353", ip() / UDP(sport=5353, dport=9000) / b"s"),
        # IP layer
        ("ip_truncated", ip() / UDP()),  # cut below
        ("ip_header_length_4", ip(ihl=4) / UDP(sport=5000, dport=53)),
        ("ip_header_beyond", (ip(ihl=15) / UDP(sport=5000, dport=53)).build()[:40]),
        ("ip_total_length_beyond", ip(len=200) / UDP(sport=5000, dport=53) / b"abc"),
        ("ip_total_length_below_header", ip(len=19) / UDP(sport=5000, dport=53) / b"abc"),
        ("fragment_first", fragment(big_udp, fragsize=32)[0]),
        ("fragment_last", fragment(big_udp, fragsize=32)[-1]),
        ("icmp", ip() / ICMP()),
        ("sctp_protocol", ip(proto=132) / Raw(b"\x00" * 12)),
        ("ipv6_tcp", IPv6(src="2001:db8::1", dst="2001:db8::2") / TCP(**syn)),
        ("ipv6_udp", IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=5000, dport=53) / b"q"),
    ]


def hexify(p):
    raw = p if isinstance(p, bytes) else p.build()
    return raw.hex()


def print_packets():
    for name, p in packets():
        raw = bytes.fromhex(hexify(p))
        if name == "ip_truncated":
            raw = raw[:19]
        print(name, raw.hex())


def read(hexdata):
    raw = bytes.fromhex(hexdata)
    p = IP(raw)
    # scapy recomputes each checksum set to None when it builds; compare with what we sent
    fresh = IP(raw)
    fresh.chksum = None
    if p.haslayer(UDP):
        fresh[UDP].chksum = None
    if p.haslayer(TCP):
        fresh[TCP].chksum = None
    rebuilt = IP(fresh.build())
    parts = [f"IP ihl={p.ihl} tos={p.tos} len={p.len} id={p.id} flags={p.flags} frag={p.frag} ttl={p.ttl} "
             f"proto={p.proto} {p.src}>{p.dst} chksum={'ok' if p.chksum == rebuilt.chksum else 'bad'}"]
    if p.haslayer(UDP):
        u = p[UDP]
        parts.append(f"UDP {u.sport}>{u.dport} len={u.len} chksum={u.chksum:#06x} "
                     f"{'ok' if u.chksum == rebuilt[UDP].chksum else 'bad'}")
        parts.append(f"payload={bytes(u.payload).hex()}")
    elif p.haslayer(TCP):
        t = p[TCP]
        parts.append(f"TCP {t.sport}>{t.dport} seq={t.seq} ack={t.ack} dataofs={t.dataofs} flags={t.flags} "
                     f"window={t.window} urgptr={t.urgptr} options={t.options} "
                     f"chksum={'ok' if t.chksum == rebuilt[TCP].chksum else 'bad'}")
        parts.append(f"payload={bytes(t.payload).hex()}")
    return " | ".join(parts)


if __name__ == "__main__":
    if sys.argv[1:] == ["packets"]:
        print_packets()
    elif sys.argv[1:] == ["read"]:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                print(read(line))
            except Exception as e:  # report, do not stop: the test compares line by line
                print(f"error {type(e).__name__}: {e}")
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
