/*
 * Drives a headless Chromium over its DevTools pipe, where each message is JSON ended by a NUL
 * byte. The constructor starts the browser, creates a page and attaches a session to it; the
 * public methods then go through call(), which sends a numbered request and has receive() read
 * until the reply with that number comes. No thread reads in the background: events reach note(),
 * which records page loads and page errors, only while some call is waiting. Bytes beyond the
 * wanted message stay in pending_ for the next receive().
 */
#include "tests/e2e/headless_browser.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// Chromium answers within a second or two, more on a loaded machine.
constexpr std::chrono::seconds kPatience{30};

// Above 3 and 4, where the browser expects its pipe, and closed in the
// browser unless moved there.
int moved_up(int fd) {
    // Takes the lowest free descriptor from 10 up. Were a pipe end itself 3 or 4, one of the dup2
    // actions at the spawn could overwrite it before it was used.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    // Saved because close() may change errno; the original is closed whether or not the copy was
    // made.
    const int error = errno;
    close(fd);
    if (moved < 0) throw std::runtime_error(std::string("pipe for chromium: ") + strerror(error));
    return moved;
}

// Gathers 6 bits a digit and emits a byte whenever 8 are there. For "TQ==", T is 19 and Q is 16,
// so bits is 19 * 64 + 16 = 1232 with count 12; shifted right by the 4 left over, that is 77, the
// letter M. Those last 4 bits are dropped.
std::string base64_decode(std::string_view text) {
    constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t v = digits.find(c);
        if (v == std::string_view::npos) continue;  // padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // bits is never cleared: older digits remain above the wanted byte, and the mask cuts
            // them off.
            out.push_back(static_cast<char>((bits >> count) & 0xFFU));
        }
    }
    return out;
}

// An exception the page threw: its message and stack where there is one.
std::string described(const Json::Value& details) {
    // A thrown value that is not an error object may carry no description; the text of the details
    // stands in then.
    return details["exception"].get("description", details["text"]).asString();
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(unsigned width, unsigned height) {
    if (access(kChromium, X_OK) != 0) {
        throw std::runtime_error(
            "chromium is not installed (no /usr/bin/chromium): the status page is checked in a "
            "real browser; install Debian's chromium package (scripts/install-deps.sh all)");
    }
    char folder[] = "/tmp/smd-browser-XXXXXX";
    // mkdtemp() writes the final name into folder itself, so each browser gets a profile of its
    // own.
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("cannot make a browser profile");
    profile_ = folder;

    int to[2];
    int from[2];
    if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("no pipe for chromium");
    // Each pipe has one end for each side: the browser reads from to[0] and writes to from[1],
    // while this process keeps the other two.
    const int browser_reads = moved_up(to[0]);
    to_browser_ = moved_up(to[1]);
    from_browser_ = moved_up(from[0]);
    const int browser_writes = moved_up(from[1]);

    const std::string log = profile_ + "/chromium.log";
    const std::vector<std::string> argv{
        kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--hide-scrollbars", "--force-device-scale-factor=1",
        "--user-data-dir=" + profile_ + "/profile", "--remote-debugging-pipe",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height), "about:blank"};
    std::vector<char*> args;
    // args only points into the strings of argv, so argv must stay alive and unchanged until the
    // spawn.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With --remote-debugging-pipe Chromium reads commands from 3 and writes answers to 4. dup2
    // leaves the copies open across the exec, while the originals from moved_up() close there.
    posix_spawn_file_actions_adddup2(&actions, browser_reads, 3);
    posix_spawn_file_actions_adddup2(&actions, browser_writes, 4);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Its own process group, so that its helpers go with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets the destructor
    // signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawn(&pid_, kChromium, &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The browser has its own copies now. If this process kept the writing end open, read() in
    // receive() would never report the end of a browser that died.
    close(browser_reads);
    close(browser_writes);
    // posix_spawn() returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start chromium: ") + strerror(rc));
    }
    // A browser that ends early must fail the test, not kill it.
    std::signal(SIGPIPE, SIG_IGN);

    Json::Value target;
    target["url"] = "about:blank";
    Json::Value attach;
    // Creating and attaching are sent browser-wide, as there is no session to name before the
    // second answer.
    attach["targetId"] = call("Target.createTarget", target, true)["targetId"];
    // Flat mode puts the page's messages on this same pipe, marked with a sessionId, which call()
    // sets and note() compares.
    attach["flatten"] = true;
    session_ = call("Target.attachToTarget", attach, true)["sessionId"].asString();
    // Chromium sends a domain's events only once it is enabled; note() depends on these three for
    // loads, exceptions and log errors.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
        call(domain, Json::objectValue);
    // The window alone keeps a smallest width of chromium's, wider than a phone.
    Json::Value metrics;
    metrics["width"] = width;
    metrics["height"] = height;
    // One image pixel for each CSS pixel, whatever the machine's own screen.
    metrics["deviceScaleFactor"] = 1;
    metrics["mobile"] = false;
    call("Emulation.setDeviceMetricsOverride", metrics);
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        try {
            Json::Value close;
            close["id"] = next_id_++;
            close["method"] = "Browser.close";
            // Only sent, without waiting for the reply; the end of the process is the answer that
            // counts.
            send(close);
        } catch (const std::exception&) {
            // Already gone: reaped below all the same.
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // waitpid() gives 0 while the browser still runs, so this leaves as soon as it is reaped,
        // or after 5 seconds.
        while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The minus sign addresses the whole group, so helpers that outlived the main process are
        // ended too.
        kill(-pid_, SIGKILL);  // whatever of it is left
        waitpid(pid_, &status, WNOHANG);
    }
    if (to_browser_ >= 0) close(to_browser_);
    if (from_browser_ >= 0) close(from_browser_);
    std::error_code ignored;
    // The error_code form is used so that a file that cannot be removed does not throw out of the
    // destructor.
    std::filesystem::remove_all(profile_, ignored);
}

