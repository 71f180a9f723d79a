# What the mingw-w64 toolchains share; the including file sets
# CMAKE_SYSTEM_PROCESSOR and MUTUAL_MINGW_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MUTUAL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MUTUAL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MUTUAL_MINGW_PREFIX}-windres)
set(CMAKE_AR ${MUTUAL_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MUTUAL_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MUTUAL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the linker take the static libgcc, libstdc++ and winpthread
# for executables and for the DLL alike; the Windows system libraries stay
# DLL imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

