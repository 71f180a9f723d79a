# CLI11 for the Windows cross-build. CLI11 is header-only, so the host's
# headers serve, but /usr/include itself must not reach the cross compiler:
# the target points at a folder that holds only the CLI headers.
set(mutual_cli11_headers /usr/include/CLI)
if(NOT EXISTS ${mutual_cli11_headers}/CLI.hpp)
  set(CLI11_FOUND FALSE)
  return()
endif()
set(mutual_cli11_include ${CMAKE_BINARY_DIR}/cli11-include)
if(NOT EXISTS ${mutual_cli11_include}/CLI)
  file(MAKE_DIRECTORY ${mutual_cli11_include})
  file(CREATE_LINK ${mutual_cli11_headers} ${mutual_cli11_include}/CLI SYMBOLIC)
endif()
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${mutual_cli11_include})
endif()
set(CLI11_FOUND TRUE)
