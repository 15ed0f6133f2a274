#include "monitor/store/round_store.h"

#include "monitor/base/time_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

namespace monitor {
namespace {

// Rounds per transaction: few commits for a long queue, and short turns so
// the lines keep being served while a backlog drains.
constexpr std::size_t kRoundsPerTransaction = 256;

// The name a damaged file is set aside under: its own with the time,
// "site.db.corrupt-20261215T210501Z", and a number after it where that is
// taken already.
std::string aside_name(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + ".corrupt-" + stamp;
    std::string name = base;
    struct stat st {};
    for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n);
    return name;
}

}  // namespace

RoundStore::RoundStore(boost::asio::io_context& io, const std::string& path, StoreOptions options,
                       Report report)
    : path_(path),
      options_(options),
      report_(std::move(report)),
      timer_(io),
      backoff_(options.retry_min, options.retry_max) {
    options_.queue_limit = std::max<std::size_t>(options_.queue_limit, 1);
    file_ = open_file();
    if (set_up_file()) return;
    // Held by another host: the watching is that one's, and this one must not
    // start. A damaged database that could not be set aside only fails.
    const bool damaged_database = file_->damaged() && file_->looks_like_sqlite();
    if (file_->locked_out() || (!file_->fault_may_pass() && !damaged_database))
        throw file_->failure("cannot be opened");
    start_failing();
}

RoundStore::~RoundStore() {
    outbox_listener_ = nullptr;  // the link may be gone already
    if (!failing_) flush();
    if (!failing_ || queue_.empty()) return;
    while (!queue_.empty() && write_batch()) {
    }
    if (queue_.empty()) {
        recovered();
    } else {
        const std::string before =
            dropped_in_outage_ > 0 ? "; " + std::to_string(dropped_in_outage_) + " dropped before"
                                   : "";
        say(std::to_string(queue_.size()) + " rounds could not be written before stopping (" +
            error() + ") and are lost" + before);
    }
}

void RoundStore::say(const std::string& what) const {
    if (report_) report_("database " + path_ + ": " + what);
}

std::string RoundStore::error() const {
    return open_error_.empty() ? file_->error() : open_error_;
}

// Throws DatabaseError when the file cannot be opened at all.
std::unique_ptr<HostDatabase> RoundStore::open_file() const {
    auto file = std::make_unique<HostDatabase>(path_, report_);
    file->keep_days(options_.retention_days);
    file->keep_bytes(options_.max_bytes);
    file->use_outbox(options_.outbox_limit);
    return file;
}

// Makes the open file ready; one found damaged is set aside and a new one
// made ready in its place. False, with the reason, when it is not ready.
bool RoundStore::set_up_file() {
    if (file_->set_up()) return true;
    if (!file_->damaged() || !set_aside()) return false;
    return file_->set_up();
}

// Before each write: the file at the path is still the one open. One gone
// (deleted, renamed, another put in its place) is said once, and a new
// connection opened to what is there now: a new file where nothing is.
// False while none can be opened.
bool RoundStore::file_in_place() {
    if (!lost_ && file_->moved()) {
        lost_ = true;
        struct stat st {};
        const bool replaced = ::stat(path_.c_str(), &st) == 0;
        say(std::string(replaced ? "another file was put in place of the open one"
                                 : "the open file was deleted") +
            " while the host ran; going on in " + (replaced ? "that one" : "a new file there") +
            ", the " + std::to_string(queue_.size()) + " rounds waiting go into it");
    }
    return !lost_ || replace_file();
}

// A damaged file is renamed, with its journal files, while still open and
// held (no other host can take it meanwhile), then closed. A file that never
// was a database of this store, and does not even begin as SQLite's do, is
// not renamed: it is refused, as at any start.
bool RoundStore::set_aside() {
    const std::string why = file_->error();
    if (!file_->ready() && !file_->looks_like_sqlite()) return false;
    const std::string aside = aside_name(path_);
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        const std::string refused = std::strerror(errno);
        if (!aside_refused_said_)
            say("damaged (" + why + "); cannot be set aside as " + aside + " (" + refused +
                "); keeping rounds in memory (up to " + std::to_string(options_.queue_limit) + ")");
        aside_refused_said_ = true;
        return false;
    }
    aside_refused_said_ = false;
    for (const char* journal : {"-wal", "-journal", "-shm"})
        ::rename((path_ + journal).c_str(), (aside + journal).c_str());  // where there is one
    say("damaged (" + why + "); set aside as " + aside + ", a new file is started at " + path_);
    lost_ = true;
    return replace_file();
}

