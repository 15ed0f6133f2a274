/*
 * Drives outside programs for the upstream-link tests and turns what they leave behind into
 * values. Certificates come from running openssl to completion, one command at a time. The
 * subscriber is a mosquitto_sub process that keeps appending to a file, and each query parses that
 * file again from the start, so no received message is cached in memory. The database is read
 * through a read-only connection that lives for one call. Most failures surface as
 * std::runtime_error, while a wait that runs out of time returns false.
 */
#include "tests/e2e/mqtt_rig.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/e2e_rig.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// The paths are built from dir_, not from the parameter, which has been moved from; this relies on
// dir_ being declared before them.
TestCa::TestCa(std::string dir)
    : dir_(std::move(dir)), ca_file_(dir_ + "/ca.pem"), ca_key_(dir_ + "/ca.key") {
    // An existing directory is accepted, but its parent must exist, as mkdir makes a single level.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + dir_);
    // -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key_, "-out", ca_file_, "-days", "2", "-subj", "/CN=smd test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCa::Issued TestCa::issue(const std::string& name, const std::string& alt_names) const {
    const std::string base = dir_ + "/" + name;
    const Issued issued{base + ".pem", base + ".key"};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(base + ".ext") << "subjectAltName=" << alt_names << "\n"
                                 << "basicConstraints=CA:FALSE\n"
                                 << "extendedKeyUsage=serverAuth\n";
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", issued.key_file, "-out", base + ".csr", "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_file_, "-CAkey", ca_key_,
             "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", issued.cert_file});
    return issued;
}

void TestCa::openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir_ + "/openssl.log";
    test_support::ChildProcess run(argv, log, log);
    // An empty status means no exit within 20 seconds and counts as a failure, like a non-zero
    // exit code.
    const std::optional<int> status = run.wait(std::chrono::seconds(20));
    if (!status || *status != 0)
        throw std::runtime_error("openssl " + args.front() +
                                 " failed: " + test_support::slurp(log));
}

// The queries do not share a transaction, so a host still writing can change the tables between
// two of them.
UpstreamTables upstream_tables(const std::string& database, unsigned data_id) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + database);
    }
    // Runs a query for a single integer with data_id as ?1. No row gives 0, as for a data id that
    // has no sequence yet. The error text is copied before the close because it belongs to the
    // connection.
    const auto one = [&](const char* sql) -> std::int64_t {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            const std::string error = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error("cannot query " + database + ": " + error);
        }
        sqlite3_bind_int64(stmt, 1, data_id);
        const std::int64_t value =
            sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
        sqlite3_finalize(stmt);
        return value;
    };
    UpstreamTables t;
    t.outbox_records = static_cast<std::size_t>(
        one("SELECT count(*) FROM outbox WHERE data_id = ?1 AND kind = 0;"));
    t.outbox_signals = static_cast<std::size_t>(
        one("SELECT count(*) FROM outbox WHERE data_id = ?1 AND kind = 1;"));
    // This mark covers the whole outbox, not one data id; ?1 = ?1 is true for every bound id and
    // merely uses the parameter.
    t.ever_queued = static_cast<std::uint64_t>(
        one("SELECT seq FROM sqlite_sequence WHERE name = 'outbox' AND ?1 = ?1;"));
    t.last_record_seq = static_cast<std::uint32_t>(
        one("SELECT last FROM upstream_sequence WHERE data_id = ?1 AND kind = 0;"));
    t.dropped = static_cast<std::uint64_t>(
        one("SELECT value FROM upstream_counter WHERE name = 'dropped' AND ?1 = ?1;"));
    sqlite3_close(db);
    return t;
}

// The header takes 8 bytes, with its numbers in little-endian order: 2A 01 00 00 gives seq 42 +
// 256 = 298. Bit 0 of byte 6 is the replay flag, and a payload of exactly 8 bytes gives an empty
// record.
RecordMessage parse_record(const Message& m) {
    if (m.payload.size() < 8) throw std::runtime_error("a record message without its header");
    const auto& p = m.payload;
    RecordMessage r;
    r.seq = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    r.type = static_cast<unsigned>(p[4]) | static_cast<unsigned>(p[5]) << 8;
    r.replayed = (p[6] & 1U) != 0;
    r.record.assign(p.begin() + 8, p.end());
    return r;
}

Subscriber::Subscriber(const test_support::Broker& broker, const std::string& filter,
                       const std::string& out, const std::string& id)
    : out_(out) {
    // The format prints topic, retained flag and payload in hex, so a payload containing spaces or
    // newlines still fits on one line.
    process_ = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                 std::to_string(broker.port()), "-q", "1", "-c", "-i", id, "-t",
                                 filter, "-F", "%t %r %x"},
        out_, out_ + ".err");
    if (!broker.wait_for_log("as " + id, Clock::now() + std::chrono::seconds(10)))
        throw std::runtime_error("the subscriber did not connect");
}

std::vector<Message> Subscriber::messages() const {
    std::vector<Message> out;
    std::string text = test_support::slurp(out_);
    // With "a 0 41\nb 0 4" the first line stays and the rest is left for a later call; without any
    // newline nothing is kept.
    text.erase(
        text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // a line half written
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Message m;
        std::string retained;
        std::string hex;
        fields >> m.topic >> retained >> hex;
        m.retained = retained == "1";
        m.payload = from_hex(hex);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Message> Subscriber::on(const std::string& topic) const {
    std::vector<Message> out;
    for (Message& m : messages()) {
        if (m.topic == topic) out.push_back(std::move(m));
    }
    return out;
}

// Counts all messages on the topic since the output began, not just new ones: after three, wait
// for a fourth with count 4. The count is checked before the deadline, so messages already there
// succeed even when it has passed.
bool Subscriber::wait_for(const std::string& topic, std::size_t count,
                          Clock::time_point deadline) const {
    while (on(topic).size() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace e2e
