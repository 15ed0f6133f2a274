#pragma once

#include "monitor/base/message_sink.h"

namespace monitor {

// Where the store says what the operator should know: one line per change
// of state, never one per attempt, naming the database but not the program
// (the caller adds its name). May be empty: nothing is said. Must not throw.
using StoreReport = MessageSink;

}  // namespace monitor
