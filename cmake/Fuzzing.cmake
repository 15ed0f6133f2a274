# The libFuzzer build: every library is instrumented for coverage and checked
# by AddressSanitizer and UndefinedBehaviorSanitizer (alignment included), so
# a fault deep in the driver or the host stops the fuzzer. Only fuzz/ links
# the fuzzer's own main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VARNOK_FUZZ needs clang++ (libFuzzer)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fsanitize=alignment
                    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
