#pragma once
// A minimal HTTP/1.1 client for tests: one request per connection over the
// loopback address, and a way to find a free loopback port.
#include <cstdint>
#include <map>
#include <string>

namespace Norvane::test {

struct HttpReply {
    // 0 when the server closed the connection without sending anything
    // (or could not be reached).
    int status = 0;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
    // The raw bytes received.
    std::string raw;
    bool connected = false;

    std::string header(const std::string& lowerName) const
    {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends "<method> <target> HTTP/1.1" with "Connection: close" to
// 127.0.0.1:port and reads until the server closes. Gives up after the
// timeout.
HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      int timeoutMs = 30000);

inline HttpReply httpGet(std::uint16_t port, const std::string& target) { return httpRequest(port, "GET", target); }

// A loopback port that nothing listened on a moment ago.
std::uint16_t findFreeLoopbackPort();

// Percent-encodes a query value.
std::string urlEncode(const std::string& text);

} // namespace Norvane::test
