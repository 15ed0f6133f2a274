/*
 * Checks the host's metrics with Prometheus's own programs: promtool judges one exposition, while
 * a server scrapes the host and is then queried for what it stored. The server's constructor
 * returns only after the readiness path has answered 200, so samples() can query port_ straight
 * away. Configuration, logs and output all go through the rig's files, and the log's tail ends up
 * in the exception when no attempt succeeds.
 */
#include "tests/e2e/prometheus_rig.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/e2e/status_rig.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Percent-encodes byte by byte, so "up[1m]" becomes "up%5B1m%5D". The casts to unsigned char
// matter for bytes above 127: a negative char is undefined for isalnum and would print as more
// than two hex digits.
std::string query_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += hex;
        }
    }
    return out;
}

std::string tail(const std::string& path) {
    const std::string text = test_support::slurp(path);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

bool ready(unsigned short port) {
    try {
        return http_get(port, "/-/ready").status == 200;
    } catch (const std::exception&) {
        return false;  // not listening yet
    }
}

}  // namespace

std::string prometheus_missing() {
    std::string missing;
    for (const char* program : {kPrometheus, kPromtool}) {
        // Both programs are tested before anything is returned, so one message names each one that
        // is absent.
        if (::access(program, X_OK) != 0)
            missing += std::string(missing.empty() ? "" : ", ") + program;
    }
    if (missing.empty()) return {};
    return "no " + missing +
           ": the metrics are checked by a real Prometheus; install Debian's package prometheus "
           "(scripts/install-deps.sh all)";
}

PromtoolVerdict promtool_check_metrics(const Rig& rig, const std::string& exposition) {
    const std::string in = rig.write_file("scraped.txt", exposition);
    const std::string out = rig.file("promtool.out");
    // promtool reads the exposition from its standard input.
    test_support::ChildProcess promtool(
        {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < '" + in + "'"}, out, out);
    const std::optional<int> code = promtool.wait(30s);
    // The braces evaluate left to right, so the output is read only after promtool has exited or
    // been stopped. With no exit within 30 s, the negated result of stop() takes the exit code's
    // place.
    return {code ? *code : -promtool.stop(), test_support::slurp(out)};
}

PrometheusServer::PrometheusServer(const Rig& rig, unsigned short target_port,
                                   const std::string& token_file) {
    // Prometheus rejects a scrape timeout longer than the scrape interval, so the two are set to 1
    // s together.
    std::string yaml = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n";
    yaml += "scrape_configs:\n  - job_name: smd-host\n";
    yaml += "    authorization:\n      credentials_file: " + token_file + "\n";
    yaml +=
        "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(target_port) + "']\n";
    const std::string config = rig.write_file("prometheus.yml", yaml);
    const std::string log = rig.file("prometheus.log");
    // A free port may be taken before the server binds it: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = test_support::free_tcp_port();
        server_ = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{kPrometheus, "--config.file=" + config,
                                     "--storage.tsdb.path=" + rig.file("tsdb"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            log, log);
        // wait(0ms) only looks whether the process has exited. A server that dies early, as on a
        // taken port, ends this loop at once instead of using up the 30 s.
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline && !server_->wait(0ms);) {
            if (ready(port_)) return;
            std::this_thread::sleep_for(100ms);
        }
        // Dropped before the next attempt: plain reassignment would start the new process while
        // the old object still existed, with both on the same tsdb folder and log.
        server_.reset();
    }
    throw std::runtime_error("prometheus did not become ready: " + tail(log));
}

std::vector<PrometheusServer::Sample> PrometheusServer::samples(
    const std::string& range_selector) const {
    // An instant query with a range selector answers with a matrix: each series carries "values",
    // a list of pairs such as [1700000000.5, "3"], where the value is a string.
    const HttpReply reply = http_get(port_, "/api/v1/query?query=" + query_escaped(range_selector));
    const Json::Value answer = reply.json();
    if (reply.status != 200 || answer["status"] != "success")
        throw std::runtime_error("prometheus refused " + range_selector + ": " + reply.body);
    const Json::Value& result = answer["data"]["result"];
    if (result.size() > 1) throw std::runtime_error("more than one series for " + range_selector);
    std::vector<Sample> samples;
    // With no series, an empty array stands in and the loop adds nothing.
    for (const Json::Value& v :
         result.empty() ? Json::Value(Json::arrayValue) : result[0]["values"])
        samples.push_back({v[0].asDouble(), v[1].asString()});
    return samples;
}

}  // namespace e2e
