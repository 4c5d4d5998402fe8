#!/bin/sh
# Certificates for the loopback HTTPS tests, made fresh in folder $1 (EC P-256, two days):
#   self.pem/self.key    self-signed leaf for 127.0.0.1 and localhost
#   root.pem             an authority; inter.pem an intermediate signed by it
#   leaf.pem/leaf.key    a leaf signed by the intermediate; chain.pem = leaf + intermediate
set -eu
cd "$1"
san="subjectAltName=IP:127.0.0.1,DNS:localhost"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key self.key
openssl req -x509 -key self.key -out self.pem -days 2 -subj /CN=127.0.0.1 -addext "$san" 2>/dev/null
key root.key
openssl req -x509 -key root.key -out root.pem -days 2 -subj "/CN=Lumi Test Root" \
  -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
key inter.key
openssl req -new -key inter.key -out inter.csr -subj "/CN=Lumi Test Intermediate" 2>/dev/null
printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' > inter.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 2 -extfile inter.ext 2>/dev/null
key leaf.key
openssl req -new -key leaf.key -out leaf.csr -subj /CN=127.0.0.1 2>/dev/null
printf '%s\nextendedKeyUsage=serverAuth\n' "$san" > leaf.ext
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext 2>/dev/null
cat leaf.pem inter.pem > chain.pem
