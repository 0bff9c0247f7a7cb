#!/usr/bin/env python3
"""Writes reference token encodings, built from the wire format alone.

Usage: dyntoken_vectors.py OUTDIR
Files: empty.bin, user_request.bin, small_request.bin, length_code3.bin
(see each builder).
"""
import hashlib
import os
import struct
import sys

UINT4, WSTRING, WSTRING_VECTOR, DYNTOKEN, DYNTOKEN_VECTOR, BYTEBUFFER = 3, 4, 5, 6, 7, 8


def element(eid, dt, data):
    n = len(data)
    if n <= 0xFF:
        lc, length = 0, struct.pack(">B", n)
    elif n <= 0xFFFF:
        lc, length = 1, struct.pack(">H", n)
    else:
        lc, length = 2, struct.pack(">I", n)[1:]
    return bytes([(lc << 6) | (eid >> 8), eid & 0xFF, dt]) + length + data


def token(token_id, elements):
    body = b"".join(elements)
    return struct.pack(">III", 0xAAAAAAAA, token_id, len(body)) + hashlib.sha1(body).digest() + body


def u4(eid, v):
    return element(eid, UINT4, struct.pack(">I", v))


def ws(eid, text):
    return element(eid, WSTRING, text.encode("utf-16-le"))


def wsv(eid, items):
    data = b""
    for item in items:
        b = item.encode("utf-16-le") + b"\0\0"
        data += struct.pack(">I", len(b)) + b
    return element(eid, WSTRING_VECTOR, data)


def tokv(eid, tokens):
    return element(eid, DYNTOKEN_VECTOR, b"".join(struct.pack(">I", len(t)) + t for t in tokens))


def user_request():
    """A reply-shaped request: user token with every typed element, nested
    proxy verdict and a list of two domain results."""
    cert = bytes((i * 7 + 3) & 0xFF for i in range(300))      # two length bytes
    signed = bytes((i * 13 + 1) & 0xFF for i in range(70000))  # three length bytes
    user = token(2, [
        u4(1, 257),
        ws(2, "WS-0042"),
        ws(3, "j\u00fcrgen.m\u00fcller"),
        ws(4, "Geheim!23"),
        wsv(6, ["Domain Users", "", "\u00dcn\u00efcode \U0001F600"]),
        ws(7, ""),
        wsv(15, ["mail=j@example.org", "__authPassword__=secret"]),
        element(16, BYTEBUFFER, cert),
        element(23, BYTEBUFFER, signed),
        u4(24, 0),
        wsv(25, []),
        ws(27, "c2VjcmV0"),
    ])
    proxy = token(3, [
        ws(1, "gw1"),
        u4(2, 19),
        u4(3, 2),
        ws(4, "APX: wrong password"),
        u4(5, 0),
    ])
    domains = [
        token(4, [ws(1, "CORP"), ws(2, "dc1.corp"), u4(3, 0x00010003)]),
        token(4, [ws(1, "LAB"), ws(2, "dc.lab"), u4(3, 0x00020000)]),
    ]
    return token(1, [
        u4(1, 2),
        ws(2, "7.0.5.21"),
        ws(3, ""),
        u4(4, 30000),
        ws(13, "0f8fad5b-d9cb-469f-a165-70867728950e"),
        element(6, DYNTOKEN, user),
        element(7, DYNTOKEN, proxy),
        tokv(9, domains),
    ])


def small_request():
    """A typical small request of a gateway client."""
    user = token(2, [u4(1, 257), ws(3, "alice"), ws(4, "pw"), ws(2, "10.1.2.3"),
                     wsv(15, ["a=1"])])
    domain = token(4, [ws(1, "CORP"), u4(3, 0x00010001)])
    return token(1, [u4(1, 2), ws(2, "1.2.3.4"), u4(4, 30000), ws(13, "id-1"),
                     element(6, DYNTOKEN, user), tokv(9, [domain])])


def length_code3():
    """Element 5 written with length code 3 (four skipped bytes, no data),
    followed by element 3."""
    odd = bytes([0xC0, 0x05, WSTRING, 0xDE, 0xAD, 0xBE, 0xEF])
    return token(2, [odd, ws(3, "bob")])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in (("empty.bin", token(7, [])), ("user_request.bin", user_request()),
                       ("length_code3.bin", length_code3()),
                       ("small_request.bin", small_request())):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
