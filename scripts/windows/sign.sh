#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Signs Windows programs in place (Authenticode, SHA-256) with osslsigncode:
#   sign.sh FILE...
# The certificate comes through the environment:
#   ORVANDI_SIGN_PKCS12    a PKCS#12 file (.p12 or .pfx) holding the code-signing
#                          certificate, its key and the chain
#   ORVANDI_SIGN_PASSWORD  its password (unset or empty for a file without one)
#   ORVANDI_SIGN_TIMESTAMP_URL  (optional) an RFC 3161 time-stamping server, so
#                          that the signature stays valid once the certificate
#                          expires
# The password reaches osslsigncode through a file only this user can read,
# never on a command line that every user's `ps` shows.
# scripts/package-windows.sh calls it for the programs, the installer and the
# uninstaller (through makensis' !finalize and !uninstfinalize).
set -euo pipefail
pkcs12=${ORVANDI_SIGN_PKCS12:?sign.sh: ORVANDI_SIGN_PKCS12 names no certificate}
[[ -r $pkcs12 ]] || { echo "sign.sh: the certificate $pkcs12 cannot be read" >&2; exit 1; }
[[ $# -gt 0 ]] || { echo "usage: sign.sh FILE..." >&2; exit 2; }
command -v osslsigncode >/dev/null || { echo "sign.sh: osslsigncode is missing (Debian package osslsigncode)" >&2; exit 1; }

secret=$(mktemp -d)
trap 'rm -rf "$secret"' EXIT
chmod 700 "$secret"
printf '%s' "${ORVANDI_SIGN_PASSWORD:-}" >"$secret/password"
timestamp=()
[[ -z ${ORVANDI_SIGN_TIMESTAMP_URL:-} ]] || timestamp=(-ts "$ORVANDI_SIGN_TIMESTAMP_URL")

for file in "$@"; do
  signed="$file.signed"
  rm -f "$signed"
  if ! osslsigncode sign -pkcs12 "$pkcs12" -readpass "$secret/password" -h sha256 \
      -n "Orvandi 图片合并" -i "https://orvandi.org" "${timestamp[@]}" -in "$file" -out "$signed" >"$secret/log" 2>&1; then
    cat "$secret/log" >&2
    rm -f "$signed"
    echo "sign.sh: $file could not be signed" >&2
    exit 1
  fi
  mv -f "$signed" "$file"
done
