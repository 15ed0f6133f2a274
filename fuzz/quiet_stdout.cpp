// Every target starts here. The device's diagnostic lines ("rvSize is", the
// settings lines, the master's error line) are still formatted in full, then
// dropped: written and flushed, they would cost more than the code under test.
#include <iostream>
#include <streambuf>

namespace {
class DiscardBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Never destroyed: std::cout is flushed at exit, after function statics go.
    static auto* discard = new DiscardBuffer;
    std::cout.rdbuf(discard);
    return 0;
}
