#pragma once

#include <string_view>

namespace monitor {

// A file of the status page, embedded into the program at build time
// (cmake/embed_files.cmake over monitor/status_page/assets/).
struct Asset {
    std::string_view path;          // relative to the folder: "index.html", "app.js"
    std::string_view content_type;  // by the file's extension
    std::string_view bytes;
};

// The embedded file at that path, or null.
const Asset* find_asset(std::string_view path);

}  // namespace monitor
