#include "monitor/device/plugin_strings.h"

#include <elf.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>

namespace monitor {
namespace {

// A key longer than this is not a name anyone types.
constexpr std::size_t kLongestName = 64;

// The bytes of the section called `wanted`, for one ELF class. The plug-in
// is built for the host's own machine, so its byte order is the host's.
template <class Ehdr, class Shdr>
std::string section(const std::string& file, const char* wanted) {
    Ehdr header;
    if (file.size() < sizeof header) return {};
    std::memcpy(&header, file.data(), sizeof header);
    const auto table_end = [&](std::size_t count) {
        return static_cast<std::size_t>(header.e_shoff) + count * sizeof(Shdr);
    };
    if (header.e_shentsize != sizeof(Shdr) || header.e_shstrndx >= header.e_shnum ||
        table_end(header.e_shnum) > file.size())
        return {};
    const auto at = [&](std::size_t index) {
        Shdr s;
        std::memcpy(&s, file.data() + table_end(index), sizeof s);
        return s;
    };
    const Shdr names = at(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Shdr s = at(i);
        const std::size_t name_at = static_cast<std::size_t>(names.sh_offset) + s.sh_name;
        if (name_at >= file.size()) continue;
        if (std::strncmp(file.data() + name_at, wanted, file.size() - name_at) != 0) continue;
        if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > file.size()) return {};
        return file.substr(static_cast<std::size_t>(s.sh_offset),
                           static_cast<std::size_t>(s.sh_size));
    }
    return {};
}

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

std::vector<std::string> names_in_plugin(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string file(in ? static_cast<std::size_t>(in.tellg()) : 0U, '\0');
    in.seekg(0);
    if (!in.read(file.data(), static_cast<std::streamsize>(file.size()))) file.clear();
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return {};
    const std::string rodata = file[EI_CLASS] == ELFCLASS64
                                   ? section<Elf64_Ehdr, Elf64_Shdr>(file, ".rodata")
                                   : section<Elf32_Ehdr, Elf32_Shdr>(file, ".rodata");
    std::set<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < rodata.size(); ++i) {
        if (name_char(rodata[i])) continue;
        const std::size_t length = i - start;
        // The linker may keep "l1_n" only as the tail of "mains_l1_n": every
        // tail that starts with a letter counts.
        if (rodata[i] == '\0' && length <= kLongestName) {
            for (std::size_t from = start; from < i; ++from) {
                if (std::isalpha(static_cast<unsigned char>(rodata[from])) != 0)
                    names.insert(rodata.substr(from, i - from));
            }
        }
        start = i + 1;
    }
    return {names.begin(), names.end()};
}

}  // namespace monitor
