#!/bin/sh
# Test PKI made with the openssl command line. Usage: mkpki.sh DIR
# Gives ca.pem/ca.key, server.pem/key (localhost, 127.0.0.1), client.pem/key,
# client.p12 and server.p12 (OpenSSL 3 format), client-legacy.p12 (RC2/SHA-1),
# and a foreign CA with a client certificate it signed (foreign-*.pem).
# The PKCS#12 password is $P12_PASS (default "changeit").
set -eu
D=${1:?dir}; mkdir -p "$D"; cd "$D"
PASS=${P12_PASS:-changeit}
ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 3650 -subj "$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
ca ca "/CN=Test CA"
ca foreign-ca "/CN=Foreign CA"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 -extfile server.ext -out server.pem 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' > client.ext
client() { # name subject ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 -sha256 -extfile client.ext -out "$1.pem" 2>/dev/null
}
client client "/CN=client1/O=Test" ca
client foreign-client "/CN=intruder/O=Elsewhere" foreign-ca
openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -name client1 -passout pass:"$PASS" -out client.p12
openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem -name server -passout pass:"$PASS" -out server.p12
openssl pkcs12 -export -legacy -in client.pem -inkey client.key -certfile ca.pem -name client1 -passout pass:"$PASS" -out client-legacy.p12
openssl pkcs12 -export -in foreign-client.pem -inkey foreign-client.key -certfile foreign-ca.pem -name intruder -passout pass:"$PASS" -out foreign-client.p12
chmod 600 ./*.key
rm -f ./*.csr ./*.srl
