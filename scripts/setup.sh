#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Corvane need.
# Idempotent: packages already present are not touched, and apt is only asked
# when something is missing.
set -euo pipefail

packages=(
  apache2-utils  # ApacheBench, a keep-alive client of the protocol tests
  build-essential cmake pkg-config git
  googletest libgtest-dev
  libssl-dev openssl zlib1g-dev libpcre2-dev libcrypt-dev
  # WebDAV request bodies (PROPFIND, PROPPATCH, LOCK) are parsed with expat.
  libexpat1-dev
  # HTTP/2 framing and header compression; its tests drive the protocol
  # with nghttp (and measure with h2load) and with Python's h2 package.
  libnghttp2-dev nghttp2-client python3-h2
  php8.2-dev libphp8.2-embed php8.2-cgi php8.2-cli php8.2-opcache
  python3 curl iproute2
  # FTP tests: lftp, rclone, and mkpasswd (whois) for the user file's hashes.
  lftp rclone whois
  # WebDAV tests: mkpasswd (whois, above) for the users' hashes, and three
  # clients (rclone, above, is the third).
  litmus cadaver
  # .htaccess and login tests: mkpasswd (whois, above) makes crypt hashes;
  # WordPress (with a theme) runs on a MariaDB the test starts itself;
  # DokuWiki's shipped .htaccess files. micro-httpd and netcat-traditional are
  # named so that WordPress's "some web server" dependency does not pull in
  # apache2 or an inetd; their services are never left running (below).
  mariadb-server micro-httpd netcat-traditional wordpress wordpress-theme-twentytwentyone dokuwiki
  # DNS tests and benchmark: dig, dnspython, dnsperf, and dnsmasq as a test
  # upstream (dnsmasq-base is the program alone, without a system service).
  bind9-dnsutils python3-dnspython dnsperf dnsmasq-base
  # Certificate tests: pairs signed by the server's local authority with
  # chosen lifetimes (renewal).
  python3-cryptography
  # ACME client tests: a test authority on loopback.
  pebble
  # Fuzzing (scripts/fuzz.sh): clang, its runtimes (libFuzzer and the
  # sanitizers) and llvm-symbolizer for readable reports.
  clang libclang-rt-14-dev llvm-14
  # Administration panel tests: the metrics text is parsed by the Prometheus
  # client's parser, and the page is looked at in headless Chromium.
  python3-prometheus-client chromium
  # Service unit check (systemd-analyze verify) and the Debian package
  # (scripts/package.sh builds it with dpkg-deb).
  systemd
  # scripts/package.sh gives the packaged program the absolute library path;
  # its test checks the file capability with getcap (libcap2-bin).
  patchelf libcap2-bin
  # bench/callgrind.py: instructions per request, whatever the machine's load.
  valgrind
)

# Services that some of these packages register. Tests start their own
# processes on private folders and ports; none of these may run.
# Only the units of packages installed by this run are touched.
declare -A services=([mariadb-server]=mariadb.service [micro-httpd]=micro-httpd.socket)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The account scripts run as when the server is started as root (scriptUser
# in cfg/init.txt): a system user without login shell or home folder.
script_user=corvane
if ! id -u "$script_user" > /dev/null 2>&1; then
  echo "setup: creating the system user $script_user"
  $SUDO useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    "$script_user"
fi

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

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# While installing, no service may start (the standard policy-rc.d refusal).
policy=/usr/sbin/policy-rc.d
created_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" > /dev/null
  $SUDO chmod 755 "$policy"
  created_policy=yes
fi
cleanup() { if [ -n "$created_policy" ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if command -v systemctl > /dev/null && [ -d /run/systemd/system ]; then
  for p in "${missing[@]}"; do
    unit=${services[$p]:-}
    if [ -n "$unit" ]; then $SUDO systemctl disable --now "$unit" > /dev/null 2>&1 || true; fi
  done
fi
