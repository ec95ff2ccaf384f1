# The Debian package: `cpack -G DEB --config <build>/CPackConfig.cmake` (scripts/package.sh)
# makes fernhollow_<version>_<arch>.deb from the install rules, with the system layout below
# /usr. Runtime dependencies are worked out by dpkg-shlibdeps from the binaries themselves;
# every binary is stripped of its symbols and keeps its build id.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fernhollow)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR quillmoss)
set(CPACK_PACKAGE_CONTACT "quillmoss <${FERNHOLLOW_SUPPORT_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "spectral gate that splits transients from the rest")
# The rest of the description; CPack indents it and marks the empty line as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION "Fernhollow looks at a sound in overlapping slices and, frequency by
frequency, lets what rises above a threshold through as the transients and
lets everything else fall back with a release time. Two gains set how much
of each is kept: pull the attack out of a drum loop, keep only the hits, or
keep the ring, the room and the tails.

This package holds the CLAP, VST3 and LV2 plug-ins, the standalone app
(JACK or ALSA) and fernhollow-render, which splits audio files and whole
sample libraries from the command line.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FERNHOLLOW_VENDOR_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X11 libraries with dlopen when a window is first made, so dpkg-shlibdeps
# cannot see them; the editor needs every one. The standalone app opens JACK the same way,
# and falls back on ALSA without it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxrender1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0, fonts-dejavu-core")
# Files are owned by root in the package, whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
