#pragma once

#include <string>

#include "tools/varnok-inspect/record_source.h"

// A broker's record messages, PREFIX/SITE/+/record at QoS 1, as they arrive.
struct BrokerOptions {
    std::string host;
    int port = 0;  // 0: 1883, or 8883 with a CA file
    std::string prefix = "smd";
    std::string site = "+";
    std::string username;
    std::string password_file;  // needs username; only its path is ever printed
    std::string ca_file;        // TLS when set
    std::string client_id;      // set: a persistent session (clean_session false)
    long long count = 0;        // > 0: return after this many records shown
};

// False where the inspector was built without libmosquitto.
bool broker_source_built();

// Connects, subscribes (saying "subscribed to FILTER" on standard error once
// the broker grants it) and hands every new record to `visit`, with its
// site, sequence number and replay flag, until `count` records were shown or
// SIGINT or SIGTERM comes. A lost connection is taken up again. A message
// that is not a whole record of the topic's data id is one line on standard
// error; one whose sequence number is not above the highest shown for its
// site and data id is a duplicate, dropped. At the end one line on standard
// error counts what was shown, dropped and skipped. Throws InspectError when
// the broker cannot be reached at first, refuses the connection or the
// subscription, or a file cannot be read.
void read_broker(const BrokerOptions& options, const RecordVisitor& visit);
