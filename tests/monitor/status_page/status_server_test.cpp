// The status page server over real loopback sockets, on one event loop, with
// the host's clock in manual time: the test moves it to cut slow clients off.
#include "monitor/status_page/status_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "monitor/status_page/http/event_stream.h"
#include "monitor/base/host_clock.h"
#include "monitor/status_page/http/http_limits.h"
#include "monitor/status_page/http/status_assets.h"
#include "monitor/base/time_text.h"
#include "tests/support/manual_loop.h"

namespace monitor {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using std::chrono::seconds;
using Answer = http::response<http::string_body>;

// The fixture's server is started with this token. The request table below writes two near misses
// of it out by hand, one with the last letter changed and one cut to a prefix, so a change here
// has to be carried into those literals.
const std::string kToken = "s3cret-T0ken";
// Ends with its own line break, so it can stand alone as `fields` or be joined with further field
// lines.
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

// `fields` is zero or more whole field lines, each ending in CRLF; the CRLF added after them is
// the blank line that ends the head. Pass "" to send no token, and append a body to the returned
// string.
std::string request(const std::string& method, const std::string& target,
                    const std::string& fields = kAuth) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// A raw client on the server's event loop. Its socket never blocks, so the
// test runs the loop while it waits for the server.
class Client {
public:
    // `from`: the loopback address it connects from, as one site client of several.
    Client(boost::asio::io_context& io, unsigned short port, int receive_buffer = 0,
           const std::string& from = "127.0.0.1")
        : socket_(io) {
        // The socket is opened by hand because the receive buffer and the source address both have
        // to be set before the connection is made.
        socket_.open(tcp::v4());
        // Set before connecting, because TCP settles its window scale in the handshake. A small
        // buffer lets a client that stops reading fill up after few bytes.
        if (receive_buffer != 0)
            socket_.set_option(tcp::socket::receive_buffer_size(receive_buffer));
        // Port 0 lets the system choose the source port; the address is what the server's share
        // per address is tested with.
        socket_.bind({boost::asio::ip::make_address(from), 0});
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        // Switched only after the connect. That one may block, since the kernel completes the
        // handshake for a listening socket before the server's loop has run to accept it.
        socket_.non_blocking(true);
    }

    // The socket is non-blocking by now, so this throws rather than waits if the bytes do not fit
    // its send buffer. Keep requests small.
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // Takes what has arrived; false once the server has closed the connection.
    bool pump() {
        char chunk[16384];
        while (!closed) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
            // Everything that has arrived is read and the connection is still open.
            if (ec == boost::asio::error::would_block) break;
            // An end of stream and a reset both count as closed. The append below is harmless
            // then, as a failed read reports zero bytes.
            if (ec) closed = true;
            received.append(chunk, n);
        }
        return !closed;
    }

    // One whole answer from the front of what arrived, taken off it.
    std::optional<Answer> take_answer(bool head) {
        // A new parser for each call: an incomplete answer leaves `received` untouched and is
        // parsed again from its first byte once more has arrived.
        http::response_parser<http::string_body> parser;
        // The answer to HEAD carries a Content-Length but no body. Without the skip the parser
        // would wait for bytes that never come.
        parser.skip(head);
        // Without eager mode put() stops after the header, and the body would need another call.
        parser.eager(true);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(received), ec);
        // Needing more bytes is reported through `ec` too, so an unfinished answer and a malformed
        // one both give nullopt.
        if (ec || !parser.is_done()) return std::nullopt;
        // Only the bytes of this answer go; pipelined answers behind it stay for the next call.
        received.erase(0, used);
        return parser.release();
    }

    // Bytes read but not yet taken by take_answer(). The event stream tests search and measure it
    // directly.
    std::string received;
    // Set by pump() and never cleared. What arrived before the close is still in `received`.
    bool closed = false;

private:
    // Destroying the Client closes its connection, which is how the tests make one leave.
    tcp::socket socket_;
};

