#!/usr/bin/python3
"""A control-endpoint client written apart from the server, to judge it byte for byte.

control_judge.py NAME json TEXT [N]  send TEXT framed (padded with line feeds to N bytes); print the reply body
                                     (checked against its prefix)
control_judge.py NAME raw HEX [end]  send the bytes as they are (then end the sending side); print the reply in hex
control_judge.py NAME shape          ask for status; print each member with its JSON type, in order
Closed without a reply prints nothing.
"""
import json
import socket
import struct
import sys


def exchange(name, data, end=False):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect("\0" + name)
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    if end:
        s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:  # closed with our request unread: still no reply
            break
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply


def body_of(reply):
    if not reply:
        return None
    (n,) = struct.unpack("<I", reply[:4])
    if n != len(reply) - 4:
        sys.exit("length prefix %d for a body of %d bytes" % (n, len(reply) - 4))
    return reply[4:].decode("utf-8")


class Members(list):
    """A JSON object as its members, in the order they came."""


def type_name(v):
    return {bool: "bool", int: "int", str: "str", list: "list", Members: "dict", type(None): "null"}[type(v)]


def shape(pairs, prefix, out):
    for key, value in pairs:
        out.append("%s%s:%s" % (prefix, key, type_name(value)))


def main():
    name, mode = sys.argv[1], sys.argv[2]
    if mode == "json":
        text = sys.argv[3].encode("utf-8")
        if len(sys.argv) > 4:
            text += b"\n" * (int(sys.argv[4]) - len(text))
        body = body_of(exchange(name, struct.pack("<I", len(text)) + text))
        if body is not None:
            print(body)
    elif mode == "raw":
        reply = exchange(name, bytes.fromhex(sys.argv[3]), len(sys.argv) > 4 and sys.argv[4] == "end")
        print(reply.hex())
    elif mode == "shape":
        text = b'{"kind":"status"}'
        body = body_of(exchange(name, struct.pack("<I", len(text)) + text))
        doc = json.loads(body, object_pairs_hook=Members)
        out = []
        shape(doc, "", out)
        for key, value in doc:
            if key == "upstreams":
                for i, entry in enumerate(value):
                    shape(entry, "upstreams[%d]." % i, out)
            if key == "transport_counters":
                shape(value, "transport_counters.", out)
        plain = json.loads(body)
        for u in plain["upstreams"]:
            out.append("warm %s %d" % (u["id"], u["warm_connections"]))
        out.append("active_upstream_id %s" % plain["active_upstream_id"])
        print("\n".join(out))


main()
