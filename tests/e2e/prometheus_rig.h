#pragma once

// A real Prometheus server for the metrics' tests: Debian's `prometheus`,
// started on a free loopback port with a configuration of the test's that
// scrapes the host every second, and its query API.

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_rig.h"
#include "tests/support/child_process.h"

namespace e2e {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// What is missing of the Debian package `prometheus`, as the failure's text;
// empty when both programs are there.
std::string prometheus_missing();

// `promtool check metrics` on the text: its exit code and what it said.
struct PromtoolVerdict {
    int exit_code = -1;
    std::string said;
};
PromtoolVerdict promtool_check_metrics(const Rig& rig, const std::string& exposition);

// A Prometheus server scraping 127.0.0.1:target_port/metrics every second
// with the bearer token in token_file, its files in the rig's folder. Throws
// std::runtime_error, with its log's tail, when it does not become ready
// within 30 s on three ports in turn.
class PrometheusServer {
public:
    PrometheusServer(const Rig& rig, unsigned short target_port, const std::string& token_file);

    // A stored sample: the time of its scrape (Unix seconds) and its value.
    struct Sample {
        double time = 0;
        std::string value;
    };
    // The samples of the one series a range selector ("name{...}[1m]")
    // answers now, oldest first; empty while there is none. Throws when the
    // query fails or answers more than one series.
    std::vector<Sample> samples(const std::string& range_selector) const;

private:
    unsigned short port_ = 0;
    std::unique_ptr<test_support::ChildProcess> server_;
};

}  // namespace e2e
