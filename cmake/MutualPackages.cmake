# Debian packages through CPack (cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr): libmutual, libmutual-dev and mutual-tools,
# their library dependencies found by dpkg-shlibdeps. scripts/check-packages.sh
# builds them, unpacks them into an empty root and builds the Quick start
# against what they installed.
set(CPACK_PACKAGE_NAME mutual)
set(CPACK_PACKAGE_VENDOR "mutual")
set(CPACK_PACKAGE_CONTACT "mutual maintainers <mutual@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmutual)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Communication library for terminal devices over UDP and serial lines\n The shared library libmutual.so.${PROJECT_VERSION_MAJOR}: exchanges with door controllers and alarm panels in Kiv and custom frames, with acknowledgements, resends and a daily log.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmutual-dev)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Development files of the mutual library\n Headers, the static library, the CMake package (find_package(mutual)) and the pkg-config file.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME mutual-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Command-line tool and Wireshark dissector of the mutual library\n mutual send, listen, sim, demo, log and bridge; captures (--pcap) and Prometheus metrics (--metrics); the Lua dissector of Kiv and custom frames under /usr/share/mutual/wireshark.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "wireshark | tshark")

# One version for every package: each depends on the others at exactly it.
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
include(CPack)
