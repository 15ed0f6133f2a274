#include "fuzz/valid_utf8.h"

#include <iconv.h>

#include <vector>

#include "fuzz/require.h"

bool valid_utf8(std::string_view bytes) {
    // UTF-32 as the target: the UTF-8 reader alone lets code points past
    // U+10FFFF through, the UTF-32 writer does not.
    static const iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
    require(converter != reinterpret_cast<iconv_t>(-1), "the C library converts UTF-8");
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> in(bytes.begin(), bytes.end());
    std::vector<char> out(4 * bytes.size() + 4);
    char* from = in.data();
    std::size_t from_left = in.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    return iconv(converter, &from, &from_left, &to, &to_left) != static_cast<std::size_t>(-1) &&
           from_left == 0;
}
