#include "DesktopEntryWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace Norvane {
namespace {

// A value as the format's string escapes write it. Control characters
// other than tab, newline and return cannot be written; the caller then
// writes nothing rather than an entry that says something else.
bool escapeValue(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ':
            // Readers drop blanks after '='; a leading one must be escaped.
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return false;
            }
            out += c;
        }
    }
    return true;
}

// The Exec field's own layer: the program is one quoted argument, inside
// which '"', '`', '$' and '\' are escaped; '%' starts a field code
// anywhere and is doubled. The string escapes are applied afterwards.
std::string execCommand(const Shortcut& shortcut)
{
    std::string command = "\"";
    for (char c : shortcut.targetPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            command += '\\';
        }
        if (c == '%') {
            command += '%';
        }
        command += c;
    }
    command += '"';
    if (!shortcut.arguments.empty()) {
        command += ' ';
        for (char c : shortcut.arguments) {
            if (c == '%') {
                command += '%';
            }
            command += c;
        }
    }
    return command;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::string DesktopEntryWriter::format(const Shortcut& shortcut, const std::string& name)
{
    const std::pair<const char*, std::string> fields[] = {
        {"Type", "Application"},
        {"Name", name},
        {"Comment", shortcut.description},
        {"Exec", execCommand(shortcut)},
        {"Path", shortcut.workingDirectory},
        {"Icon", shortcut.iconPath},
    };
    std::string text = "[Desktop Entry]\n";
    std::string escaped;
    for (const auto& [key, value] : fields) {
        if (!escapeValue(value, escaped)) {
            return {};
        }
        text += key;
        text += '=';
        text += escaped;
        text += '\n';
    }
    return text;
}

bool DesktopEntryWriter::write(const Shortcut& shortcut, const std::string& linkPath)
{
    if (linkPath.empty()) {
        return false;
    }
    const std::string text = format(shortcut, std::filesystem::path(linkPath).stem().string());
    if (text.empty()) {
        return false;
    }

    // Written beside the link and renamed over it, so that a reader never
    // sees half an entry and a failure leaves no file behind.
    std::string temporary = linkPath + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.data(), linkPath.c_str()) == 0) {
        return true;
    }
    ::unlink(temporary.data());
    return false;
}

} // namespace Norvane
