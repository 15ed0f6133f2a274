#pragma once

#include <string_view>

// Whether the bytes are well-formed UTF-8 (no overlong form, surrogate or
// code point beyond U+10FFFF), as the C library's converter to UTF-32 reads
// it: a judge of the inspector's texts that shares none of its code.
bool valid_utf8(std::string_view bytes);
