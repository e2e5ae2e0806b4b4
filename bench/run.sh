#!/usr/bin/env bash
# Benchmarks corvane_cmd against nginx (static files, also over TLS), h2o and
# lighttpd (the kept-alive 1 KiB file), nginx + php-fpm (PHPFCGI)
# and Apache httpd prefork with mod_php (PHPBuildIn) on this machine, over
# loopback, and prints a table of requests per second with the Corvane/peer
# ratio. See bench/README.md for the options.
#
# This wrapper installs the tools it needs (wrk, nginx, php8.2-fpm, apache2,
# libapache2-mod-php8.2) and builds Corvane when no program directory exists,
# then hands over to bench.py, which starts and stops every server it measures.
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The service daemons the packages below would start on their own.
daemon_pids() {
  ps -eo pid=,comm= | awk '$2 ~ /^(nginx|apache2|php-fpm|h2o|lighttpd)/ {print $1}' | sort
}

policy_created=0
pids_before=""

# Runs on every exit of the install step: drops the start-up block we put in
# place and ends any daemon that a package's postinst started anyway (those
# processes are the install's, which this script ran, so it ends them by pid).
finish_install() {
  if [ "$policy_created" = 1 ]; then
    $SUDO rm -f /usr/sbin/policy-rc.d
    policy_created=0
  fi
  local started
  started=$(comm -13 <(echo "$pids_before") <(daemon_pids) | tr '\n' ' ')
  if [ -n "${started// /}" ]; then
    echo "bench: stopping daemons started by the package install: $started" >&2
    # shellcheck disable=SC2086
    $SUDO kill $started 2>/dev/null || true
  fi
}

package_missing() {
  ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

install_tools() {
  # h2o and lighttpd: event-driven peers for the kept-alive 1 KiB file.
  local packages=(wrk nghttp2-client nginx h2o lighttpd php8.2-fpm apache2 libapache2-mod-php8.2 procps util-linux strace openssl
                  php8.2-cli php8.2-mysql php8.2-opcache wordpress mariadb-server mariadb-client)
  local missing=()
  for p in "${packages[@]}"; do
    if package_missing "$p"; then missing+=("$p"); fi
  done
  if [ ${#missing[@]} -eq 0 ]; then return 0; fi

  echo "bench: installing ${missing[*]}"
  pids_before=$(daemon_pids)
  trap finish_install EXIT
  # Debian's postinst scripts start nginx, php-fpm and apache2 on their default
  # ports; a policy-rc.d that answers 101 keeps them from doing so.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d > /dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy_created=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  finish_install
  trap - EXIT
}

wants_build=1
program_dir_given=0
for arg in "$@"; do
  case "$arg" in
    --no-build) wants_build=0 ;;
    --program-dir|--program-dir=*) program_dir_given=1 ;;
    -h|--help) exec /usr/bin/python3 "$bench_dir/bench.py" --help ;;
  esac
done

install_tools

# A clean clone has no program directory yet: build it (a failed build leaves
# Corvane's rows marked failed, the peers are still measured).
if [ "$wants_build" = 1 ] && [ "$program_dir_given" = 0 ] && [ ! -x "$repo_dir/build/corvane/corvane_cmd" ]; then
  echo "bench: building Corvane"
  ( "$repo_dir/scripts/setup.sh" && "$repo_dir/scripts/build.sh" ) || echo "bench: build failed" >&2
fi

args=()
for arg in "$@"; do
  if [ "$arg" != "--no-build" ]; then args+=("$arg"); fi
done
exec /usr/bin/python3 "$bench_dir/bench.py" ${args[@]+"${args[@]}"}
