#pragma once

// What a test does when the real part it needs cannot be had (a tmpfs it may
// not mount, a broker client that is not built in, a browser): outside CI it
// is skipped, saying why; in CI (CI=true in the environment) it fails with
// the same reason, since there every part must be there and a skip would
// pass a check that checked nothing.
//
// Like GTEST_SKIP and FAIL it returns only from itself: in SetUp gtest then
// runs no test body; in a test body, return right after it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace test_support {

// CI=true (or any other value but "", "0" and "false").
inline bool in_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string value = ci;
    return !value.empty() && value != "0" && value != "false";
}

// The failure names the caller's line (GCC's and Clang's __builtin_FILE and
// __builtin_LINE as default arguments; C++17 has no source_location).
inline void skip_or_fail(const std::string& reason, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
    if (in_ci()) {
        GTEST_FAIL_AT(file, line) << reason
                                  << " (CI=true: in CI this part must be there, so the test fails)";
        return;  // GTEST_FAIL_AT, unlike FAIL, does not return
    }
    GTEST_SKIP() << reason << " (skipped outside CI; with CI=true this fails)";
}

}  // namespace test_support