void HeadlessBrowser::run_before_each_page(const std::string& source) {
    Json::Value params;
    params["source"] = source;
    // Takes effect for documents created from now on, so it has to be called before open() to
    // reach that page.
    call("Page.addScriptToEvaluateOnNewDocument", params);
}

void HeadlessBrowser::open(const std::string& url) {
    Json::Value params;
    params["url"] = url;
    // Cleared before the request, because the load event may arrive while call() is still waiting
    // for the reply. Clearing it afterwards could lose that event and leave the wait below to time
    // out.
    loaded_ = false;
    const Json::Value navigated = call("Page.navigate", params);
    // A failed navigation still comes as a normal reply, so call() does not throw for it.
    if (navigated.isMember("errorText")) {
        throw std::runtime_error("chromium cannot open " + url + ": " +
                                 navigated["errorText"].asString());
    }
    // receive() runs note() before it asks the condition, so the load event itself ends the wait.
    // If the page has already loaded there may be no further message to wake it.
    if (!loaded_) {
        receive([this](const Json::Value&) { return loaded_; }, Clock::now() + kPatience);
    }
}

Json::Value HeadlessBrowser::evaluate(const std::string& expression) {
    return run_script(expression, std::chrono::milliseconds(0));
}

// The polling happens inside the page, every 50 ms, in one script whose promise resolves to true
// or false. An expression that throws counts as not yet true, but one that does not parse breaks
// the whole script and throws here. An expression that yields a promise counts as true at once,
// since the promise is not awaited. With the deadline past, ms is 0 and the expression is still
// tried at least once.
bool HeadlessBrowser::wait_for(const std::string& expression, Clock::time_point deadline) {
    const auto ms = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - Clock::now()));
    std::ostringstream poll;
    poll << "new Promise((resolve) => { const end = Date.now() + " << ms.count()
         << "; (function check() { let ok = false; try { ok = Boolean(" << expression
         << "); } catch (e) { ok = false; } if (ok || Date.now() > end) resolve(ok); "
            "else setTimeout(check, 50); })(); })";
    // The page's waiting time is added to the patience for the reply: with 2 seconds to the
    // deadline, call() waits up to 32 for its answer.
    return run_script(poll.str(), ms).asBool();
}

