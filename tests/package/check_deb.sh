#!/bin/sh
# Makes the Debian package of the build tree into a temporary folder and checks
# that it carries the programs, the templates file, the privacy rules, the
# schemas, the man pages, the README and the manuals, the desktop entry and icon.
# Usage: check_deb.sh BUILD_DIR
set -eu
build=$1
if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "dpkg-deb is not installed: the package is not checked"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" | awk '{print $NF}' >"$out/files"
status=0
for f in ./usr/bin/QorTest ./usr/bin/qor-call ./usr/bin/qor-run ./usr/bin/qor-store-sim ./usr/bin/qor-import \
         ./usr/share/qortest/xml.blank.schema.txt ./usr/share/applications/qortest.desktop \
         ./usr/share/qortest/privacy/clinical.rules ./usr/share/qortest/schemas/qor-run-report.schema.json \
         ./usr/share/qortest/schemas/answers/findpatient.xsd ./usr/share/qortest/schemas/requests/login.xsd \
         ./usr/share/man/man1/QorTest.1.gz ./usr/share/man/man1/qor-call.1.gz \
         ./usr/share/man/man1/qor-run.1.gz ./usr/share/man/man1/qor-store-sim.1.gz \
         ./usr/share/man/man1/qor-import.1.gz ./usr/share/doc/qortest/README.md \
         ./usr/share/doc/qortest/docs/README.md ./usr/share/doc/qortest/docs/scenarios.md \
         ./usr/share/doc/qortest/docs/images/console.png \
         ./usr/share/icons/hicolor/scalable/apps/qortest.svg; do
  grep -qx "$f" "$out/files" || { echo "missing from the package: $f"; status=1; }
done
# Nothing of the tests or benchmarks goes in (the manual on benchmarks does).
if grep -v '^\./usr/share/doc/qortest/' "$out/files" | grep -q -E '_tests|bench'; then
  echo "unexpected files in the package:"; grep -v '^\./usr/share/doc/qortest/' "$out/files" | grep -E '_tests|bench'; status=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $depends in *libqt6widgets6*) ;; *) echo "the package does not depend on Qt Widgets"; status=1 ;; esac
exit $status
