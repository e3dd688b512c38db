#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it and its desktop entry and
# metainfo with Debian 12's validators. Any error or warning fails; lintian tags that
# cannot be helped carry an override with its reason (packaging/tcpcom.lintian-overrides).
# Usage: ci-package.sh [BUILD_DIR]; TCPCOM_PACKAGE_ARCH as for scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}

bash scripts/package.sh "$dir"
deb=$(ls "$dir"/tcpcom_*.deb)

bash scripts/ci-validate-metadata.sh "$dir/packaging"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
lintian --fail-on error,warning --display-info --info "$deb"
echo "ci-package: $deb passes desktop-file-validate, appstreamcli and lintian"
