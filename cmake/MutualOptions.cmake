# Warnings, sanitizers and fuzzing coverage, applied by every target of this
# tree to itself (no folder changes the flags of another folder's targets).
function(mutual_apply_options target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${MUTUAL_WERROR}>:/WX>)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${MUTUAL_WERROR}>:-Werror>)
  if(MUTUAL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${MUTUAL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${MUTUAL_SANITIZE})
  endif()
  # A fuzzing build instruments the library's code for coverage too.
  if(MUTUAL_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# A libFuzzer program: its own main comes from -fsanitize=fuzzer.
function(mutual_apply_fuzzer target)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()
