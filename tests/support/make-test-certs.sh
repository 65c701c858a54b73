#!/bin/bash
# Makes a throw-away certificate authority and a server certificate signed by
# it, for tests that talk TLS to a local server.
#
#   make-test-certs.sh DIR [SUBJECT_ALT_NAMES]
#
# DIR gets ca.pem (the authority's certificate: trust it, e.g. CURLOPT_CAINFO),
# ca.key, server.pem and server.key (give them to the server). The server
# certificate names SUBJECT_ALT_NAMES, by default "IP:127.0.0.1,DNS:localhost";
# another value makes a certificate for the wrong host. Both certificates are
# valid from now for one day. Keys are P-256, so this takes milliseconds.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DIR [SUBJECT_ALT_NAMES]" >&2
  exit 2
fi
dir=$1
names=${2:-IP:127.0.0.1,DNS:localhost}
mkdir -p "$dir"
cd "$dir"

openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -sha256 -days 1 -subj "/CN=zanto test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null

openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null
openssl req -new -key server.key -subj "/CN=zanto test server" -out server.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
  "$names" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -sha256 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 600 ca.key server.key
