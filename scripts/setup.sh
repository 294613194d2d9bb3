#!/usr/bin/env bash
# Installs the Debian packages corvin needs to build and test. Safe to run
# again: when everything is present it changes nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libre2-dev libfmt-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  libgoogle-perftools-dev
  googletest libgtest-dev
  libtest-json-schema-acceptance-perl
  diod websockify openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
