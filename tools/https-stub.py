#!/usr/bin/env python3
"""A local HTTPS stand-in for the cloud authenticator service, scripted by a
file: the tests' fake service, and a service to try QOTP logons by hand.

Usage: https-stub.py PORT CERT KEY DIR

Listens on 127.0.0.1:PORT with the certificate CERT and its key KEY. Every
POST is appended to DIR/requests.jsonl as one JSON object (method, path,
query, headers, body). The answer for a path comes from DIR/replies.json,
read again for each request; unknown paths get 404:

  {"/path": {"status": 200, "body": "...", "contentType": "...",
             "encoding": "utf-8", "delayMs": 0}}

A reply may instead compute the answer of an OTP request as the service
would, after the delay (the time the user takes to confirm on the phone):

  {"/api/OTPRequest": {"delayMs": 2000, "qotp": {
      "publicKey": "installation public key, DER SubjectPublicKeyInfo file",
      "secrets": {"user": "Base32 TOTP secret"}, "digits": 6, "period": 30}}}

It checks the request's signature with the installation's public key (the
one last paired, see below, when there is one)
(answer "2;Invalid signature" when it does not verify), looks the user up
case-insensitively ("1;Unknown user"), and answers "0;;" + the current TOTP
code enciphered for the installation + ";" + its temporary key + ";" + the
IV: ECDH of a new P-256 key with the installation's, SHA-256 of the shared X
coordinate as AES-256-CBC key. The cryptography is done by the openssl
command line.

A pairing reply checks the request as the service would and remembers the
paired key in DIR/paired.der:

  {"/api/PairAPX": {"pair": {}}}

It answers "0;" when the signature verifies with the request's own public key
over the UTF-16LE bytes of domainName, domainUUID, publicKey, apxVersion,
machineID, hostname and timestamp joined, "9;Invalid signature" otherwise.
A device list that asks for the paired key,

  {"/api/ListOTPDevices": {"paired": {"body": "..."}}}

answers the body when the request's signature verifies with DIR/paired.der and
{"status": 1, "statusText": "No domain entry exists!"} otherwise.
"""
import base64
import hashlib
import hmac
import json
import os
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