Json::Value HeadlessBrowser::run_script(const std::string& expression,
                                        std::chrono::milliseconds extra) {
    Json::Value params;
    params["expression"] = expression;
    params["awaitPromise"] = true;
    // Asks for the value itself as JSON instead of a handle to an object in the page.
    params["returnByValue"] = true;
    const Json::Value answer = call("Runtime.evaluate", params, false, extra);
    if (answer.isMember("exceptionDetails")) {
        throw std::runtime_error("the page failed to evaluate " + expression + ": " +
                                 described(answer["exceptionDetails"]));
    }
    // A script that yields undefined has no value member, and the result is then a null
    // Json::Value.
    return answer["result"]["value"];
}

std::string HeadlessBrowser::screenshot() {
    // The size of the whole content, not of the window, so the clip below also takes in what would
    // need scrolling.
    const Json::Value size = call("Page.getLayoutMetrics", Json::objectValue)["cssContentSize"];
    Json::Value params;
    params["format"] = "png";
    params["captureBeyondViewport"] = true;
    params["clip"]["x"] = 0;
    params["clip"]["y"] = 0;
    params["clip"]["width"] = size["width"];
    params["clip"]["height"] = size["height"];
    params["clip"]["scale"] = 1;
    return base64_decode(call("Page.captureScreenshot", params)["data"].asString());
}

Json::Value HeadlessBrowser::call(const std::string& method, const Json::Value& params,
                                  bool browser_wide, std::chrono::milliseconds extra) {
    const unsigned id = next_id_++;
    Json::Value message;
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    if (!browser_wide) message["sessionId"] = session_;
    send(message);
    // Events and other replies read on the way pass through note() and are then dropped.
    const Json::Value reply = receive(
        [id](const Json::Value& m) { return m.isMember("id") && m["id"].asUInt() == id; },
        Clock::now() + kPatience + extra);
    if (reply.isMember("error")) {
        throw std::runtime_error("chromium refused " + method + ": " +
                                 reply["error"]["message"].asString());
    }
    return reply["result"];
}

void HeadlessBrowser::send(const Json::Value& message) {
    std::string text = compact(message);
    text.push_back('\0');
    // A pipe may take only part of a long message, so the rest is sent from where the last write
    // stopped.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = write(to_browser_, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("chromium went away: " + log_tail());
        sent += static_cast<std::size_t>(n);
    }
}

Json::Value HeadlessBrowser::receive(const Wanted& wanted, Clock::time_point deadline) {
    Json::CharReaderBuilder builder;
    for (;;) {
        // Buffered messages are looked at before the deadline, so an answer that has already been
        // read is found even when time is up. One read may bring several messages and part of
        // another; the part waits for its NUL byte.
        for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            Json::Value message;
            std::string errors;
            std::istringstream text(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            // Text that does not parse is skipped, and the wait goes on.
            if (!Json::parseFromStream(builder, text, &message, &errors)) continue;
            note(message);
            if (wanted(message)) return message;
        }
        // Worked out anew in each round, so a stream of unrelated events cannot stretch the wait
        // past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{from_browser_, POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) throw std::runtime_error("chromium did not answer in time: " + log_tail());
        char buffer[65536];
        const ssize_t n = read(from_browser_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean that the browser's writing end is closed, which is the end of the
        // browser and not a timeout.
        if (n <= 0) throw std::runtime_error("chromium ended: " + log_tail());
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void HeadlessBrowser::note(const Json::Value& message) {
    // Once a page is attached, events of other targets and browser-wide replies do not touch its
    // state.
    if (message["sessionId"].asString() != session_) return;
    const std::string method = message["method"].asString();
    const Json::Value& params = message["params"];
    if (method == "Page.loadEventFired") loaded_ = true;
    if (method == "Runtime.exceptionThrown") {
        page_errors_.push_back(described(params["exceptionDetails"]));
    }
    // Of the log entries only those at level error count as page errors; warnings and lower are
    // left out.
    if (method == "Log.entryAdded" && params["entry"]["level"] == "error") {
        page_errors_.push_back(params["entry"]["text"].asString() + " " +
                               params["entry"]["url"].asString());
    }
}

std::string HeadlessBrowser::log_tail() const {
    std::ifstream in(profile_ + "/chromium.log");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // At most the last 2000 bytes of the browser's output go into an exception's text: of 5000
    // bytes, those from 3000 on.
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace e2e
