#!/bin/sh
# Makes throw-away certificates for the TLS tests in directory $1:
#   ca.pem                          a test CA (the one the tests trust)
#   server.pem/.key                 127.0.0.1 and localhost, signed by ca
#   wrongname.pem/.key              another host name only, signed by ca
#   rogue-ca.pem, rogue.pem/.key    127.0.0.1 and localhost, signed by a CA
#                                   nobody trusts
set -eu
out=$1
mkdir -p "$out"
cd "$out"
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1 test CA" \
        -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
make_cert() {  # name ca subjectAltName
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
        -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
make_ca ca
make_ca rogue-ca
make_cert server ca "IP:127.0.0.1,DNS:localhost"
make_cert wrongname ca "DNS:other.example"
make_cert rogue rogue-ca "IP:127.0.0.1,DNS:localhost"