// Server and clients share one loop and one thread, so the server does nothing until a test runs
// the loop through run_due() or run_until(). Its time limits follow HostClock, which stands still
// until a test advances it, so a limit can be met to the second.
class StatusServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before start(), so that no deadline of the server is ever reckoned on the real clock.
        HostClock::use_manual_time();
        server_.start();
    }
    void TearDown() override {
        server_.stop();
        // Runs the handlers that stop() left ready while the server still exists and the clock is
        // still manual.
        monitor_test::run_due(io_);
        HostClock::use_real_time();
    }

    // Runs the loop until `done`; the sockets are real, so for at most a
    // few seconds of real time.
    template <class Done>
    bool run_until(Done done) {
        // Real time on purpose: HostClock does not move by itself and would never end a failed
        // wait.
        const auto give_up = std::chrono::steady_clock::now() + seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            monitor_test::run_due(io_);
        }
        return true;
    }

    std::unique_ptr<Client> connect(int receive_buffer = 0, const std::string& from = "127.0.0.1") {
        // The server is configured with port 0, so the port the system chose has to be asked for.
        auto client = std::make_unique<Client>(io_, server_.port(), receive_buffer, from);
        monitor_test::run_due(io_);  // accepted: its deadline runs from now
        return client;
    }

    std::optional<Answer> answer(Client& client, bool head = false) {
        std::optional<Answer> got;
        // The result is not needed: after a timeout, or a close with no whole answer, `got` is
        // empty and the caller's assertion on it fails.
        run_until([&] {
            client.pump();
            // Tried before `closed` is looked at, so an answer followed at once by a close is
            // still returned.
            got = client.take_answer(head);
            return got || client.closed;
        });
        return got;
    }

    bool closes(Client& client) {
        // pump() is true while the connection is open, so this waits for its end and gives false
        // if none comes in time.
        return run_until([&] { return !client.pump(); });
    }

    // Opens an event stream and waits for its first event.
    std::unique_ptr<Client> watch(int receive_buffer = 0, const std::string& from = "127.0.0.1") {
        auto client = connect(receive_buffer, from);
        // The token goes in the query and no field carries it, as with a browser's EventSource,
        // which cannot set an Authorization field.
        client->send(request("GET", "/api/events?token=" + kToken, ""));
        // Ends on a close or a timeout as well, so a caller that depends on the stream checks the
        // client afterwards.
        run_until([&] {
            client->pump();
            return client->received.find("event: state") != std::string::npos || client->closed;
        });
        return client;
    }

    // Echoes the name and query; "missing" answers as the host does for an
    // unknown name, "rows.csv" with a file to save.
    static HttpAnswer echo(const std::string& name, const std::map<std::string, std::string>& query) {
        if (name == "missing") return HttpAnswer{404, "application/json", "{\"error\":\"no\"}", {}};
        if (name == "rows.csv") return HttpAnswer{200, "text/csv", "a,b\r\n", "rows-1.csv"};
        // The body shows exactly what the server passed on: the name, then the parameters in key
        // order. For /api/history?data_id=101&keys=volt%2Cl1_n it is "history data_id=101
        // keys=volt,l1_n", which proves the decoding, and a token left in the query would show up
        // here.
        HttpAnswer echoed{200, "application/json", name, {}};
        for (const auto& [key, value] : query) echoed.body += " " + key + "=" + value;
        return echoed;
    }

    // The hint turns off the locking of socket operations, so this loop and its sockets must stay
    // on one thread.
    boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    // Declared after io_ and so destroyed before it, as the server keeps using the loop it was
    // given.
    StatusServer server_{io_, HttpConfig{"127.0.0.1", 0, kToken, {}}, echo};
};

// A `body` of nullopt is not compared, while "" demands an empty one. An expected field value of
// "" means the field must be absent or empty. `closes` tells whether the connection ends after the
// answer; if not, the test sends a second request on it.
struct RequestCase {
    const char* what;
    std::string request;
    unsigned status;
    std::vector<std::pair<const char*, std::string>> fields;  // expected among the answer's
    std::optional<std::string> body;
    bool closes = false;
};

