#!/usr/bin/env bash
# Builds the Debian package of Fernhollow, fernhollow_<version>_<arch>.deb, into
# build/package/: the plug-ins, the standalone app and the renderer below /usr (lib/clap,
# lib/vst3, lib/lv2, bin), stripped, with the dependencies dpkg-shlibdeps works out; then
# checks it with lintian. Reuses the Release build in build/ when there is one.
#
#   scripts/package.sh
#   sudo apt install ./build/package/fernhollow_*.deb
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# What building needs, and the package checker; none of the test tools.
bash scripts/deps.sh lintian

# A build folder that is there keeps its options (tests and all); a new one is configured for
# what the package holds only.
if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
else
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHOLLOW_TESTS=OFF -DFERNHOLLOW_BENCHMARKS=OFF
fi
cmake --build build --parallel "$(nproc)" --target fernhollow_installable

rm -f build/package/fernhollow_*.deb
cpack -G DEB --config build/CPackConfig.cmake -B build/package
deb=$(ls build/package/fernhollow_*.deb)
lintian --fail-on error,warning "$deb"
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
