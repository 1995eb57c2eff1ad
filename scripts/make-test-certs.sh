#!/usr/bin/env bash
# Makes a throw-away test PKI in DIR (default ./test-certs), for the TLS
# simulator, the tests and trying QorTest against HTTPS by hand:
#   ca.pem ca.key                 the test CA
#   server.pem server.key         127.0.0.1 and localhost, from the test CA
#   server-chain.pem              server.pem followed by ca.pem
#   client.pem client.key         a client certificate (CN qortest-client)
#   client-locked.key             the same key, encrypted with the passphrase
#   client.p12                    certificate, key and CA as PKCS#12, with the passphrase
#   expired.pem expired.key       127.0.0.1, valid in 2020 only
#   notyet.pem notyet.key         127.0.0.1, valid from 2090 on
#   wrong-name.pem wrong-name.key for wrong.example only
#   other-ca.pem other-ca.key     a CA nobody trusts
#   stranger.pem stranger.key     a client certificate from that CA
#   stranger-server.pem stranger-server.key  127.0.0.1 and localhost, from that CA
# The passphrase is $QOR_CERT_PASSWORD; without it, "qortest-pass" (these
# are test files, never real ones). Nothing here is written outside DIR.
set -euo pipefail

dir="${1:-test-certs}"
pass="${QOR_CERT_PASSWORD:-qortest-pass}"
mkdir -p "$dir"
cd "$dir"
umask 077

work="$(mktemp -d "${TMPDIR:-/tmp}/qor-certs.XXXXXX")"
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# A CA: self-signed, ten years.
make_ca() {
  local name="$1" cn="$2"
  key "$name.key"
  openssl req -x509 -new -key "$name.key" -sha256 -days 3650 -subj "/O=QorTest tests/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$name.pem" 2>/dev/null
  mkdir -p "$work/$name"
  : >"$work/$name/index.txt"
  echo 1000 >"$work/$name/serial"
  cat >"$work/$name/ca.cnf" <<EOF
[ca]
default_ca = this
[this]
dir = $work/$name
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $PWD/$name.pem
private_key = $PWD/$name.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
organizationName = optional
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = \$ENV::QOR_SAN
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
EOF
}

# NAME CA KIND SUBJECT SAN START END: a key and a certificate signed by CA,
# valid from START to END (openssl ca's YYYYMMDDHHMMSSZ).
issue() {
  local name="$1" ca="$2" kind="$3" subject="$4" san="$5" start="$6" end="$7"
  key "$name.key"
  openssl req -new -key "$name.key" -subj "$subject" -out "$work/$name.csr" 2>/dev/null
  QOR_SAN="${san:-DNS:unused}" openssl ca -batch -notext -config "$work/$ca/ca.cnf" -extensions "$kind" \
    -startdate "$start" -enddate "$end" -in "$work/$name.csr" -out "$name.pem" 2>/dev/null
}

now="$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)"
later="$(date -u -d '+825 days' +%Y%m%d%H%M%SZ)"
local_names="IP:127.0.0.1,DNS:localhost"

make_ca ca "QorTest Test CA"
make_ca other-ca "QorTest Other CA"
issue server ca server "/O=QorTest tests/CN=127.0.0.1" "$local_names" "$now" "$later"
cat server.pem ca.pem >server-chain.pem
issue client ca client "/O=QorTest tests/CN=qortest-client" "" "$now" "$later"
issue expired ca server "/O=QorTest tests/CN=127.0.0.1" "$local_names" 20200101000000Z 20201231000000Z
issue notyet ca server "/O=QorTest tests/CN=127.0.0.1" "$local_names" 20900101000000Z 20911231000000Z
issue wrong-name ca server "/O=QorTest tests/CN=wrong.example" "DNS:wrong.example" "$now" "$later"
issue stranger other-ca client "/O=QorTest tests/CN=qortest-stranger" "" "$now" "$later"
issue stranger-server other-ca server "/O=QorTest tests/CN=127.0.0.1" "$local_names" "$now" "$later"

# The passphrase goes to openssl through its environment, never its command line.
export QOR_MAKE_CERTS_PASS="$pass"
openssl pkey -in client.key -aes256 -passout env:QOR_MAKE_CERTS_PASS -out client-locked.key
openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -name qortest-client \
  -passout env:QOR_MAKE_CERTS_PASS -out client.p12
unset QOR_MAKE_CERTS_PASS
echo "test certificates in $PWD"