TEST_F(StatusServerTest, AnswersEachKindOfRequest) {
    const Asset* page = find_asset("index.html");
    ASSERT_NE(page, nullptr);
    const std::string index(page->bytes);
    const std::pair<const char*, std::string> html{"Content-Type", "text/html; charset=utf-8"};
    const std::pair<const char*, std::string> csp{"Content-Security-Policy", "default-src 'self'"};
    const std::pair<const char*, std::string> no_store{"Cache-Control", "no-store"};
    // The padding alone is over the 8 KiB header limit, whatever the other fields add.
    const std::string header_9k = "X-Padding: " + std::string(9 * 1024, 'p') + "\r\n";
    std::string seventeen;
    // From 'a' to 'q' are 17 different keys, so the refusal can only be about their number and not
    // about a key given twice.
    for (char c = 'a'; c <= 'q'; ++c) seventeen += std::string(1, c) + "=1&";

    // The connection ends where the start of a next request cannot be relied on: an oversized
    // header, a body or bytes that are not HTTP. A whole request with a bad escape gets its 400
    // and keeps the connection. So a POST with length 0 is a 405 that stays open, but one with
    // length 5 is a 413 that closes. The long parameter is "k=" and 255 letters, 257 bytes with
    // the equals sign.
    const RequestCase cases[] = {
        {"the page", request("GET", "/"), 200, {html, csp}, index},
        {"an embedded file by name", request("GET", "/index.html"), 200, {html, csp}, index},
        {"HEAD: the length, no body", request("HEAD", "/"), 200,
         {{"Content-Length", std::to_string(index.size())}}, ""},
        {"the API with a decoded query", request("GET", "/api/history?data_id=101&keys=volt%2Cl1_n"),
         200, {no_store, {"Content-Type", "application/json"}}, "history data_id=101 keys=volt,l1_n"},
        {"the API's own status", request("GET", "/api/missing"), 404, {no_store}, "{\"error\":\"no\"}"},
        {"a name with its format, a file to save", request("GET", "/api/rows.csv"), 200,
         {no_store, {"Content-Type", "text/csv"},
          {"Content-Disposition", "attachment; filename=\"rows-1.csv\""}}, "a,b\r\n"},
        {"a page's answer is no file", request("GET", "/api/state"), 200,
         {{"Content-Disposition", ""}}, "state"},
        {"a name that is only a format", request("GET", "/api/.csv"), 404, {},
         "{\"error\":\"not found\"}"},
        {"a format without the token", request("GET", "/api/rows.csv", ""), 401,
         {{"WWW-Authenticate", "Bearer"}}, "{\"error\":\"token required\"}"},
        {"unknown path", request("GET", "/nothing.js"), 404, {no_store}, "{\"error\":\"not found\"}"},
        {"no API name", request("GET", "/api/"), 404, {}, "{\"error\":\"not found\"}"},
        {"POST", request("POST", "/", kAuth + "Content-Length: 0\r\n"), 405,
         {{"Allow", "GET, HEAD"}}, "{\"error\":\"method not allowed\"}"},
        {"DELETE", request("DELETE", "/api/state"), 405, {{"Allow", "GET, HEAD"}}, std::nullopt},
        {"no token", request("GET", "/api/state", ""), 401, {{"WWW-Authenticate", "Bearer"}},
         "{\"error\":\"token required\"}"},
        {"metrics without the token", request("GET", "/metrics", ""), 401,
         {{"WWW-Authenticate", "Bearer"}}, "{\"error\":\"token required\"}"},
        {"metrics with the token, passed to the API by its path", request("GET", "/metrics"), 200,
         {no_store}, "/metrics"},
        {"metrics with the token in the query", request("GET", "/metrics?token=" + kToken, ""), 200,
         {}, "/metrics"},
        {"metrics under /api/ is another API's name", request("GET", "/api/metrics"), 200, {},
         "metrics"},
        {"no token for the page's own files", request("GET", "/", ""), 200, {html, csp}, index},
        {"wrong token", request("GET", "/api/state", "Authorization: Bearer s3cret-T0kem\r\n"), 401,
         {{"WWW-Authenticate", "Bearer"}}, std::nullopt},
        {"token's prefix", request("GET", "/api/state", "Authorization: Bearer s3cret\r\n"), 401, {},
         std::nullopt},
        {"wrong token in the query", request("GET", "/api/state?token=x", ""), 401, {}, std::nullopt},
        {"token in the query, kept from the API", request("GET", "/api/state?x=1&token=" + kToken, ""),
         200, {}, "state x=1"},
        {"scheme in any case", request("GET", "/api/state", "authorization: BEARER " + kToken + "\r\n"),
         200, {}, "state"},
        {"bad percent escape", request("GET", "/api/state?x=%G1"), 400, {no_store},
         "{\"error\":\"bad percent escape\"}"},
        {"cut percent escape", request("GET", "/api/state?x=%4"), 400, {}, std::nullopt},
        {"bad escape in the path", request("GET", "/%zzindex.html"), 400, {}, std::nullopt},
        {"duplicate key", request("GET", "/api/state?a=1&a=2"), 400, {},
         "{\"error\":\"query parameter given twice\"}"},
        {"17 parameters", request("GET", "/api/state?" + seventeen), 400, {},
         "{\"error\":\"too many query parameters\"}"},
        {"a parameter over 256 bytes", request("GET", "/api/state?k=" + std::string(255, 'v')), 400,
         {}, "{\"error\":\"query parameter too long\"}"},
        {"header over 8 KiB", request("GET", "/", kAuth + header_9k), 431, {}, std::nullopt, true},
        {"a body", request("POST", "/api/state", kAuth + "Content-Length: 5\r\n") + "hello", 413, {},
         "{\"error\":\"request body not accepted\"}", true},
        {"a chunked body", request("GET", "/", kAuth + "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         413, {}, std::nullopt, true},
        {"not HTTP", "HELLO\r\n\r\n", 400, {}, std::nullopt, true},
        {"HTTP/1.0 closes after the answer", "GET /api/state HTTP/1.0\r\n" + kAuth + "\r\n", 200, {},
         "state", true},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect();
        client->send(c.request);
        // rfind with position 0 asks whether the request starts with HEAD, in which case the
        // parser must not expect a body.
        const std::optional<Answer> got = answer(*client, c.request.rfind("HEAD", 0) == 0);
        ASSERT_TRUE(got) << "no answer";
        EXPECT_EQ(got->result_int(), c.status);
        // A client on a kept connection needs the length to know where the answer ends, so
        // refusals must carry it too.
        EXPECT_NE(got->find(http::field::content_length), got->end());
        EXPECT_EQ((*got)["X-Content-Type-Options"], "nosniff");
        // Looking up a missing field gives an empty string, which is how the "" rows check that
        // there is no Content-Disposition.
        for (const auto& [name, value] : c.fields) EXPECT_EQ((*got)[name], value) << name;
        if (c.body) {
            EXPECT_EQ(got->body(), *c.body);
        }
        EXPECT_EQ(got->body().find(kToken), std::string::npos) << "the token is never echoed";
        if (c.closes) {
            EXPECT_TRUE(closes(*client));
        } else {
            // Kept alive: a second request on the same connection is answered.
            client->send(request("GET", "/api/state"));
            // Bytes sent past the first answer's declared length would stand in front of this one
            // and spoil its parsing, so this also proves that HEAD sent no body.
            const std::optional<Answer> again = answer(*client);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body(), "state");
        }
    }
}

TEST_F(StatusServerTest, AnswersPipelinedRequestsInOrder) {
    auto client = connect();
    // All three go out in one write. The middle one is no API request, yet its 404 must not
    // overtake the API answer asked for before it.
    client->send(request("GET", "/api/first") + request("GET", "/nothing") +
                 request("GET", "/api/third"));
    for (const auto& [status, body] : {std::pair<unsigned, std::string>{200, "first"},
                                       {404, "{\"error\":\"not found\"}"},
                                       {200, "third"}}) {
        const std::optional<Answer> got = answer(*client);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->result_int(), status);
        EXPECT_EQ(got->body(), body);
    }
}

