/*
 * Splits location texts into scheme, separator, authority, path, file name and query, and joins
 * such parts back into text or a file spec. The file-spec constructor and parse fill the same
 * members; toStringImpl and toFileSpec read them. A path is held without its last '/', which
 * getPathAndQuery and toFileSpec put back when the path is not empty. The kind decides how much is
 * printed: an empty one prints nothing, a relative one leaves out scheme and authority. Parsing
 * does not percent-decode.
 */
#include "foundation/URI.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/NVFileSpec.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

const char* const uriSchemeNames[5] = {"file", "ftp", "http", "https", "mailto"};

namespace {

constexpr char kSep = NVFileSpec::kSeparator;

std::string orEmpty(const char* text) { return text ? std::string(text) : std::string(); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
    return text;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" or "C|" at the start.
bool startsWithDrive(const std::string& text)
{
    return text.size() >= 2 && isAsciiLetter(text[0]) && (text[1] == ':' || text[1] == '|');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool needsPercent(unsigned char c)
{
    if (c >= 0x80) {
        return true;
    }
    // strchr also finds the terminator of the set, so a zero byte has to be ruled out separately.
    return std::strchr(" \"#%+<>[\\]^`{|}~", c) != nullptr && c != '\0';
}

// The query text: parameters joined by '&'; encoding turns only ' ' and ':'.
std::string queryText(const std::vector<URI::QueryParameter>& parameters, bool encode)
{
    std::string out;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) {
            out += '&';
        }
        const std::string text = parameters[i].toString();
        if (!encode) {
            out += text;
            continue;
        }
        for (char c : text) {
            if (c == ' ') {
                out += '+';
            } else if (c == ':') {
                out += "%3A";
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::unique_ptr<char[]> toCString(const std::string& text)
{
    auto out = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(out.get(), text.c_str(), text.size() + 1);
    return out;
}

} // namespace

std::string percentEncode(const char* text)
{
    std::string out;
    if (!text) {
        return out;
    }
    const std::size_t length = std::strlen(text);
    out.reserve(length + 20);
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, so that a byte such as 0xC3 passes the 0x80 test and prints as "%C3"; a
        // negative char would widen and print more than two digits.
        const auto c = static_cast<unsigned char>(text[i]);
        if (needsPercent(c)) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%.2X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string percentDecode(const char* text)
{
    std::string out;
    if (!text) {
        return out;
    }
    for (const char* p = text; *p; ++p) {
        if (*p == '%') {
            const int hi = hexValue(p[1]);
            // p[2] is read only when p[1] is a hexadecimal digit, so the look-ahead cannot pass
            // the terminator: for "%4" at the end, p[1] is '4', p[2] is the zero, and the '%' is
            // kept.
            const int lo = hi < 0 ? -1 : hexValue(p[2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // With the loop's own step this passes three characters: "%41" gives 4 * 16 + 1 =
                // 65, 'A'.
                p += 2;
                continue;
            }
            out += '%';
        } else if (*p == '+') {
            out += ' ';
        } else {
            out += *p;
        }
    }
    return out;
}

URI::URI(const NVFileSpec& file)
{
    try {
        m_scheme = uriSchemeNames[0];
        m_separator = "://";
        m_kind = file.isAbsolute() ? kAbsolute : kRelative;

        // The directory without its trailing separator: the parent "C:/" of a
        // drive-rooted file becomes "C:", and the root "/" becomes empty.
        // Backslashes are ordinary name characters here and stay as they are.
        const NVFileSpec parent = file.getParent();
        m_path = orEmpty(parent.getUTF8String());
        if (!m_path.empty() && m_path.back() == kSep) {
            m_path.pop_back();
        }

        m_fileName = orEmpty(file.getBaseName());
        if (!m_fileName.empty() && m_fileName.back() == kSep) {
            m_fileName.pop_back();
        }
        if (!m_fileName.empty() && m_fileName.front() == kSep) {
            m_fileName.erase(0, 1);
        }
    } catch (const std::bad_alloc&) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
}

URI::URI(const char* text)
{
    parse(text);
}

// A password is written only after a user, and -1 stands for no port: user "u", password "p", host
// "h" and port 21 give "u:p@h:21".
std::string URI::getAuthority() const
{
    std::string out;
    if (!m_user.empty()) {
        out += m_user;
        if (!m_password.empty()) {
            out += ':';
            out += m_password;
        }
        out += '@';
    }
    out += m_host;
    if (m_port != -1) {
        out += ':';
        out += std::to_string(m_port);
    }
    return out;
}

std::string URI::getPathAndQuery(bool encode) const
{
    std::string out;
    if (!m_path.empty()) {
        out += encode ? percentEncode(m_path.c_str()) : m_path;
        out += '/';
    }
    if (!m_fileName.empty()) {
        out += encode ? percentEncode(m_fileName.c_str()) : m_fileName;
    }
    if (!m_queryParameters.empty()) {
        out += '?';
        out += queryText(m_queryParameters, encode);
    }
    return out;
}

std::string URI::toStringImpl(bool encode) const
{
    if (m_kind == kEmpty) {
        return {};
    }
    std::string out;
    if (m_kind == kAbsolute) {
        out = m_scheme + m_separator + getAuthority();
        if (m_path.empty() || m_path.front() != '/') {
            out += '/';
        }
    }
    out += getPathAndQuery(encode);
    return out;
}

std::unique_ptr<char[]> URI::toNewString() const
{
    return toCString(toString());
}

std::unique_ptr<char[]> URI::toNewEncodedString() const
{
    return toCString(toEncodedString());
}

NVStatus URI::toFileSpec(NVFileSpec& out, int encoding) const
{
    if (m_kind == kAbsolute && m_scheme != uriSchemeNames[0]) {
        return kInvalidProtocol;
    }
    std::string text;
    if (!m_host.empty()) {
        std::string host = m_host;
        // parse keeps the slashes in front of a network host, so they are stripped before exactly
        // two are written: host "//server", path "share" and name "a.jpg" give
        // "//server/share/a.jpg".
        host.erase(0, host.find_first_not_of(kSep));
        text = std::string(2, kSep) + host + kSep;
    }
    if (!m_path.empty()) {
        text += m_path;
        text += kSep;
    }
    // The whole name: a '?' is an ordinary character of a file name here, and
    // locations made from file specs never carry a query.
    text += m_fileName;
    // An absolute location without host or drive is rooted: its empty path
    // stands for "/" (the directory of "/a.jpg").
    if (m_kind == kAbsolute && m_host.empty() && !startsWithDrive(m_path) &&
        (text.empty() || text.front() != kSep)) {
        text.insert(text.begin(), kSep);
    }
    out = NVFileSpec(text.c_str(), encoding);
    return NV_SUCCESS;
}

void URI::parse(const char* input)
{
    *this = URI();
    const std::string text = orEmpty(input);
    m_port = -1;

    std::string rest;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        m_kind = kRelative;
        rest = text;
    } else {
        m_scheme = text.substr(0, colon);
        m_kind = kAbsolute;
        std::size_t after = colon + 1;
        m_separator = ":";
        for (int i = 0; i < 2 && after < text.size() && text[after] == '/'; ++i, ++after) {
            m_separator += '/';
        }
        rest = text.substr(after);
    }

    // The query starts at the last '?' before the first '='.
    std::string query;
    // In "a?b.jpg?x=1" the search back from '=' finds the second '?', so the name keeps the first
    // one and the query is "x=1".
    const std::size_t equals = rest.find('=');
    const std::size_t question = rest.rfind('?', equals == std::string::npos ? std::string::npos : equals);
    if (question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.erase(question);
    }

    const bool isFile = lowered(m_scheme) == uriSchemeNames[0];
    if (m_kind == kAbsolute && !isFile) {
        const std::size_t slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        const std::size_t at = authority.find('@');
        if (at != std::string::npos) {
            const std::string userInfo = authority.substr(0, at);
            const std::size_t split = userInfo.find(':');
            m_user = userInfo.substr(0, split);
            m_password = split == std::string::npos ? std::string() : userInfo.substr(split + 1);
            authority.erase(0, at + 1);
        }
        // A ':' that ends the authority stays part of the host.
        const std::size_t portColon = authority.find(':');
        if (portColon != std::string::npos && portColon + 1 < authority.size()) {
            m_host = authority.substr(0, portColon);
            const std::string digits = authority.substr(portColon + 1);
            long port = 0;
            // Nine digits at most keep the value at or below 999999999, which fits std::int32_t.
            // One bad character clears valid for good, and the port becomes -1 while the host
            // keeps the text before the ':'.
            bool valid = !digits.empty() && digits.size() <= 9;
            for (char c : digits) {
                valid = valid && c >= '0' && c <= '9';
                port = valid ? port * 10 + (c - '0') : port;
            }
            m_port = valid ? static_cast<std::int32_t>(port) : -1;
        } else {
            m_host = authority;
        }
    }

    std::string directory;
    if (isFile && m_kind == kAbsolute) {
        // One leading '/' is skipped unless a second follows.
        bool rooted = false;
        // Dropping the slash of "/C:/a.jpg" puts the drive letter first, where startsWithDrive
        // looks. Two slashes stay, since they announce a host.
        if (rest.size() >= 1 && rest[0] == '/' && !(rest.size() >= 2 && rest[1] == '/')) {
            rest.erase(0, 1);
            rooted = true;
        }
        std::size_t split = rest.rfind('/');
        if (split == std::string::npos) {
            split = rest.rfind('\\');
        }
        directory = split == std::string::npos ? std::string() : rest.substr(0, split);
        m_fileName = split == std::string::npos ? rest : rest.substr(split + 1);
        if (startsWithDrive(directory)) {
            const std::size_t firstSlash = directory.find('/');
            const std::size_t bar = directory.find('|');
            // Only a '|' in the first component is the drive's: "C|/x" becomes "C:/x", while the
            // one in "C:/a|b" is part of a name.
            if (bar != std::string::npos && (firstSlash == std::string::npos || bar < firstSlash)) {
                directory[bar] = ':';
            }
        } else if (rooted) {
            // "file:///data/a.jpg" is the rooted path /data/a.jpg; the empty
            // path of "file:///a.jpg" already stands for the root.
            if (!directory.empty()) {
                directory.insert(directory.begin(), '/');
            }
        } else if (!directory.empty()) {
            // Without a drive the first component, with any slashes before
            // it, is the host ("file:////server/share/a.jpg").
            const std::size_t nameStart = directory.find_first_not_of('/');
            // For "//server/share" the name starts at 2 and the host ends at 8, giving host
            // "//server" and path "share". The slashes stay in the host so that toStringImpl
            // prints them again. A directory of slashes alone has no name start; the search from 0
            // then gives an empty host.
            const std::size_t hostEnd = directory.find('/', nameStart == std::string::npos ? 0 : nameStart);
            m_host = directory.substr(0, hostEnd);
            directory = hostEnd == std::string::npos ? std::string() : directory.substr(hostEnd + 1);
        }
        m_path = directory;
    } else {
        const std::size_t split = rest.rfind('/');
        m_path = split == std::string::npos ? std::string() : rest.substr(0, split);
        m_fileName = split == std::string::npos ? rest : rest.substr(split + 1);
    }

    // Parameters split at '&'; the list ends at the first piece without '='.
    std::size_t start = 0;
    // A query ending in '&' makes start equal to its size; substr then gives an empty piece, which
    // has no '=' and ends the loop.
    while (question != std::string::npos && start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            break;
        }
        // The first '=' splits name from value: "x=1&y=a=b&z" yields x with "1" and y with "a=b",
        // then stops at "z".
        m_queryParameters.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        if (amp == std::string::npos) {
            break;
        }
        start = amp + 1;
    }
}

void URI::setScheme(const char* text)
{
    m_scheme = lowered(orEmpty(text));
    if (m_scheme == "http" || m_scheme == "ftp") {
        m_separator = "://";
    } else if (m_scheme == "file") {
        m_separator = ":/";
    } else if (m_scheme == "mailto") {
        m_separator = ":";
    }
    updateKind();
}

void URI::setUser(const char* text)
{
    m_user = orEmpty(text);
    updateKind();
}

void URI::setPassword(const char* text)
{
    m_password = orEmpty(text);
    updateKind();
}

void URI::setHost(const char* text)
{
    m_host = lowered(orEmpty(text));
    updateKind();
}

// Every negative value becomes -1, the one that getAuthority takes for no port. The kind does not
// depend on the port, so updateKind is not called.
void URI::setPort(std::int32_t port)
{
    m_port = port < 0 ? -1 : port;
}

void URI::setPath(const char* text)
{
    m_path = orEmpty(text);
    updateKind();
}

void URI::setFileName(const char* text)
{
    m_fileName = orEmpty(text);
    updateKind();
}

void URI::setSeparator(const char* text)
{
    m_separator = orEmpty(text);
}

// Works from the current members alone, so the order of the setters does not change the final
// kind, though it may pass through others: a user set before scheme and host gives kEmpty until
// both are there. Without both of them, a user or password makes the location empty even when it
// has a path.
void URI::updateKind()
{
    if (!m_scheme.empty() && !m_host.empty()) {
        m_kind = kAbsolute;
    } else if ((m_path.empty() && m_fileName.empty()) || !m_user.empty() || !m_password.empty()) {
        m_kind = kEmpty;
    } else {
        m_kind = kRelative;
    }
}

// The pointer goes into the parameter's own string, so it must not be used after the list changes
// or the URI is gone. Names compare by exact case, and an empty value gives "", not null.
const char* URI::getQueryParameter(const char* name) const
{
    if (!name) {
        return nullptr;
    }
    for (const QueryParameter& p : m_queryParameters) {
        if (p.name == name) {
            return p.value.c_str();
        }
    }
    return nullptr;
}

void URI::removeQueryParameter(const char* name)
{
    if (!name) {
        return;
    }
    std::erase_if(m_queryParameters, [name](const QueryParameter& p) { return p.name == name; });
}

// Duplicates are kept; as lookup takes the first match, an appended parameter does not override an
// earlier one of the same name.
void URI::appendQueryParameters(const std::vector<QueryParameter>& list)
{
    m_queryParameters.insert(m_queryParameters.end(), list.begin(), list.end());
}

void URI::setQueryParameterNameCase(bool lower)
{
    for (QueryParameter& p : m_queryParameters) {
        std::transform(p.name.begin(), p.name.end(), p.name.begin(), lower ? lowerAscii : upperAscii);
    }
}

} // namespace Norvane
