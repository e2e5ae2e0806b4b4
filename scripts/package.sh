#!/usr/bin/env bash
# Builds the Debian package of Corvane, without network: build/corvane_<version>_<arch>.deb
# (or $BUILD_DIR, or the file given as the first argument). The program
# directory goes to /opt/corvane with the shipped settings (kept as
# configuration files on upgrades), the service unit to /lib/systemd/system.
#
# The program gets the capability to bind ports below 1024 (setcap, in the
# package's postinst). The dynamic loader ignores $ORIGIN in the search path
# of such a program, so the packaged copy searches libybase.so in the absolute
# folder /opt/corvane, where the package puts it; builds keep $ORIGIN.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
prefix=/opt/corvane
version=$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
output=${1:-$build_dir/corvane_${version}_${arch}.deb}

if [ ! -x "$build_dir/corvane/corvane_cmd" ]; then
  BUILD_DIR=$build_dir ./scripts/build.sh
fi
command -v patchelf > /dev/null || { echo "package: patchelf is missing (scripts/setup.sh installs it)" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
install -d -m 0755 "$root$prefix" "$root/lib/systemd/system" "$root/DEBIAN"

# The program and its library from the build; everything else from the
# template (a build's own folder may hold a developer's settings and logs).
install -m 0755 "$build_dir/corvane/corvane_cmd" "$root$prefix/corvane_cmd"
cp -P "$build_dir"/corvane/libybase.so* "$root$prefix/"
patchelf --set-rpath "$prefix" "$root$prefix/corvane_cmd"
cp -R programdir/cfg programdir/www programdir/cvadmin "$root$prefix/"
install -d -m 0755 "$root$prefix/log"
install -m 0644 README.md "$root$prefix/README.md"
chmod 0600 "$root$prefix/cfg/ftpuser.txt"
install -m 0644 packaging/corvane.service "$root/lib/systemd/system/corvane.service"

for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$root/DEBIAN/$script"
done
(cd "$root" && find ".$prefix/cfg" -type f | sed 's/^\.//' | sort) > "$root/DEBIAN/conffiles"

# The libraries the program links, at least in the versions it was built with.
depends=""
for library in libssl3 zlib1g libpcre2-8-0 libexpat1 libcrypt1 libphp8.2-embed; do
  depends+="$library (>= $(dpkg-query -W -f='${Version}' "$library")), "
done
installed_kb=$(du -sk "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: corvane
Version: $version
Architecture: $arch
Maintainer: Corvane developers <corvane@localhost>
Installed-Size: $installed_kb
Depends: ${depends}php8.2-cgi, passwd, libcap2-bin
Recommends: systemd
Section: httpd
Priority: optional
Description: self-contained web server for PHP applications
 One program serves HTTP and HTTPS, runs PHP embedded or in pooled php-cgi
 processes, CGI programs and FastCGI servers, honours .htaccess files and
 offers WebDAV, FTP, DNS and scheduled jobs. Installed in /opt/corvane and
 run as the service corvane.service under the user corvane.
CONTROL

mkdir -p "$(dirname "$output")"
dpkg-deb --root-owner-group -Zgzip --build "$root" "$output" > /dev/null
echo "$output"
