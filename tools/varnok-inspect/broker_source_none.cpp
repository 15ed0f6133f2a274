// The inspector without libmosquitto: --subscribe is refused in main.
#include "tools/varnok-inspect/broker_source.h"

bool broker_source_built() {
    return false;
}

void read_broker(const BrokerOptions&, const RecordVisitor&) {
    throw InspectError("--subscribe is not built in (no libmosquitto at build time)");
}
