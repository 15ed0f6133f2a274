# Warnings are errors everywhere. The packed record makes the packed-member
# and alignment warnings the important ones on the strict-alignment target
# (clang, used for fuzzing, has the strict check as plain -Wcast-align).
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Waddress-of-packed-member $<IF:$<CXX_COMPILER_ID:GNU>,-Wcast-align=strict,-Wcast-align>
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)

if(VARNOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fsanitize=alignment
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
