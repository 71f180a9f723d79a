# Cross-build for 32-bit Windows with Debian's mingw-w64 i686 compiler (posix
# thread model, so std::thread and std::mutex are available):
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
# The runtime libraries (libgcc, libstdc++, winpthread) are linked in
# statically, so mutual.dll and the programs need only the system's DLLs.
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MUTUAL_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Test programs run under Wine when it is there (ctest and test discovery).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MUTUAL_WINE wine)
  if(MUTUAL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MUTUAL_WINE})
  endif()
endif()

# Header-only CLI11 and nlohmann-json (the tool) from the host's packages.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "CLI11 for the cross-build")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "nlohmann-json for the cross-build")
