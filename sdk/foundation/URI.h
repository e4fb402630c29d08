#pragma once
// The location of an image. The worker turns every incoming path into a file
// spec and then into a URI; the URI's text form keys the image cache, and its
// file-spec form is what readers open. Texts are UTF-8 bytes, never case-folded
// or encoded on the way in from a file spec.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;

// "file", "ftp", "http", "https", "mailto".
extern const char* const uriSchemeNames[5];

// Percent-encodes bytes of 0x80 and above and the characters
// space " # % + < > [ \ ] ^ ` { | } ~ as "%XX"; a null text gives "".
std::string percentEncode(const char* text);
// "%XX" (either case) becomes its byte and '+' a space; a '%' without two
// hexadecimal digits after it is kept as it is.
std::string percentDecode(const char* text);

class URI {
public:
    static constexpr NVStatus kInvalidProtocol = 3050;  // "Invalid protocol"

    static constexpr std::int32_t kRelative = 1;  // the text form is the path alone
    static constexpr std::int32_t kAbsolute = 2;  // with scheme, separator and authority
    static constexpr std::int32_t kEmpty = 3;     // the text form is empty

    struct QueryParameter {
        QueryParameter(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
        // A copy always gets "=" whatever the source held.
        QueryParameter(const QueryParameter& other) : name(other.name), value(other.value) {}
        QueryParameter& operator=(const QueryParameter& other)
        {
            name = other.name;
            value = other.value;
            separator = "=";
            return *this;
        }
        std::string toString() const { return name + separator + value; }

        std::string name;
        std::string value;
        std::string separator = "=";
    };

    // All strings empty, port -1, kind empty.
    URI() = default;
    // The location of a file: scheme "file", separator "://", the spec's
    // directory as the path and its base name as the file name. Absolute
    // specs give absolute locations. Throws NVUtilException(8) without memory.
    explicit URI(const NVFileSpec& file);
    explicit URI(const char* text);
    URI(const URI& other) = default;
    URI& operator=(const URI& other) = default;
    ~URI() = default;

    // The text form, not encoded: the image cache's key.
    std::string toString() const { return toStringImpl(false); }
    std::string toEncodedString() const { return toStringImpl(true); }
    std::string toStringImpl(bool encode) const;
    // The text forms as C strings that the caller owns.
    std::unique_ptr<char[]> toNewString() const;
    std::unique_ptr<char[]> toNewEncodedString() const;

    // 0 and the file spec, or 3050 (output untouched) for an absolute location
    // whose scheme is not "file".
    NVStatus toFileSpec(NVFileSpec& out, int encoding) const;

    bool operator==(const URI& other) const { return toString() == other.toString(); }
    bool operator!=(const URI& other) const { return !(*this == other); }

    // Replaces this URI with the one the text describes.
    void parse(const char* text);

    void setScheme(const char* text);
    void setUser(const char* text);
    void setPassword(const char* text);
    void setHost(const char* text);
    void setPort(std::int32_t port);
    void setPath(const char* text);
    void setFileName(const char* text);
    void setSeparator(const char* text);
    void updateKind();

    const std::string& getScheme() const { return m_scheme; }
    const std::string& getUser() const { return m_user; }
    const std::string& getPassword() const { return m_password; }
    const std::string& getHost() const { return m_host; }
    std::int32_t getPort() const { return m_port; }
    const std::string& getPath() const { return m_path; }
    const std::string& getFileName() const { return m_fileName; }
    const std::string& getSeparator() const { return m_separator; }
    std::int32_t getKind() const { return m_kind; }
    const std::vector<QueryParameter>& getQueryParameters() const { return m_queryParameters; }

    // The authority: [user[:password]@]host[:port].
    std::string getAuthority() const;
    // [path/][fileName][?query], the path and file name encoded on request.
    std::string getPathAndQuery(bool encode) const;

    // The value of the first parameter of that name, or null.
    const char* getQueryParameter(const char* name) const;
    void removeQueryParameter(const char* name);
    void appendQueryParameters(const std::vector<QueryParameter>& list);
    void clearQueryParameters() { m_queryParameters.clear(); }
    // Lower-cases (true) or upper-cases every parameter name.
    void setQueryParameterNameCase(bool lower);

private:
    std::string m_scheme;
    std::string m_user;
    std::string m_password;
    std::string m_host;
    std::int32_t m_port = -1;
    std::string m_path;
    std::string m_fileName;
    std::string m_separator;
    std::vector<QueryParameter> m_queryParameters;
    std::int32_t m_kind = kEmpty;
};

} // namespace Norvane
