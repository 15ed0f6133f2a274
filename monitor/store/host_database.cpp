#include "monitor/store/host_database.h"

namespace monitor {

HostDatabase::HostDatabase(const std::string& path, StoreReport report)
    : file_(path, std::move(report)) {}

bool HostDatabase::set_up() {
    if (ready()) return true;
    // Held first, checked before anything is written to it, and the
    // transaction's statements last: the file is ready once every table is.
    return file_.hold() && file_.check_pages() && file_.set_up_journal() && history_.set_up() &&
           signal_log_.set_up() && outbox_.set_up() && file_.set_up_transactions();
}

bool HostDatabase::begin() {
    history_.begin();
    outbox_.begin();
    if (!file_.begin()) return false;
    // A file going on from a lost one: the outbox's counters before any id is given.
    return outbox_.write_carried() || file_.abandon();
}

bool HostDatabase::commit() {
    if (!file_.commit()) return false;
    outbox_.adopt();
    history_.adopt();
    return true;
}

void HostDatabase::note_cache(std::vector<const RoundRows*>& newest, const RoundRows& round) {
    for (const RoundRows*& known : newest) {
        if (known->data_id == round.data_id) {
            known = &round;
            return;
        }
    }
    newest.push_back(&round);
}

}  // namespace monitor