struct SlowCase {
    const char* what;
    bool answered_first;        // a whole request is answered before the clock moves
    HostClock::duration quiet;  // then nothing for this long
    std::string partial;        // then these bytes
    HostClock::duration limit;  // and the connection is cut this long after them
};

// Each case takes its connection to a given state, then checks it one second before the limit and
// at the limit. With 25 seconds of quiet and a limit of L, it must be open at 25 + L - 1 and
// closed at 25 + L.
TEST_F(StatusServerTest, CutsOffSlowAndIdleClients) {
    const std::string half = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const SlowCase cases[] = {
        {"nothing after connect", false, seconds(0), "", kHttpRequestTime},
        {"half a request after connect", false, seconds(0), half, kHttpRequestTime},
        {"idle after an answer", true, seconds(0), "", kHttpIdleTime},
        // Its own time runs from its first byte, not from the answer before it.
        {"half a request after an idle wait", true, seconds(25), half, kHttpRequestTime},
    };
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect();
        if (c.answered_first) {
            client->send(request("GET", "/api/state"));
            ASSERT_TRUE(answer(*client));
        }
        // The quiet time must stay below kHttpIdleTime, or the connection would be cut before its
        // half request is sent.
        HostClock::advance(c.quiet);
        if (!c.partial.empty()) client->send(c.partial);
        // The server has to read the partial request now, so that its deadline starts at the
        // present time. Were the clock moved first, the limit would be counted from a later
        // moment.
        monitor_test::run_due(io_);
        HostClock::advance(c.limit - seconds(1));
        // Lets a deadline that is due too early fire, so that the check below can catch it.
        monitor_test::run_due(io_);
        EXPECT_TRUE(client->pump()) << "open a second before its limit";
        HostClock::advance(seconds(1));
        EXPECT_TRUE(closes(*client)) << "closed at its limit";
    }
}

// What one of the connections held is doing when another comes.
enum class Holder { Connected, MidRequest, Idle, SecondRequest, Watching };

struct BoundCase {
    const char* what;
    std::vector<Holder> holders;  // oldest first
    unsigned addresses;           // holder i connects from 127.0.0.(1 + i % addresses)
    HostClock::duration wait;     // between the last holder and the newcomer
    unsigned newcomer;            // it connects from 127.0.0.(newcomer)
    bool served;
    std::optional<std::size_t> gives_way;  // closed for the newcomer
};

// GoogleTest finds this by the argument's type and names the case in its messages instead of
// dumping its bytes.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.what; }

// Spells out runs in order: {{1, MidRequest}, {3, Idle}} becomes MidRequest, Idle, Idle, Idle, and
// the indexes used by `gives_way` count in this list.
std::vector<Holder> holders(std::initializer_list<std::pair<std::size_t, Holder>> runs) {
    std::vector<Holder> all;
    for (const auto& [count, holder] : runs) all.insert(all.end(), count, holder);
    return all;
}

