// page-shot [--size WxH] URL OUT.png [READY]: opens the page in headless
// chromium (1280x900 unless --size, e.g. 390x844 for a phone), waits (at
// most 30 s) until the JavaScript expression READY is true, and writes the
// whole page as a PNG. For screenshots of pages that fill in after loading,
// which chromium's own --screenshot takes too early.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/e2e/headless_browser.h"

int main(int argc, char** argv) {
    unsigned width = 1280;
    unsigned height = 900;
    if (argc > 2 && std::string(argv[1]) == "--size") {
        if (std::sscanf(argv[2], "%ux%u", &width, &height) != 2) argc = 0;
        argc -= 2;
        argv += 2;
    }
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: page-shot [--size WxH] URL OUT.png [READY]\n";
        return 2;
    }
    try {
        e2e::HeadlessBrowser browser(width, height);
        browser.open(argv[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (argc == 4 && !browser.wait_for(argv[3], deadline)) {
            std::cerr << "page-shot: the page never showed " << argv[3] << "\n";
            return 1;
        }
        std::ofstream out(argv[2], std::ios::binary);
        out << browser.screenshot();
        if (!out.flush()) {
            std::cerr << "page-shot: cannot write " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "page-shot: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
