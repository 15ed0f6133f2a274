// page-shot URL OUT.png [READY]: opens the page in headless chromium, waits
// (at most 30 s) until the JavaScript expression READY is true, and writes
// the whole page as a PNG. For screenshots of pages that fill in after
// loading, which chromium's own --screenshot takes too early.
#include <chrono>
#include <fstream>
#include <iostream>

#include "tests/e2e/headless_browser.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: page-shot URL OUT.png [READY]\n";
        return 2;
    }
    try {
        e2e::HeadlessBrowser browser(1280, 900);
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
