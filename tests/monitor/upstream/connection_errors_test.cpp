// The texts a broker connection's failures are reported with, without a
// broker or the client library.
#include "monitor/upstream/connection_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace monitor {
namespace {

using Kind = LibraryError::Kind;

TEST(UpstreamConnectionErrors, TheLibrarysLogLinesWithoutTheirPrefixes) {
    // Both the "Error: " in front and the closing period go, so the text can be set into a longer
    // sentence.
    EXPECT_EQ(library_log_error("Error: host name verification failed."),
              "host name verification failed");
    // An OpenSSL line keeps just what follows the "::", without the error number and the routine's
    // name.
    EXPECT_EQ(library_log_error(
                  "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"),
              "certificate verify failed");
    // The period goes even though a space and a newline come after it.
    EXPECT_EQ(library_log_error("Unable to load CA certificates. \n"),
              "Unable to load CA certificates");
    EXPECT_EQ(library_log_error("..."), "");
}

TEST(UpstreamConnectionErrors, CodesAsTheSystemOrTheLibrarySaysThem) {
    const ConnectionErrors errors("10.1.2.3");
    EXPECT_EQ(errors.failure({Kind::Errno, ECONNREFUSED, {}}), std::strerror(ECONNREFUSED));
    EXPECT_EQ(errors.failure({Kind::Resolve, 0, {}}), "the broker's name cannot be resolved");
    // The library's own text is passed on whole, closing period included, unlike a log line.
    EXPECT_EQ(errors.failure({Kind::Other, 0, "The client is not currently connected."}),
              "The client is not currently connected.");
    // With nothing logged there is no check to name, so a TLS failure falls back to the library's
    // text.
    EXPECT_EQ(errors.failure({Kind::Tls, 0, "A TLS error occurred."}), "A TLS error occurred.");
    EXPECT_EQ(errors.setup_failure({Kind::Other, 0, "Invalid arguments provided."}),
              "cannot set the client up: Invalid arguments provided.");
}

TEST(UpstreamConnectionErrors, ATlsFailureNamesTheCheckThatRefusedTheBroker) {
    ConnectionErrors errors("10.1.2.3");
    const LibraryError tls{Kind::Tls, 0, "A TLS error occurred."};
    errors.logged("OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed");
    EXPECT_EQ(errors.failure(tls), "TLS: certificate verify failed");
    // The certificate line logged above is still held, yet the host name line alone makes the
    // text, completed with the host the constructor was given.
    errors.logged("Error: host name verification failed.");
    EXPECT_EQ(errors.failure(tls),
              "TLS: host name verification failed: the broker's certificate is not for 10.1.2.3");
    // Other codes say what they say whatever was logged.
    EXPECT_EQ(errors.failure({Kind::Resolve, 0, {}}), "the broker's name cannot be resolved");
    errors.clear();
    EXPECT_EQ(errors.failure(tls), "A TLS error occurred.");
}

TEST(UpstreamConnectionErrors, TheFirstFourDifferentLinesAreKept) {
    ConnectionErrors errors("broker");
    // "Error: a." and "Error: a" both come down to "a" and take one place, and the empty line
    // takes none. So a, b, c and d fill the four places and e is dropped.
    for (const char* line :
         {"Error: a.", "Error: a", "Error: b", "", "Error: c", "Error: d", "Error: e"})
        errors.logged(line);
    EXPECT_EQ(errors.failure({Kind::Tls, 0, "tls"}), "TLS: a; b; c; d");
}

TEST(UpstreamConnectionErrors, TheLinksOwnReasons) {
    EXPECT_EQ(cannot_make_client(ENOMEM),
              "cannot make a client: " + std::string(std::strerror(ENOMEM)));
    EXPECT_EQ(refused("Connection Refused: not authorised."),
              "refused: Connection Refused: not authorised.");
    EXPECT_EQ(connection_closed(), "the connection was closed");
    EXPECT_EQ(no_keepalive_answer(), "no answer to keepalive");
    EXPECT_EQ(no_answer_within(30), "no answer within 30 s");
}

TEST(UpstreamConnectionErrors, ATlsFileGoneSinceTheStartIsNamedWithItsKey) {
    const std::string ca = testing::TempDir() + "/upstream_errors_ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is checked.
    std::ofstream(ca) << "ca\n";
    TlsConfig tls;
    tls.ca_file = ca;
    // Only ca_file is set here: a certificate and key left at their defaults are not reported.
    EXPECT_FALSE(unreadable_tls_file(tls));
    tls.cert_file = testing::TempDir() + "/upstream_errors_missing.pem";
    // Both paths are missing, and the certificate's key is the one named.
    tls.key_file = tls.cert_file;
    EXPECT_EQ(unreadable_tls_file(tls).value_or("readable"),
              "tls.cert_file " + tls.cert_file + " cannot be read: " + std::strerror(ENOENT));
    // With all three files gone, ca_file is named ahead of cert_file.
    std::remove(ca.c_str());
    EXPECT_EQ(unreadable_tls_file(tls).value_or("readable"),
              "tls.ca_file " + ca + " cannot be read: " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace monitor
