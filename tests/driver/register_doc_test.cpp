// The committed document for people must be what the driver's tables give.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "drivers/varnok/register_doc.h"

namespace {

TEST(RegisterDocument, IsWhatTheTablesGive) {
    std::ifstream doc(REGISTERS_MD, std::ios::binary);
    ASSERT_TRUE(doc) << REGISTERS_MD;
    const std::string committed((std::istreambuf_iterator<char>(doc)),
                                std::istreambuf_iterator<char>());
    EXPECT_EQ(committed, register_document())
        << "run varnok-register-doc > drivers/varnok/REGISTERS.md";
}

// The keys a technician looks up: the battery value and the signal that
// checks it, which have different names.
TEST(RegisterDocument, NamesTheBatterySignalBesideItsValue) {
    const std::string doc = register_document();
    EXPECT_NE(doc.find("| `battery_voltage` | Div10 | `ZET40_battery` |"), std::string::npos);
    EXPECT_NE(doc.find("| `ZET40_battery` | analogue"), std::string::npos);
}

}  // namespace
