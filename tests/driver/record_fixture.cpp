// Writes the record of the fixed round to standard output. The mipsel test
// stage runs it natively and under qemu-mipsel and compares the bytes.
#include <iostream>

#include "tests/driver/fixed_round.h"

int main() {
    // The round's diagnostic lines go to standard error, so that standard
    // output carries the record alone.
    std::streambuf* const out = std::cout.rdbuf(std::cerr.rdbuf());
    const std::vector<unsigned char> record = record_after_fixed_round();
    std::cout.rdbuf(out);
    std::cout.write(reinterpret_cast<const char*>(record.data()),
                    static_cast<std::streamsize>(record.size()));
    std::cout.flush();
    return std::cout ? 0 : 1;
}
