#pragma once

// A fixture's folder for a store's file, and the host's clock in the test's
// hands while it lives: the base of the store's test fixtures.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "monitor/base/host_clock.h"

namespace monitor_test {

class StoreFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        monitor::HostClock::use_manual_time();
        std::string name = (std::filesystem::temp_directory_path() / "store_XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
        dir_ = name;
        path_ = (dir_ / "host.db").string();
    }
    void TearDown() override {
        monitor::HostClock::use_real_time();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    std::string path_;  // host.db in the folder
};

}  // namespace monitor_test
