# nlohmann-json for the Windows cross-build. It is header-only, so the host's
# headers serve, but /usr/include itself must not reach the cross compiler:
# the target points at a folder that holds only the nlohmann headers.
set(mutual_json_headers /usr/include/nlohmann)
if(NOT EXISTS ${mutual_json_headers}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  return()
endif()
set(mutual_json_include ${CMAKE_BINARY_DIR}/nlohmann-include)
if(NOT EXISTS ${mutual_json_include}/nlohmann)
  file(MAKE_DIRECTORY ${mutual_json_include})
  file(CREATE_LINK ${mutual_json_headers} ${mutual_json_include}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${mutual_json_include})
endif()
set(nlohmann_json_FOUND TRUE)
