/*
 * Sends one request over a fresh loopback connection, collects the bytes until the server closes
 * or time runs out, and then parses what arrived. Nothing is thrown for network failures: the
 * reply's connected flag, status and raw bytes tell how far the exchange got. parseReply works on
 * the raw bytes alone, so a reply that was cut short still yields the parts that can be read.
 */
#include "HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace Norvane::test {

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void parseReply(HttpReply& reply)
{
    const std::string& raw = reply.raw;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) {
        return;
    }
    // atoi stops at the space after the number, so "HTTP/1.1 404 Not Found" gives 404. The status
    // is kept even if the header block turns out incomplete.
    reply.status = std::atoi(raw.c_str() + 9);
    if (headEnd == std::string::npos) {
        return;
    }
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < headEnd) {
        // Always found, since headEnd is itself the position of a line end.
        const std::size_t end = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') {
                ++valueStart;
            }
            // A repeated header replaces the earlier value.
            reply.headers[name] = line.substr(valueStart);
        }
        pos = end + 2;
    }
    std::string body = raw.substr(headEnd + 4);
    if (reply.header("transfer-encoding") == "chunked") {
        std::string joined;
        std::size_t at = 0;
        while (at < body.size()) {
            const std::size_t lineEnd = body.find("\r\n", at);
            if (lineEnd == std::string::npos) {
                break;
            }
            // Reads the hexadecimal size and stops at the first other character, so a chunk
            // extension is ignored. For "4\r\nWiki\r\n0\r\n\r\n" the first size is 4, the data
            // starts at 3, and the next chunk is at 1 + 2 + 4 + 2 = 9, where size 0 ends the loop.
            const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
            if (size == 0) {
                break;
            }
            joined += body.substr(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        body = joined;
    }
    reply.body = body;
}

} // namespace

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target, int timeoutMs)
{
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return reply;
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    reply.connected = true;
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // May send only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    // One deadline for the whole reply, not for each read, so a server that trickles bytes cannot
    // extend it. It starts after the request is sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means that the server closed the connection, the normal end because the request asks
        // for it.
        if (n <= 0) {
            break;
        }
        reply.raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    parseReply(reply);
    return reply;
}

std::uint16_t findFreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // Port 0 lets the system choose a free port, which getsockname then reads back. The result is
    // 0 if any step fails.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string urlEncode(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 give valid indexes into hex: 0xC3 becomes "%C3". A slash
    // is kept, which leaves file paths readable.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace Norvane::test