std::string loopback(std::size_t n) { return "127.0.0." + std::to_string(n); }

// The base is already a test fixture, so only the parameter interface is added here.
class StatusServerBoundTest : public StatusServerTest,
                              public ::testing::WithParamInterface<BoundCase> {
protected:
    // Brings a new connection into the given state and runs the loop until the server has seen it.
    // The clock stands still meanwhile, so holders made one after another differ in their order of
    // arrival, not in their time.
    std::unique_ptr<Client> hold(Holder holder, const std::string& from) {
        const std::string half = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        switch (holder) {
            case Holder::Connected: return connect(0, from);
            case Holder::MidRequest: {
                auto client = connect(0, from);
                // The blank line is missing, so the server goes on waiting for the rest of the
                // connection's first request.
                client->send(half);
                monitor_test::run_due(io_);
                return client;
            }
            case Holder::Idle:
            case Holder::SecondRequest: {
                // Page files need no token: anyone on the network can hold these.
                auto client = connect(0, from);
                client->send(request("GET", "/favicon.svg", ""));
                // Once this answer is in, the connection has its first request behind it, and the
                // window for first requests no longer applies.
                EXPECT_TRUE(answer(*client));
                if (holder == Holder::SecondRequest) client->send(half);
                monitor_test::run_due(io_);
                return client;
            }
            case Holder::Watching: return watch(0, from);
        }
        return nullptr;
    }

    // The assertion leaves only this helper, not the test that called it.
    void expect_served(Client& client) {
        client.send(request("GET", "/api/state"));
        const std::optional<Answer> got = answer(client);
        ASSERT_TRUE(got) << "served";
        EXPECT_EQ(got->result_int(), 200);
        EXPECT_EQ(got->body(), "state");
    }
};

// The order of preference shows in the rows: with the oldest holder in the middle of its first
// request and the rest idle, holder 1 closes, as the oldest idle one. Once the window has passed,
// a watcher at 0 stays and the unfinished first request at 1 goes. If no holder may be closed, the
// newcomer is.
TEST_P(StatusServerBoundTest, MakesRoomOnlyByClosingAConnectionThatLosesNothing) {
    const BoundCase& c = GetParam();
    std::vector<std::unique_ptr<Client>> clients;
    // Each client keeps its holder's index, which the checks on `gives_way` rely on.
    for (std::size_t i = 0; i < c.holders.size(); ++i)
        clients.push_back(hold(c.holders[i], loopback(1 + i % c.addresses)));
    for (const auto& client : clients) ASSERT_FALSE(client->closed);
    HostClock::advance(c.wait);
    // Deadlines reached by the wait take effect before the newcomer comes, so whatever closes
    // after this is closed on its account.
    monitor_test::run_due(io_);

    auto newcomer = connect(0, loopback(c.newcomer));
    if (c.served) {
        expect_served(*newcomer);
    } else {
        EXPECT_TRUE(closes(*newcomer)) << "no room: turned away";
    }
    // Asks whether there is an index at all; holder 0 is a valid one.
    if (c.gives_way) {
        EXPECT_TRUE(closes(*clients[*c.gives_way])) << "holder " << *c.gives_way << " made room";
    }
    monitor_test::run_due(io_);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // An empty `gives_way` differs from every index, so all holders must then still be open.
        // With index 1, all but that one are checked.
        if (i != c.gives_way) {
            EXPECT_TRUE(clients[i]->pump()) << "holder " << i << " kept";
        }
    }
    if (c.served) return;

    clients.front().reset();  // one leaves: there is room again
    // The server has to notice the close before the next connection arrives, or it would still
    // count the slot as taken.
    monitor_test::run_due(io_);
    expect_served(*connect(0, loopback(c.newcomer)));
}

// The rows spread this many holders over two addresses, so half of it must fit within
// kHttpMaxPerAddress. Otherwise the share, not the total, would turn some of them away.
constexpr std::size_t kAll = kHttpMaxConnections;
constexpr std::size_t kOwn = kHttpMaxPerAddress;
// How long a connection's first request may take before the connection can be closed for a
// newcomer. The rows test one second less and exactly this.
constexpr HostClock::duration kWindow = kHttpFirstRequestTime;
constexpr HostClock::duration kNow{};

