#!/usr/bin/env bash
# Writes a keys file for the build (-DQUORIN_RELEASE_KEYS=...) from the
# private or public PEM files of two release keys and one root key.
# Usage: keys-file.sh release1.pem release2.pem root.pem > release-keys.txt
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 release1.pem release2.pem root.pem" >&2; exit 2; }

modulus() {  # upper-case hex from openssl
  openssl pkey -in "$1" -pubout 2>/dev/null | openssl rsa -pubin -noout -modulus | sed 's/^Modulus=//'
}
exponent() {
  local e
  e=$(openssl pkey -in "$1" -pubout 2>/dev/null | openssl rsa -pubin -noout -text | sed -n 's/^Exponent: \([0-9]*\).*/\1/p')
  printf '%06x' "$e"
}
lower() { tr 'A-F' 'a-f'; }

echo "# Public release keys: one JSON object a line, labelled release or root."
echo "release {\"n\":\"$(modulus "$1" | lower)\",\"e\":\"$(exponent "$1")\"}"
echo "release {\"n\":\"$(modulus "$2")\",\"e\":\"$(exponent "$2" | tr 'a-f' 'A-F')\"}"
digest=$(openssl pkey -in "$3" -pubout -outform DER 2>/dev/null | sha256sum | cut -c1-64)
echo "root {\"n\":\"$(modulus "$3" | lower)\",\"e\":\"$(exponent "$3")\",\"certificateSHA256\":\"$digest\"}"
