#pragma once

#include <chrono>
#include <functional>

namespace monitor {

// A stop waits for the broker at most this.
inline constexpr std::chrono::milliseconds kGoodbyeLimit{1000};

// What the goodbye does through the link: its outbox, its own messages and
// blocking steps of its client.
class GoodbyeSteps {
public:
    enum class Exchange {
        Progressed,  // the client wrote or read
        TimedOut,    // nothing happened within the wait
        Failed,      // the connection is gone
    };

    // Hands the outbox's messages to the client, a window at a time: true
    // once every committed message has been.
    virtual bool send_waiting() = 0;
    // Publishes "offline" on the status topic (retained).
    virtual void send_offline() = 0;
    // No message sent is unacknowledged.
    virtual bool all_acknowledged() const = 0;
    // Writes what the client holds and reads the broker's answers (its
    // acknowledgements), waiting at most `wait` for the socket.
    virtual Exchange exchange(std::chrono::milliseconds wait) = 0;
    // A clean disconnect (the broker then keeps its will), and the socket
    // closed only after the broker's own close or `wait`.
    virtual void disconnect(std::chrono::milliseconds wait) = 0;
    // A fresh connection after the last one failed, made within `wait`,
    // for "offline" alone: true once the broker accepted it. What was in
    // flight on the failed one stays in the outbox.
    virtual bool reconnect(std::chrono::milliseconds wait) = 0;

protected:
    ~GoodbyeSteps() = default;
};

// The last messages, a window at a time as the broker acknowledges them,
// then "offline" (a clean disconnect keeps the broker from sending the
// will), all within `limit`: what the broker confirms leaves the outbox now
// instead of being replayed at the next start, and "offline" goes even
// where the time ran out first, or the connection failed: then over a fresh
// one, since a broker that has not seen the old one go keeps it, and says
// nothing, until its keepalive runs out. Only a broker that cannot be
// reached again within `limit` is left to its will. Blocks; `now` is the
// clock (the steady clock but in tests).
void say_goodbye(GoodbyeSteps& steps, std::chrono::milliseconds limit = kGoodbyeLimit,
                 const std::function<std::chrono::steady_clock::time_point()>& now =
                     std::chrono::steady_clock::now);

}  // namespace monitor