INSTANTIATE_TEST_SUITE_P(
    AtTheBound, StatusServerBoundTest,
    ::testing::Values(
        BoundCase{"idle", holders({{kAll, Holder::Idle}}), 2, kNow, 3, true, 0},
        BoundCase{"oldest_mid_request",
                  holders({{1, Holder::MidRequest}, {kAll - 1, Holder::Idle}}), 2, kNow, 3, true, 1},
        // A first request has its window to arrive in.
        BoundCase{"just_connected", holders({{kAll, Holder::Connected}}), 2, kWindow - seconds(1), 3,
                  false, std::nullopt},
        BoundCase{"mid_request", holders({{kAll, Holder::MidRequest}}), 2, kNow, 3, false,
                  std::nullopt},
        BoundCase{"watching_and_mid_request",
                  holders({{kHttpMaxWatchers, Holder::Watching},
                           {kAll - kHttpMaxWatchers, Holder::MidRequest}}),
                  2, kNow, 3, false, std::nullopt},
        // Past it, a silent or trickling socket gives way...
        BoundCase{"silent_past_the_window", holders({{kAll, Holder::Connected}}), 2, kWindow, 3, true,
                  0},
        BoundCase{"trickling_past_the_window",
                  holders({{1, Holder::Watching}, {kAll - 1, Holder::MidRequest}}), 2, kWindow, 3,
                  true, 1},
        // ...but not a client in the middle of its next request.
        BoundCase{"second_request_past_the_window", holders({{kAll, Holder::SecondRequest}}), 2,
                  kWindow, 3, false, std::nullopt},
        // One address never holds every slot: at its share it waits for its
        // own, while another address walks in.
        BoundCase{"own_share_busy", holders({{kOwn, Holder::Connected}}), 1, kNow, 1, false,
                  std::nullopt},
        BoundCase{"own_share_busy_another_address", holders({{kOwn, Holder::Connected}}), 1, kNow, 2,
                  true, std::nullopt},
        BoundCase{"own_share_with_its_own_idle",
                  holders({{1, Holder::Connected}, {kOwn - 1, Holder::Idle}}), 1, kNow, 1, true, 1},
        BoundCase{"own_share_with_its_own_silent", holders({{kOwn, Holder::Connected}}), 1, kWindow, 1,
                  true, 0}),
    [](const ::testing::TestParamInfo<BoundCase>& tested) { return tested.param.what; });

// `head` must end in CRLF, because the token field and the blank line are appended to it.
struct HostCase {
    const char* what;
    std::string head;  // the start line and the Host fields
    unsigned without_token;
    unsigned with_token;
};

// Without a token the Host field guards against DNS rebinding: only names
// that cannot be rebound (IP addresses, localhost) and configured ones.
// With a token any name is answered; the token guards the data.
TEST_F(StatusServerTest, ChecksTheHostField) {
    // A second server on the same loop, without a token. Its allowed name is in mixed case to show
    // that names are compared without regard to case.
    StatusServer open(io_, HttpConfig{"127.0.0.1", 0, "", {"Monitor.Site.lan"}}, echo);
    open.start();
    const std::string get = "GET /api/state HTTP/1.1\r\n";
    // A malformed, repeated or missing Host is a 400 on both servers, though HTTP/1.0 may leave it
    // out. A well-formed name that is not accepted is a 421, and only where there is no token.
    const HostCase cases[] = {
        {"HTTP/1.1 without Host", get, 400, 400},
        {"Host twice", get + "Host: localhost\r\nHost: localhost\r\n", 400, 400},
        {"HTTP/1.0 needs none", "GET /api/state HTTP/1.0\r\n", 200, 200},
        {"the listen address", get + "Host: 127.0.0.1:8080\r\n", 200, 200},
        {"another loopback address", get + "Host: 127.3.2.1\r\n", 200, 200},
        {"IPv6 loopback", get + "Host: [::1]:8080\r\n", 200, 200},
        {"a site address (a rebound name is never an address)", get + "Host: 192.168.1.20\r\n", 200,
         200},
        {"localhost, any case, root dot", get + "Host: LocalHost.:80\r\n", 200, 200},
        {"a configured name", get + "Host: monitor.site.LAN:8080\r\n", 200, 200},
        {"a rebinding name", get + "Host: rebind.example:8080\r\n", 421, 200},
        {"a configured name's lookalike", get + "Host: monitor.site.lan.example\r\n", 421, 200},
        {"a subdomain of localhost", get + "Host: x.localhost\r\n", 421, 200},
        {"the page's own files too", "GET / HTTP/1.1\r\nHost: rebind.example\r\n", 421, 200},
        {"port out of range", get + "Host: localhost:65536\r\n", 400, 400},
        {"empty port", get + "Host: localhost:\r\n", 400, 400},
        {"unclosed bracket", get + "Host: [::1\r\n", 400, 400},
        {"empty", get + "Host: \r\n", 400, 400},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [port, status] : {std::pair{open.port(), c.without_token},
                                           std::pair{server_.port(), c.with_token}}) {
            // Made directly, because connect() knows only the fixture's server. The loop that
            // answer() runs accepts it.
            Client client(io_, port);
            // Both servers get the same bytes, so the one without a token also has to put up with
            // an Authorization field it does not need.
            client.send(c.head + kAuth + "\r\n");
            const std::optional<Answer> got = answer(client);
            ASSERT_TRUE(got) << "no answer";
            EXPECT_EQ(got->result_int(), status) << got->body();
            if (status == 421) {
                // The message lists the configured name in lower case, although it was given as
                // "Monitor.Site.lan".
                EXPECT_EQ(got->body(),
                          "{\"error\":\"host name not accepted: open the page by an IP address, "
                          "localhost, monitor.site.lan, or add its name to http.allowed_hosts in "
                          "the configuration\"}");
            }
        }
    }
    open.stop();
}

