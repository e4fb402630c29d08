#include "orr/jp2/jpx/ord_fragment_file.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Names that Windows reserves for devices, with or without a suffix.
bool is_device_name(std::string part)
{
    const std::size_t dot = part.find('.');
    if (dot != std::string::npos)
        part.erase(dot);
    while (!part.empty() && (part.back() == ' '))
        part.pop_back();
    for (char& c : part)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* n : names)
        if (part == n)
            return true;
    return part.size() == 4 && (part.compare(0, 3, "COM") == 0 || part.compare(0, 3, "LPT") == 0) &&
           std::isdigit(static_cast<unsigned char>(part[3]));
}

// The reference's parts below the folder; false when it must be refused.
bool relative_parts(const std::string& reference, std::vector<std::string>& parts)
{
    if (reference.empty() || reference[0] == '/' || reference[0] == '\\')
        return false; // absolute, UNC (\\host\share) and \\?\ or \\.\ device paths
    // A colon makes a drive letter ("C:x"), a URL scheme or a Windows stream
    // name; none of them is a plain relative path.
    if (reference.find(':') != std::string::npos)
        return false;
    std::string part;
    for (std::size_t i = 0; i <= reference.size(); ++i) {
        const char c = i < reference.size() ? reference[i] : '/';
        if (c == '\0')
            return false;
        if (c != '/' && c != '\\') {
            part.push_back(c);
            continue;
        }
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            if (is_device_name(part))
                return false;
            parts.push_back(part);
        }
        part.clear();
    }
    return !parts.empty();
}

} // namespace

std::string ord_resolve_fragment_path(const char* image_path, const char* reference)
{
    if (image_path == nullptr || *image_path == '\0' || reference == nullptr)
        return {};
    std::vector<std::string> parts;
    if (!relative_parts(reference, parts))
        return {};
    std::error_code ec;
    const fs::path folder = fs::canonical(fs::absolute(fs::path(image_path), ec).parent_path(), ec);
    if (ec)
        return {};
    fs::path candidate = folder;
    for (const std::string& p : parts)
        candidate /= p;
    // Symbolic links are followed; the file they lead to must still lie
    // inside the folder.
    const fs::path target = fs::canonical(candidate, ec);
    if (ec)
        return {};
    const std::string folder_text = folder.native();
    const std::string target_text = target.native();
    const std::string prefix = folder_text == "/" ? folder_text : folder_text + "/";
    if (target_text.compare(0, prefix.size(), prefix) != 0 || target_text.size() == prefix.size())
        return {};
    if (!fs::is_regular_file(fs::status(target, ec)) || ec)
        return {};
    return target_text;
}

std::FILE* ord_open_fragment_file(const char* image_path, const char* reference)
{
    const std::string path = ord_resolve_fragment_path(image_path, reference);
    if (path.empty())
        return nullptr;
    // Opened without blocking and checked again through the descriptor, so
    // that a FIFO or device put in the file's place meanwhile is not read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* fp = ::fdopen(fd, "rb");
    if (fp == nullptr)
        ::close(fd);
    return fp;
}
