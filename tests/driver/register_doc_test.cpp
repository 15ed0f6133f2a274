// The register map document for people must say what the driver does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/varnok/register_map.h"

namespace {

std::string row_of(const RegisterField& f) {
    static const char* const kRuleNames[] = {"AsIs", "Div10", "Div10Int", "Div100Float",
                                             "Pair", "PairDiv10", "Signed", "LowByte"};
    std::ostringstream row;
    row << "| " << int{f.step} << " | " << f.reg << " | " << f.offset << " | `" << f.name
        << "` | " << kRuleNames[static_cast<int>(f.rule)] << " | "
        << (f.key.empty() ? std::string("–") : "`" + std::string(f.key) + "`") << " |";
    return row.str();
}

TEST(RegisterDocument, ListsEveryRowOfTheTableInOrder) {
    std::ifstream doc(REGISTERS_MD);
    ASSERT_TRUE(doc) << REGISTERS_MD;
    std::vector<std::string> rows;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("| ", 0) == 0 && line.find("| step") != 0) rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), std::size(kRegisterMap));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], row_of(kRegisterMap[i]));
}

}  // namespace
