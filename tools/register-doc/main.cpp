// varnok-register-doc: writes REGISTERS.md, the driver's tables for people,
// on standard output.
#include <cstdio>

#include "drivers/varnok/register_doc.h"

int main() {
    const std::string document = register_document();
    return std::fwrite(document.data(), 1, document.size(), stdout) == document.size() ? 0 : 1;
}
