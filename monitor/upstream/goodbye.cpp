/*
 * Drives the last exchange with the broker through GoodbyeSteps under a single deadline, handing
 * over messages and reading acknowledgements in turn until all are confirmed, time runs out or the
 * connection fails.
 */
#include "monitor/upstream/goodbye.h"

#include <algorithm>

namespace monitor {

void say_goodbye(GoodbyeSteps& steps, std::chrono::milliseconds limit,
                 const std::function<std::chrono::steady_clock::time_point()>& now) {
    using std::chrono::milliseconds;
    const auto deadline = now() + limit;
    const auto left = [&] {
        // Never negative, so a passed deadline gives the steps a wait of zero.
        return std::max(milliseconds(0),
                        std::chrono::duration_cast<milliseconds>(deadline - now()));
    };
    bool offline = false;
    const auto say_offline = [&] {
        offline = true;
        steps.send_offline();
    };
    for (;;) {
        if (!offline && steps.send_waiting()) say_offline();
        if (steps.all_acknowledged() || left() == milliseconds(0)) break;
        const GoodbyeSteps::Exchange step = steps.exchange(left());
        if (step == GoodbyeSteps::Exchange::TimedOut) break;
        if (step == GoodbyeSteps::Exchange::Failed) {
            // Said again where it went out on the failed connection.
            if (!steps.reconnect(left())) return;
            // Sent whatever `offline` says, as the fresh connection has not carried it yet.
            say_offline();
            while (!steps.all_acknowledged() && left() > milliseconds(0) &&
                   steps.exchange(left()) == GoodbyeSteps::Exchange::Progressed) {
            }
            break;
        }
    }
    // Still unsent where the loop ended before send_waiting() had handed over everything.
    if (!offline) say_offline();
    steps.disconnect(left());
}

}  // namespace monitor