// A new connection to what is at the path now, in place of the open one,
// which is closed as soon as the new one is opened: before the new one
// writes, since SQLite deletes a WAL by its name when it closes. The outbox
// goes on from the old one's counters; the acknowledgements waiting were
// for the old one's messages.
bool RoundStore::replace_file() {
    std::unique_ptr<HostDatabase> fresh;
    try {
        fresh = open_file();
    } catch (const DatabaseError& e) {
        // Said after "database PATH: ", as every line is.
        const std::string prefix = "database " + path_ + ": ";
        open_error_ = e.what();
        if (open_error_.rfind(prefix, 0) == 0) open_error_.erase(0, prefix.size());
        return false;
    }
    OutboxCounters counters = file_->outbox_counters();
    counters.size -= std::min(counters.size, acknowledged_.size());  // delivered, not lost
    fresh->continue_outbox(counters);
    acknowledged_.clear();
    const std::string wal = path_ + "-wal";
    const bool left_behind = file_->wal_is(wal);
    file_ = std::move(fresh);
    // The lost file's WAL, where SQLite left it: the new file must not read
    // its pages as its own. (The new connection has read nothing yet.)
    if (left_behind) ::unlink(wal.c_str());
    open_error_.clear();
    lost_ = false;
    return true;
}

// A read met damaged pages: the file is set aside as after a write that
// did. True when a new one took its place.
bool RoundStore::after_read_failure() {
    if (!file_->damaged() || !set_aside()) return false;
    set_up_file();  // where it fails, the next write says so
    return true;
}

std::optional<CacheEntry> RoundStore::cached(unsigned data_id) {
    try {
        return file_->cached(data_id);
    } catch (const DatabaseError& e) {
        if (after_read_failure()) return std::nullopt;  // a new file has no cache
        if (!cache_unreadable_ && report_)
            report_(std::string(e.what()) + "; devices start without it");
        cache_unreadable_ = true;
        return std::nullopt;
    }
}

void RoundStore::save(RoundRows rows, bool urgent) {
    enqueue(std::move(rows));
    if (failing_) return;
    if (urgent || options_.commit_interval.count() == 0 || queue_.size() >= options_.queue_limit) {
        flush();
    } else {
        arm_commit();
    }
}

void RoundStore::arm_commit() {
    if (commit_armed_) return;
    commit_armed_ = true;
    // Acknowledgements alone wait at least a second even where each round commits at once.
    arm(std::max(options_.commit_interval, std::chrono::milliseconds(1000)));
}

void RoundStore::acknowledge(std::int64_t id) {
    acknowledged_.push_back(id);
    if (!failing_) arm_commit();
}

std::vector<OutboxRow> RoundStore::outbox_after(std::int64_t id, std::size_t count) {
    // After most acknowledgements nothing newer was committed: no scan of
    // the acknowledged ids, no read.
    if (id >= file_->outbox_counters().newest_id) return {};
    // Acknowledged messages stay in the file until the next commit. Those
    // after `id` (only where a new connection starts over from its first
    // message before that commit) are read and passed over, so as many more
    // are read; few and unsorted: they wait one commit at most.
    const auto passed_over =
        static_cast<std::size_t>(std::count_if(acknowledged_.begin(), acknowledged_.end(),
                                               [id](std::int64_t acked) { return acked > id; }));
    std::vector<OutboxRow> rows;
    try {
        rows = file_->outbox_after(id, count + passed_over);
    } catch (const DatabaseError&) {
        after_read_failure();  // a new file's outbox is empty
        return rows;
    }
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](const OutboxRow& row) {
                                  return std::find(acknowledged_.begin(), acknowledged_.end(),
                                                   row.id) != acknowledged_.end();
                              }),
               rows.end());
    if (rows.size() > count) rows.resize(count);
    return rows;
}

OutboxStatus RoundStore::outbox_status() {
    try {
        OutboxStatus status = file_->outbox_status();
        status.size -= std::min(status.size, acknowledged_.size());
        return status;
    } catch (const DatabaseError&) {
        if (!after_read_failure()) return {};
    }
    try {
        return file_->outbox_status();  // the new file's: its counters, nothing is read
    } catch (const DatabaseError&) {
        return {};
    }
}

