# Release artefacts without their debug information: with MUTUAL_SPLIT_DEBUG
# on, each binary named to mutual_split_debug() is stripped after linking and
# its debug information kept beside it as <file>.debug, which the stripped
# file names in a .gnu_debuglink section (gdb and the Windows debuggers that
# read DWARF find it there). The .debug files install with the component
# "debug", so a package can ship them apart.
option(MUTUAL_SPLIT_DEBUG "Strip the library and the tool, their debug information in .debug files beside them" OFF)

if(MUTUAL_SPLIT_DEBUG)
  if(MUTUAL_MINGW_PREFIX)
    find_program(MUTUAL_OBJCOPY NAMES ${MUTUAL_MINGW_PREFIX}-objcopy REQUIRED)
    find_program(MUTUAL_STRIP NAMES ${MUTUAL_MINGW_PREFIX}-strip REQUIRED)
  else()
    find_program(MUTUAL_OBJCOPY NAMES objcopy REQUIRED)
    find_program(MUTUAL_STRIP NAMES strip REQUIRED)
  endif()
endif()

# mutual_split_debug(TARGET DESTINATION): DESTINATION is where the .debug file installs.
function(mutual_split_debug target destination)
  if(NOT MUTUAL_SPLIT_DEBUG)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${MUTUAL_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${MUTUAL_STRIP} --strip-debug --strip-unneeded $<TARGET_FILE:${target}>
    COMMAND ${MUTUAL_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
  install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${destination} COMPONENT debug)
endfunction()
