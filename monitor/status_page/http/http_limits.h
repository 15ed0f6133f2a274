#pragma once

#include <chrono>
#include <cstddef>

namespace monitor {

// The status page server's bounds. A site's network may hold a scanner, a
// stuck browser tab or a slow client: none of them may take the server's
// memory or its connections, and none may hold up the event loop.

// A request's start line and header fields; beyond it: 431 and close.
inline constexpr std::size_t kHttpHeaderLimit = 8 * 1024;
// What one connection reads ahead (a pipelined request after a whole one).
inline constexpr std::size_t kHttpReadBuffer = 2 * kHttpHeaderLimit;
// A request must arrive whole within this of the connect or of its first
// byte, and an answer must leave within it; slower clients are cut off.
inline constexpr std::chrono::seconds kHttpRequestTime{10};
// A kept-alive connection with no new request for this long is closed.
inline constexpr std::chrono::seconds kHttpIdleTime{30};
// Connections at once, event-stream watchers included. A newcomer over it
// takes the place of the oldest replaceable connection (http_admission.h);
// with none it is closed at once.
inline constexpr std::size_t kHttpMaxConnections = 16;
// Connections of one client address at once, watchers included: whoever
// holds open sockets from one address, another address always finds room.
// Half, not less: a browser opens up to six connections per server beside
// its event stream, and one laptop's page load must not be turned away.
inline constexpr std::size_t kHttpMaxPerAddress = kHttpMaxConnections / 2;
// A connection without a whole first request this long after its connect
// may be closed for a newcomer: a browser sends at once, a socket left
// silent or trickling holds a slot for nothing.
inline constexpr std::chrono::seconds kHttpFirstRequestTime{3};
// Event-stream watchers at once; more are answered 503.
inline constexpr std::size_t kHttpMaxWatchers = 8;
// A watcher whose unsent events exceed this is dropped: a browser that
// stopped reading must not grow the host's memory.
inline constexpr std::size_t kHttpWatcherBacklog = 256 * 1024;
// A watcher's socket send buffer, so the kernel holds little beside the backlog.
inline constexpr int kHttpWatcherSendBuffer = 64 * 1024;
// A keepalive event to every watcher this often, with the host's time: it
// keeps proxies from closing a quiet stream, and its absence tells the page
// that the host hangs or the path went dead, which no error reports.
inline constexpr std::chrono::seconds kHttpKeepalive{15};
// API answers are built a step per turn of the event loop (a long one a
// slice per turn), so that a burst of heavy ones (a week of history each)
// holds up a line's next step for one slice's time, not an answer's nor the
// burst's. Past this many waiting, 503 with Retry-After.
inline constexpr std::size_t kHttpApiQueue = 8;
// An answer not whole this long after it was asked (its wait in the queue
// included) is given up for a 503 with Retry-After: well inside
// kHttpRequestTime, so the client hears it before its connection's deadline.
inline constexpr std::chrono::seconds kHttpAnswerTime{5};
inline constexpr std::chrono::seconds kHttpRetryAfter{1};
// Query strings: parameters per request, and bytes per parameter as sent.
inline constexpr std::size_t kHttpMaxParameters = 16;
inline constexpr std::size_t kHttpMaxParameterBytes = 256;

}  // namespace monitor
