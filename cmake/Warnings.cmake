# The warnings every build shows. They are errors where the presets say so
# (CMAKE_COMPILE_WARNING_AS_ERROR in every preset but "demo"): CI and the
# tests stop on any warning, while a first run on another compiler still
# builds. The packed record makes the packed-member and alignment warnings
# the important ones on the strict-alignment target (clang, used for fuzzing,
# has the strict check as plain -Wcast-align).
add_compile_options(
  -Wall -Wextra -Wpedantic
  -Waddress-of-packed-member $<IF:$<CXX_COMPILER_ID:GNU>,-Wcast-align=strict,-Wcast-align>
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)

if(VARNOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fsanitize=alignment
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
