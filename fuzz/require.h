#pragma once

#include <cstdio>
#include <cstdlib>

// A broken promise found by a fuzz target: name it and abort, which libFuzzer
// records as a crash together with the input that caused it.
inline void require(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}
