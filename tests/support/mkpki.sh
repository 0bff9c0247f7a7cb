#!/bin/sh
# Test PKI made with the openssl command line. Usage: mkpki.sh DIR
# Gives ca.pem/ca.key, server.pem/key (localhost, 127.0.0.1), client.pem/key,
# client.p12 and server.p12 (OpenSSL 3 format), client-legacy.p12 (RC2/SHA-1),
# a foreign CA with a client certificate it signed (foreign-*.pem), and
# clients of our CA that expired (client-expired.*) or are not valid yet
# (client-future.*), and RSA smart-card users (user-rsa.*, user-rsa-expired.*,
# foreign-user-rsa.*).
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
# Clients of our CA outside their validity: expired in 2021, valid from 2090.
mkdir -p ca-db; : > ca-db/index.txt; echo 1000 > ca-db/serial
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=ca-db/index.txt\nserial=ca-db/serial\nnew_certs_dir=ca-db\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\norganizationName=optional\n' > ca-db/ca.cnf
dated() { # name subject start end
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  openssl ca -batch -notext -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" \
    -startdate "$3" -enddate "$4" -extfile client.ext 2>/dev/null
  openssl pkcs12 -export -in "$1.pem" -inkey "$1.key" -certfile ca.pem -name "$1" -passout pass:"$PASS" -out "$1.p12"
}
dated client-expired "/CN=expired/O=Test" 20200101000000Z 20210101000000Z
dated client-future "/CN=future/O=Test" 20900101000000Z 20910101000000Z
# Smart-card users with RSA keys: one of our CA, one that expired, one of the foreign CA.
rsa_user() { # name subject ca [start end]
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  if [ $# -gt 3 ]; then
    openssl ca -batch -notext -config ca-db/ca.cnf -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" -out "$1.pem" \
      -startdate "$4" -enddate "$5" -extfile client.ext 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 -sha256 -extfile client.ext -out "$1.pem" 2>/dev/null
  fi
}
rsa_user user-rsa "/O=Example/OU=Staff/CN=Jane Doe" ca
rsa_user user-rsa-expired "/O=Example/OU=Staff/CN=Old Timer" ca 20200101000000Z 20210101000000Z
rsa_user foreign-user-rsa "/O=Elsewhere/CN=Jane Doe" foreign-ca
rm -rf ca-db
openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -name client1 -passout pass:"$PASS" -out client.p12
openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem -name server -passout pass:"$PASS" -out server.p12
openssl pkcs12 -export -legacy -in client.pem -inkey client.key -certfile ca.pem -name client1 -passout pass:"$PASS" -out client-legacy.p12
openssl pkcs12 -export -in foreign-client.pem -inkey foreign-client.key -certfile foreign-ca.pem -name intruder -passout pass:"$PASS" -out foreign-client.p12
chmod 600 ./*.key
rm -f ./*.csr ./*.srl
