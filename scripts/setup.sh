#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Corvane need.
# Idempotent: packages already present are not touched, and apt is only asked
# when something is missing.
set -euo pipefail

packages=(
  apache2-utils  # ApacheBench, a keep-alive client of the protocol tests
  build-essential cmake pkg-config git
  googletest libgtest-dev
  libssl-dev openssl zlib1g-dev libpcre3-dev libcrypt-dev
  php8.2-dev libphp8.2-embed php8.2-cgi php8.2-cli php8.2-opcache
  python3 curl iproute2
  # DNS tests and benchmark: dig, dnspython, dnsperf, and dnsmasq as a test
  # upstream (dnsmasq-base is the program alone, without a system service).
  bind9-dnsutils python3-dnspython dnsperf dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
