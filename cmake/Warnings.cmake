# Warnings are errors everywhere. The packed record makes the packed-member
# and alignment warnings the important ones on the strict-alignment target.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Waddress-of-packed-member -Wcast-align=strict
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)

if(VARNOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fsanitize=alignment
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