void RoundStore::read_window(WindowPlace& place, std::size_t rows, const RowVisit& visit) {
    if (place.done) return;
    // The device's rounds waiting for their commit, in the window.
    struct Queued {
        std::time_t time;
        const Record* record;
        bool restored;
    };
    std::vector<Queued> queued;
    const auto read_queue = [&] {
        queued.clear();
        for (const RoundRows& round : queue_) {
            if (round.data_id != place.data_id) continue;
            const std::optional<std::time_t> time = TimeText::parse_utc(round.time);
            if (!time || *time < place.from) continue;
            for (const Record& record : round.history)
                queued.push_back({*time, &record, round.restored});
        }
    };
    if (!place.queue_counted) {
        // Up to half the rows are theirs, the file's the rest.
        place.queue_counted = true;
        read_queue();
        place.queued_rows = std::min(queued.size(), place.max_rows / 2);
        place.file_rows = place.max_rows - place.queued_rows;
    }
    if (!place.file_done) {
        try {
            file_->read_window(place, rows, visit);
        } catch (const DatabaseError&) {
            // Damaged pages: a new file holds none of the window's rows.
            if (!after_read_failure()) throw;
            place.file_done = true;
        }
        if (!place.file_done) return;
    }
    // After the file's rows, those waiting now (a commit between two slices
    // moved some to the file, where a window not thinned found them), spread
    // evenly over their share, the newest included.
    read_queue();
    const std::size_t take = std::min(queued.size(), place.queued_rows);
    place.queue_thinned = take < queued.size();
    for (std::size_t i = 0; i < take; ++i) {
        const Queued& q =
            queued[take == 1 ? queued.size() - 1 : i * (queued.size() - 1) / (take - 1)];
        visit(q.time, *q.record, q.restored);
    }
    place.done = true;
}

std::vector<LoggedSignal> RoundStore::recent_signals(std::optional<unsigned> data_id,
                                                     std::size_t count) {
    std::vector<LoggedSignal> out;
    for (auto round = queue_.rbegin(); round != queue_.rend() && out.size() < count; ++round) {
        if (data_id && round->data_id != *data_id) continue;
        for (auto entry = round->signal_log.rbegin();
             entry != round->signal_log.rend() && out.size() < count; ++entry)
            out.push_back({round->time, round->data_id, *entry});
    }
    std::vector<LoggedSignal> stored;
    try {
        stored = file_->recent_signals(data_id, count - out.size());
    } catch (const DatabaseError&) {
        // Damaged pages: the log is the new file's, the rounds waiting.
        if (!after_read_failure()) throw;
    }
    out.insert(out.end(), std::make_move_iterator(stored.begin()),
               std::make_move_iterator(stored.end()));
    return out;
}

std::vector<LastRecord> RoundStore::last_records() {
    try {
        return file_->last_records();
    } catch (const DatabaseError&) {
        after_read_failure();
        return {};
    }
}

void RoundStore::commit_now() {
    if (!failing_) flush();
}

void RoundStore::flush() {
    if (commit_armed_) {
        commit_armed_ = false;
        timer_.cancel();
    }
    while (!queue_.empty() || !acknowledged_.empty()) {
        if (!write_batch()) {
            start_failing();
            return;
        }
    }
    written_ = 0;
}

void RoundStore::start_failing() {
    failing_ = true;
    commit_armed_ = false;
    say("cannot be written (" + error() + "); keeping rounds in memory (up to " +
        std::to_string(options_.queue_limit) + ")");
    backoff_.reset();
    arm(backoff_.next());
}

void RoundStore::enqueue(RoundRows rows) {
    queue_.push_back(std::move(rows));
    // A healthy store commits before the limit; only a failing one drops.
    if (!failing_ || queue_.size() <= options_.queue_limit) return;
    queue_.pop_front();
    ++dropped_;
    ++dropped_in_outage_;
    if (dropping_) return;
    dropping_ = true;
    say("still failing with " + std::to_string(options_.queue_limit) +
        " rounds in memory; dropping the oldest");
}

void RoundStore::arm(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        if (failing_) {
            retry();
        } else {
            commit_armed_ = false;
            flush();
        }
    });
}

void RoundStore::retry() {
    if (!write_batch()) {
        arm(backoff_.next());
    } else if (queue_.empty()) {
        recovered();
    } else {
        boost::asio::post(timer_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) retry();
        });
    }
}

// The file is checked first: still in place, and ready. A write that meets
// damaged pages sets the file aside and goes into the new one.
bool RoundStore::write_batch() {
    if (!file_in_place() || !set_up_file()) return false;
    const auto count = std::min(queue_.size(), kRoundsPerTransaction);
    const auto end = std::next(queue_.begin(), static_cast<std::ptrdiff_t>(count));
    if (!file_->write(queue_.begin(), end, acknowledged_) &&
        (!file_->damaged() || !set_aside() || !set_up_file() ||
         !file_->write(queue_.begin(), end, acknowledged_)))
        return false;
    queue_.erase(queue_.begin(), end);
    acknowledged_.clear();
    written_ += count;
    if (file_->outbox_added() != 0 && outbox_listener_) outbox_listener_();
    return true;
}

void RoundStore::recovered() {
    say("writable again; " + std::to_string(written_) + " queued rounds written, " +
        std::to_string(dropped_in_outage_) + " dropped");
    failing_ = false;
    dropping_ = false;
    written_ = 0;
    dropped_in_outage_ = 0;
}

}  // namespace monitor
