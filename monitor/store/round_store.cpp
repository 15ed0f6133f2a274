#include "monitor/store/round_store.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>

namespace monitor {
namespace {

// Rounds per transaction: few commits for a long queue, and short turns so
// the lines keep being served while a backlog drains.
constexpr std::size_t kRoundsPerTransaction = 256;

}  // namespace

RoundStore::RoundStore(boost::asio::io_context& io, const std::string& path, StoreOptions options,
                       Report report)
    : file_(path, report),
      options_(options),
      report_(std::move(report)),
      timer_(io),
      backoff_(options.retry_min, options.retry_max) {
    options_.queue_limit = std::max<std::size_t>(options_.queue_limit, 1);
    file_.keep_days(options_.retention_days);
    file_.use_outbox(options_.outbox_limit);
    if (file_.set_up()) return;
    if (!file_.fault_may_pass()) throw file_.failure("cannot be opened");
    start_failing();
}

RoundStore::~RoundStore() {
    outbox_listener_ = nullptr;  // the link may be gone already
    if (!failing_) flush();
    if (!failing_ || queue_.empty()) return;
    if (file_.set_up()) {
        while (!queue_.empty() && write_batch()) {
        }
    }
    if (queue_.empty()) {
        recovered();
    } else {
        const std::string before =
            dropped_in_outage_ > 0 ? "; " + std::to_string(dropped_in_outage_) + " dropped before"
                                   : "";
        say(std::to_string(queue_.size()) + " rounds could not be written before stopping (" +
            file_.error() + ") and are lost" + before);
    }
}

void RoundStore::say(const std::string& what) const {
    if (report_) report_("database " + file_.path() + ": " + what);
}

std::optional<Record> RoundStore::cached(unsigned data_id) {
    try {
        return file_.cached(data_id);
    } catch (const DatabaseError& e) {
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
    // Acknowledged messages stay in the file until the next commit. Those
    // after `id` (only where a new connection starts over from its first
    // message before that commit) are read and passed over, so as many more
    // are read; few and unsorted: they wait one commit at most.
    const auto passed_over =
        static_cast<std::size_t>(std::count_if(acknowledged_.begin(), acknowledged_.end(),
                                               [id](std::int64_t acked) { return acked > id; }));
    std::vector<OutboxRow> rows;
    try {
        rows = file_.outbox_after(id, count + passed_over);
    } catch (const DatabaseError&) {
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
        OutboxStatus status = file_.outbox_status();
        status.size -= std::min(status.size, acknowledged_.size());
        return status;
    } catch (const DatabaseError&) {
        return {};
    }
}

HistoryWindow RoundStore::history_since(unsigned data_id, const std::string& from,
                                        std::size_t max_rows) {
    HistoryWindow window = file_.history_since(data_id, from, max_rows);
    std::vector<StoredRound>& rows = window.rows;
    for (const RoundRows& round : queue_) {
        if (round.data_id != data_id || round.time < from) continue;
        for (const Record& record : round.history) rows.push_back({round.time, record});
    }
    if (rows.size() <= max_rows || max_rows < 2) return window;
    // Thinned once more where the queued rounds made it too many.
    std::vector<StoredRound> thinned;
    thinned.reserve(max_rows);
    for (std::size_t i = 0; i < max_rows; ++i)
        thinned.push_back(std::move(rows[i * (rows.size() - 1) / (max_rows - 1)]));
    return {std::move(thinned), true};
}

std::vector<LastRecord> RoundStore::last_records() {
    try {
        return file_.last_records();
    } catch (const DatabaseError&) {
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
    say("cannot be written (" + file_.error() + "); keeping rounds in memory (up to " +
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
    if (!file_.set_up() || !write_batch()) {
        arm(backoff_.next());
    } else if (queue_.empty()) {
        recovered();
    } else {
        boost::asio::post(timer_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) retry();
        });
    }
}

bool RoundStore::write_batch() {
    const auto count = std::min(queue_.size(), kRoundsPerTransaction);
    const auto end = std::next(queue_.begin(), static_cast<std::ptrdiff_t>(count));
    if (!file_.write(queue_.begin(), end, acknowledged_)) return false;
    queue_.erase(queue_.begin(), end);
    acknowledged_.clear();
    written_ += count;
    if (file_.outbox_added() != 0 && outbox_listener_) outbox_listener_();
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