MAX_BODY = 1 << 20
lock = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def totp(secret, digits, period):
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", int(time.time()) // period), hashlib.sha1).digest()
    offset = mac[-1] & 15
    code = (struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 10 ** digits
    return str(code).zfill(digits)


def signature_verifies(public_key, text, signature_b64, encoding="utf-8"):
    with tempfile.TemporaryDirectory() as t:
        try:
            sig = base64.b64decode(signature_b64 or "", validate=True)
        except ValueError:
            return False
        with open(os.path.join(t, "sig"), "wb") as f:
            f.write(sig)
        with open(os.path.join(t, "msg"), "wb") as f:
            f.write(text.encode(encoding))
        r = subprocess.run(["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", public_key, "-signature",
                            os.path.join(t, "sig"), os.path.join(t, "msg")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0


def encipher(public_key, plain):
    with tempfile.TemporaryDirectory() as t:
        p = lambda n: os.path.join(t, n)
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("temp.pem"))
        openssl("ec", "-in", p("temp.pem"), "-pubout", "-outform", "DER", "-out", p("temp.pub"))
        openssl("pkeyutl", "-derive", "-inkey", p("temp.pem"), "-peerform", "DER", "-peerkey", public_key,
                "-out", p("z"))
        with open(p("z"), "rb") as f:
            key = hashlib.sha256(f.read()).hexdigest()
        iv = os.urandom(16)
        with open(p("plain"), "wb") as f:
            f.write(plain.encode("utf-8"))
        openssl("enc", "-aes-256-cbc", "-K", key, "-iv", iv.hex(), "-in", p("plain"), "-out", p("cipher"))
        with open(p("cipher"), "rb") as f:
            cipher = f.read()
        with open(p("temp.pub"), "rb") as f:
            temp = f.read()
    b64 = lambda b: base64.b64encode(b).decode("ascii")
    return "0;;" + b64(cipher) + ";" + b64(temp) + ";" + b64(iv)


def installation_key(settings):
    """The key the service holds: the last one paired, else the configured one."""
    paired = os.path.join(folder, "paired.der")
    return paired if os.path.exists(paired) else settings["publicKey"]


def otp_answer(settings, body):
    try:
        r = json.loads(body)
    except ValueError:
        return "1;The request is not JSON"
    if not isinstance(r, dict):
        return "1;The request is not a JSON object"
    field = lambda n: r.get(n) if isinstance(r.get(n), str) else ""
    signed = "".join(field(n) for n in ("user", "domainName", "domainUUID", "workstation", "syncUUID",
                                        "isEnrollment", "timestamp", "timeout", "ws"))
    public_key = installation_key(settings)
    if not signature_verifies(public_key, signed, field("signature")):
        return "2;Invalid signature"
    secrets = {k.lower(): v for k, v in settings.get("secrets", {}).items()}
    secret = secrets.get(field("user").lower())
    if not secret:
        return "1;Unknown user"
    return encipher(public_key, totp(secret, settings.get("digits", 6), settings.get("period", 30)))


def request_fields(body):
    try:
        r = json.loads(body)
    except ValueError:
        return None
    if not isinstance(r, dict):
        return None
    return lambda n: str(r.get(n)) if isinstance(r.get(n), (str, int)) and not isinstance(r.get(n), bool) else ""


def pair_answer(body):
    field = request_fields(body)
    if field is None:
        return "9;The request is not a JSON object"
    try:
        der = base64.b64decode(field("publicKey"), validate=True)
    except ValueError:
        return "9;Invalid public key"
    signed = "".join(field(n) for n in ("domainName", "domainUUID", "publicKey", "apxVersion", "machineID",
                                        "hostname", "timestamp"))
    with tempfile.TemporaryDirectory() as t:
        key = os.path.join(t, "key.der")
        with open(key, "wb") as f:
            f.write(der)
        if not signature_verifies(key, signed, field("signature"), "utf-16-le"):
            return "9;Invalid signature"
        with open(os.path.join(folder, "paired.der"), "wb") as f:
            f.write(der)
    return "0;"


def paired_devices_answer(settings, body):
    field = request_fields(body)
    paired = os.path.join(folder, "paired.der")
    signed = "" if field is None else "".join(field(n) for n in ("domainName", "domainUUID", "user", "ignoreCase"))
    if field is None or not os.path.exists(paired) or not signature_verifies(paired, signed, field("signature")):
        return json.dumps({"status": 1, "statusText": "No domain entry exists!"})
    return settings.get("body", "")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # a client that stops talking frees its thread

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        url = urlsplit(self.path)
        record = {"method": "POST", "path": url.path, "query": url.query,
                  "headers": {k: v for k, v in self.headers.items()},
                  "body": body.decode("utf-8", "replace")}
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        try:
            with open(os.path.join(folder, "replies.json"), encoding="utf-8") as f:
                replies = json.load(f)
        except OSError:
            replies = {}
        reply = replies.get(url.path, {"status": 404, "body": "not found"})
        time.sleep(reply.get("delayMs", 0) / 1000.0)
        if "qotp" in reply:
            text = otp_answer(reply["qotp"], record["body"])
        elif "pair" in reply:
            text = pair_answer(record["body"])
        elif "paired" in reply:
            text = paired_devices_answer(reply["paired"], record["body"])
        else:
            text = reply.get("body", "")
        data = text.encode(reply.get("encoding", "utf-8"))
        try:
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", reply.get("contentType", "application/json; charset=utf-8"))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    # The TLS handshake runs in the connection's thread, so that a client
    # that never completes it holds up nobody else.
    def finish_request(self, request, client_address):
        try:
            request.settimeout(Handler.timeout)
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: https-stub.py PORT CERT KEY DIR")
    port, cert, key, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = Server(("127.0.0.1", port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.serve_forever()
