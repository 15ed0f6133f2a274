#pragma once

// Debian's chromium without a screen, driven over the DevTools protocol on a
// pipe (--remote-debugging-pipe: JSON messages, each ended by a NUL byte, on
// the browser's descriptors 3 and 4). The page runs as in any browser,
// server-sent events included; --dump-dom and --screenshot cannot wait for
// those, since an open event stream keeps the page's network busy for ever.

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

class HeadlessBrowser {
public:
    using Clock = std::chrono::steady_clock;

    // A fresh profile in a temporary folder and a viewport of exactly the size. Throws
    // std::runtime_error when chromium is not installed, naming the package.
    HeadlessBrowser(unsigned width, unsigned height);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // A script run in every page this browser opens from now on, before the
    // page's own (e.g. a clock of the test's in place of the page's).
    void run_before_each_page(const std::string& source);
    // Opens the address in a new tab and waits for its load event.
    void open(const std::string& url);
    // The value of a JavaScript expression in the page, a promise awaited.
    Json::Value evaluate(const std::string& expression);
    // Whether the expression became true before the deadline; the page
    // checks it every 50 ms itself.
    bool wait_for(const std::string& expression, Clock::time_point deadline);
    // The whole page, not only the window, as PNG bytes.
    std::string screenshot();
    // What the page reported as errors so far: uncaught exceptions, and
    // console errors such as a refused request or a blocked inline style.
    const std::vector<std::string>& page_errors() const { return page_errors_; }

private:
    using Wanted = std::function<bool(const Json::Value&)>;

    // One command, to the tab unless `browser_wide`; its result. `extra`:
    // how much longer than usual the answer may take.
    Json::Value call(const std::string& method, const Json::Value& params,
                     bool browser_wide = false,
                     std::chrono::milliseconds extra = std::chrono::milliseconds(0));
    void send(const Json::Value& message);
    // The first message `wanted` takes (after the tab's load and errors are
    // noted); the others are dropped.
    Json::Value receive(const Wanted& wanted, Clock::time_point deadline);
    void note(const Json::Value& message);
    // A script's value; `extra` as for call().
    Json::Value run_script(const std::string& expression, std::chrono::milliseconds extra);
    std::string log_tail() const;

    std::string profile_;
    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string session_;
    unsigned next_id_ = 1;
    std::string pending_;  // bytes of messages not yet whole
    bool loaded_ = false;  // the tab's load event came
    std::vector<std::string> page_errors_;
};

}  // namespace e2e