TEST_F(StatusServerTest, EventStreamSendsTheStateThenPushesAndKeepalives) {
    EXPECT_FALSE(server_.watched());
    auto watcher = watch();
    EXPECT_TRUE(server_.watched());
    const std::size_t head_end = watcher->received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Keeps the line break of the last field, so every field can be searched for with its ending.
    // The events start at head_end + 4, after the blank line.
    const std::string head = watcher->received.substr(0, head_end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "a stream has no length";

    // The line break inside the data must come out as a second "data: " line.
    server_.push("device", "{\"device\":\"genset-1\",\n\"age_s\":3}");
    // Real time, as the keepalive carries the wall clock's time and not HostClock's.
    const std::time_t before = std::time(nullptr);
    // Makes the keepalive due. It is queued behind the event pushed before it, hence the order
    // expected below.
    HostClock::advance(kHttpKeepalive);
    const std::string events =
        "event: state\ndata: state\n\n"
        "event: device\ndata: {\"device\":\"genset-1\",\ndata: \"age_s\":3}\n\n";
    // The page sees the keepalive (a comment it would not), with the host's time.
    const auto keepalive = [](std::time_t at) {
        return "event: keepalive\ndata: {\"time\":\"" + TimeText::local_at(at) + "\"}\n\n";
    };
    // Waits for a byte count, which relies on the time text being equally long for every second it
    // may show.
    EXPECT_TRUE(run_until([&] {
        watcher->pump();
        return watcher->received.size() >= head_end + 4 + events.size() + keepalive(before).size();
    }));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(watcher->received.substr(head_end + 4, events.size()), events);
    const std::string got = watcher->received.substr(head_end + 4 + events.size());
    bool sent_then = false;
    // The second may turn between the two readings, so each one from `before` to `after` is
    // accepted: readings of 100 and 102 allow 100, 101 and 102.
    for (std::time_t at = before; at <= after; ++at) sent_then = sent_then || got == keepalive(at);
    EXPECT_TRUE(sent_then) << got;

    watcher.reset();  // the tab closed
    // The server learns of the close only by running its loop, so watched() does not change at
    // once.
    EXPECT_TRUE(run_until([&] { return !server_.watched(); }));
}

TEST_F(StatusServerTest, RefusesWatchersOverTheBound) {
    std::vector<std::unique_ptr<Client>> watchers;
    // From two addresses, each well inside its share of the connections.
    for (std::size_t i = 0; i < kHttpMaxWatchers; ++i) {
        watchers.push_back(watch(0, loopback(1 + i % 2)));
        ASSERT_FALSE(watchers.back()->closed);
    }
    auto over = connect();
    over->send(request("GET", "/api/events"));
    const std::optional<Answer> refused = answer(*over);
    ASSERT_TRUE(refused);
    // The bound on watchers refuses with an answer and keeps the connection open, unlike the bound
    // on connections, which closes the newcomer.
    EXPECT_EQ(refused->result_int(), 503U);
    EXPECT_EQ((*refused)["Retry-After"], std::to_string(kHttpRetryAfter.count()));

    watchers.front().reset();  // one leaves: the same connection may watch now
    // The place counts as free only once the server has seen the first watcher go.
    monitor_test::run_due(io_);
    over->send(request("GET", "/api/events"));
    EXPECT_TRUE(run_until([&] {
        over->pump();
        return over->received.find("event: state") != std::string::npos;
    }));
    EXPECT_NE(over->received.find("event: state"), std::string::npos);
}

// An event is made once and the same bytes go to every watcher, in the
// order pushed, whoever came first.
TEST_F(StatusServerTest, EveryWatcherGetsTheSameEvents) {
    std::vector<std::unique_ptr<Client>> watchers;
    // All are watching before the first push, so each is due every event.
    for (int i = 0; i < 3; ++i) watchers.push_back(watch());
    const std::string pushed[][2] = {{"device", "{\"device\":\"电站 \\\"1\\\"\",\"age_s\":3}"},
                                     {"host", "{\"database\":{\"bytes\":4096}}"},
                                     {"device", "{\"device\":\"two\"}"}};
    std::string expected;
    for (const auto& [name, data] : pushed) {
        server_.push(name.c_str(), data);
        // The expected bytes come from sse_event() itself, whose format has a test of its own
        // below; this one is about order and completeness.
        expected += sse_event(name, data);
    }
    const std::string state = "event: state\ndata: state\n\n";
    for (const auto& watcher : watchers) {
        const std::size_t opening = watcher->received.find(state);
        ASSERT_NE(opening, std::string::npos);
        const std::size_t events = opening + state.size();
        EXPECT_TRUE(run_until([&] {
            watcher->pump();
            return watcher->received.size() >= events + expected.size();
        }));
        // Compares to the end of what arrived, so a repeated or extra event fails too. No
        // keepalive can slip in, as the clock is not moved.
        EXPECT_EQ(watcher->received.substr(events), expected);
    }
}

// A browser that stopped reading holds at most the backlog in the host (and
// what the sockets buffer); it is dropped and the others miss nothing.
TEST_F(StatusServerTest, DropsAWatcherThatStopsReading) {
    auto reader = watch();
    // Gets a small receive buffer and is not read again until the end, so the server's data for it
    // piles up.
    auto stalled = watch(4096);
    const std::string event_data = "\"" + std::string(4000, 'x') + "\"";
    const std::string event = sse_event("device", event_data);
    // About four backlogs' worth of events, to overflow the backlog even after the sockets'
    // buffers have taken their part. One event is 4024 bytes, so a backlog of 256 KiB would give
    // 1048576 / 4024 = 260 pushes.
    const std::size_t pushes = 4 * kHttpWatcherBacklog / event.size();
    // Drops the head and the first event, so that the sizes below count pushed events only.
    reader->received.clear();
    for (std::size_t i = 0; i < pushes; ++i) {
        server_.push("device", event_data);
        // The loop runs and the reader reads after each push; otherwise the reader would fall
        // behind as well and could be dropped.
        monitor_test::run_due(io_);
        reader->pump();
    }
    EXPECT_TRUE(run_until([&] {
        reader->pump();
        return reader->received.size() >= pushes * event.size();
    }));
    EXPECT_EQ(reader->received.size(), pushes * event.size());
    EXPECT_FALSE(reader->closed);
    EXPECT_TRUE(server_.watched());

    // Reads the stalled client for the first time since its stream opened: first what the sockets
    // still held, then the end.
    ASSERT_TRUE(closes(*stalled)) << "dropped";
    // The head and the first event are still counted in here, and even so it is less than what was
    // pushed.
    EXPECT_LT(stalled->received.size(), pushes * event.size());
}

TEST_F(StatusServerTest, StopClosesTheListenerAndEveryConnection) {
    auto client = connect();
    auto watcher = watch();
    server_.stop();
    // Must hold at once, before the loop has run again.
    EXPECT_FALSE(server_.watched());
    EXPECT_TRUE(closes(*client));
    EXPECT_TRUE(closes(*watcher));
    tcp::socket late(io_);
    boost::system::error_code ec;
    // port() still gives the old number after stop(), and the refusal shows that nobody listens
    // there. TearDown() stops the server once more, so stop() has to bear a second call.
    late.connect({boost::asio::ip::address_v4::loopback(), server_.port()}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_F(StatusServerTest, StartSaysWhyItCannotListen) {
    // In turn: a port the fixture's server already holds, a name where an address is needed, and a
    // port one past the highest, 65535. The first text ends at the colon because the reason after
    // it comes from the system.
    const std::pair<HttpConfig, std::string> cases[] = {
        {{"127.0.0.1", server_.port(), "", {}},
         "cannot listen on 127.0.0.1:" + std::to_string(server_.port()) + ": "},
        {{"localhost", 0, "", {}}, "\"localhost\" is not an IP address"},
        {{"127.0.0.1", 65536, "", {}}, "port 127.0.0.1:65536 out of range"},
    };
    for (const auto& [config, message] : cases) {
        // An empty callback is enough, since start() throws before a request can arrive.
        StatusServer other(io_, config, {});
        try {
            other.start();
            ADD_FAILURE() << config.listen << ":" << config.port << " started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// A line without the "data: " prefix would be lost to the browser, so CRLF, a lone CR and a lone
// LF each count as one break. "a\r\nb\rc\n" gives a, b, c and an empty last line, and empty data
// still gives one data line.
TEST(StatusServerEvent, EveryLineOfTheDataIsADataLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "event: e\ndata: {}\n\n"},
        {"", "event: e\ndata: \n\n"},
        {"a\nb", "event: e\ndata: a\ndata: b\n\n"},
        {"a\r\nb\rc\n", "event: e\ndata: a\ndata: b\ndata: c\ndata: \n\n"},
    };
    for (const auto& [data, text] : cases) EXPECT_EQ(sse_event("e", data), text) << data;
}

}  // namespace
}  // namespace monitor
