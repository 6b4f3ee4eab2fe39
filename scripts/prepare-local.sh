#!/usr/bin/env bash
# Creates (or completes) a local installation under <checkout>/local, or under
# $ORVANE_LOCAL when it is set. The directory plays the part of ProgramData:
# the installation's home directory is "<local>/Orvane Center" and holds the
# shared configuration file, the register database and the front end's
# certificate and key. Running it again keeps everything that already exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
local_dir=${ORVANE_LOCAL:-$root/local}
mkdir -p "$local_dir"
local_dir=$(cd "$local_dir" && pwd)
home="$local_dir/Orvane Center"
config="$home/orvane-center.yaml"

umask 077
mkdir -p "$home" "$home/logs"

# Shared configuration file, rendered from the sample. The home directory is
# written as a single-quoted YAML scalar, so a quote in it is doubled.
if [ ! -e "$config" ]; then
  quoted_home=${home//\'/\'\'}
  tmp=$(mktemp "$home/.orvane-center.yaml.XXXXXX")
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "${line//@HOME@/$quoted_home}"
  done <"$root/install/orvane-center.yaml.in" >"$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$config"
  echo "created $config"
fi

# Reads one "Key: value" line of the rendered file (the keys below are unique
# in it); surrounding quotes are dropped.
config_value() {
  sed -n "s/^[[:space:]]*$1:[[:space:]]*//p" "$config" | head -n 1 | sed -e "s/^'\(.*\)'\$/\1/" -e 's/^"\(.*\)"$/\1/'
}
in_home() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$home" "$1" ;;
  esac
}
database=$(in_home "$(config_value DatabaseFilePath)")
cert=$(in_home "$(config_value ServerCertificatePath)")
key=$(in_home "$(config_value ServerPrivateKeyPath)")

# Register database: tables and seed rows, built aside and moved into place so
# an interrupted run never leaves a half-made database behind.
if [ ! -e "$database" ]; then
  mkdir -p "$(dirname "$database")"
  tmp=$(mktemp "$(dirname "$database")/.register.XXXXXX")
  rm -f "$tmp"
  cat "$root/install/schema.sql" "$root/install/seed.sql" | sqlite3 -bail "$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$database"
  echo "created $database"
fi

# Self-signed RSA certificate and key of the HTTPS front end.
if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
  mkdir -p "$(dirname "$cert")" "$(dirname "$key")"
  tmp_dir=$(mktemp -d "$home/.cert.XXXXXX")
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 825 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$tmp_dir/key.pem" -out "$tmp_dir/cert.pem" 2>/dev/null
  chmod 0600 "$tmp_dir/key.pem"
  chmod 0644 "$tmp_dir/cert.pem"
  mv "$tmp_dir/key.pem" "$key"
  mv "$tmp_dir/cert.pem" "$cert"
  rmdir "$tmp_dir"
  echo "created $cert and $key"
fi

# The log store's configuration template and index definition, when the
# checkout provides them.
for f in quickwit_config_template.yaml "$(config_value ConfigFilePath)"; do
  if [ -n "$f" ] && [ -e "$root/install/$f" ] && [ ! -e "$(in_home "$f")" ]; then
    cp "$root/install/$f" "$(in_home "$f")"
  fi
done

echo "local installation: $home"
