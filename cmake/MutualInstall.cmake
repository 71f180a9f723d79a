# Install rules: the libraries, the public headers, a CMake package
# (find_package(mutual)) and a pkg-config file.
include(CMakePackageConfigHelpers)

# Components, one per Debian package (cmake/MutualPackages.cmake): runtime
# (the shared library), development (headers, static library, CMake and
# pkg-config files) and tools (the tool and the Wireshark dissector).
install(TARGETS mutual mutual_static EXPORT mutualTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY include/mutual DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT mutualTargets NAMESPACE mutual:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mutual
  COMPONENT development)

configure_package_config_file(cmake/mutualConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mutualConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mutual)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mutualConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mutualConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/mutualConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mutual COMPONENT development)

# The prefix is found from the .pc file's own place, so an install with
# --prefix elsewhere still names the right folders.
file(RELATIVE_PATH MUTUAL_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" MUTUAL_PC_TO_PREFIX "${MUTUAL_PC_TO_PREFIX}")
# A consumer built with pkg-config finds the library at run time in any
# prefix: Libs carry its folder as a run path (where the platform has them).
if(WIN32 OR APPLE)
  set(MUTUAL_PC_RPATH "")
else()
  set(MUTUAL_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()
configure_file(cmake/mutual.pc.in ${CMAKE_CURRENT_BINARY_DIR}/mutual.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mutual.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
install(FILES share/wireshark/mutual.lua share/wireshark/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/mutual/wireshark
  COMPONENT tools)

if(NOT WIN32)
  include(cmake/MutualPackages.cmake)
endif()
