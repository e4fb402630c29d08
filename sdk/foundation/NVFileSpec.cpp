/*
 * Holds a file path as one malloc'd UTF-8 text and does path arithmetic and file-system work on
 * it. Constructors send their parts through setFromPartList, which converts them to UTF-8, and
 * setFromParts, which joins them; adopt then swaps in the new text and drops the cached UTF-16
 * form. A null text is the empty spec, which the methods test for before using it. The tree
 * operations build on listEntries and recurse through directories, leaving links unfollowed below
 * the starting directory.
 */
#include "foundation/NVFileSpec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"

namespace Norvane {

void StatusData::pushFileSpec(const NVFileSpec& spec)
{
    const char* path = spec.getUTF8String();
    pushString(path ? path : "");
}

namespace {

bool isSeparator(char c) { return c == NVFileSpec::kSeparator; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Allocates with malloc because adopt and the destructor release the text with free. The length is
// passed in so that callers can copy just the front of a path, as getParent does.
char* duplicateText(const char* text, std::size_t length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Closes the directory on every way out of listEntries, including an exception from copying a
// path.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entries of a directory but "." and "..", split into directories and the
// rest. A symbolic link is listed as a file, never followed: walking or
// deleting a tree must not leave it through a link (nor loop through one).
// readError tells whether the listing ended on an error rather than its end.
NVStatus listEntries(const NVFileSpec& dir, std::vector<NVFileSpec>& files, std::vector<NVFileSpec>& directories,
                     bool& readError)
{
    readError = false;
    DirHandle handle(opendir(dir.getUTF8String()));
    if (!handle) {
        return NVFileSpec::kInvalidFileSpec;
    }
    for (;;) {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so errno must be cleared before each call.
        errno = 0;
        const dirent* entry = readdir(handle.get());
        if (!entry) {
            readError = errno != 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        NVFileSpec child(dir, name, NVFileSpec::kUTF8);
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems do not report the entry type. lstat is used for them because stat
        // would follow a link and report its target as a directory.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            isDir = lstat(child.getUTF8String(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        (isDir ? directories : files).push_back(child);
    }
    return NV_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and value operations

NVFileSpec::NVFileSpec(const char* path, int encoding)
{
    const NVFileSpecPart part(path);
    setFromPartList(&part, 1, encoding);
}

NVFileSpec::NVFileSpec(const char16_t* path)
{
    const NVFileSpecPart part(path);
    setFromPartList(&part, 1, kUTF8);
}

NVFileSpec::NVFileSpec(NVFileSpecPart first, NVFileSpecPart second, int encoding)
{
    const NVFileSpecPart parts[] = {first, second};
    setFromPartList(parts, 2, encoding);
}

NVFileSpec::NVFileSpec(NVFileSpecPart first, NVFileSpecPart second, NVFileSpecPart third, int encoding)
{
    const NVFileSpecPart parts[] = {first, second, third};
    setFromPartList(parts, 3, encoding);
}

NVFileSpec::NVFileSpec(const NVFileSpec& other)
{
    // The cached UTF-16 form is not copied; getWideString makes it again for the copy when asked.
    if (other.m_utf8) {
        m_utf8 = duplicateText(other.m_utf8, std::strlen(other.m_utf8));
    }
}

NVFileSpec& NVFileSpec::operator=(const NVFileSpec& other)
{
    if (this != &other) {
        // The copy is made before adopt frees the old text, so running out of memory throws and
        // leaves this spec as it was.
        adopt(other.m_utf8 ? duplicateText(other.m_utf8, std::strlen(other.m_utf8)) : nullptr);
    }
    return *this;
}

NVFileSpec::~NVFileSpec()
{
    // The two forms come from different allocators: the UTF-8 text from malloc, the wide one from
    // new[].
    std::free(m_utf8);
    delete[] m_wide.load();
}

// Takes ownership of `utf8`, which must be null or come from malloc and must not be the spec's
// present text. Pointers handed out earlier by getBaseName, getSuffix or getWideString into this
// spec are dead afterwards.
void NVFileSpec::adopt(char* utf8)
{
    delete[] m_wide.exchange(nullptr);
    std::free(m_utf8);
    m_utf8 = utf8;
}

// Texts in UTF-8 are taken byte for byte; native and UTF-16 texts are
// converted, and one that does not convert completely empties the spec.
void NVFileSpec::setFromPartList(const NVFileSpecPart* parts, int count, int encoding)
{
    // Owns the converted texts until setFromParts has copied them, since `texts` only points into
    // them. There is room for three parts, the most a constructor passes.
    std::optional<std::string> converted[3];
    const char* texts[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < count; ++i) {
        const NVFileSpecPart& part = parts[i];
        bool complete = true;
        if (part.m_wide) {
            converted[i] = wideToUTF8(part.m_wide, &complete);
        } else if (part.m_text && !part.m_isSpec && encoding != kUTF8) {
            // A part that comes from another spec is already UTF-8, so it skips the conversion
            // whatever encoding the caller names.
            converted[i] = nativeToUTF8(part.m_text, &complete);
        } else {
            texts[i] = part.m_text;
            continue;
        }
        if (!converted[i]) {
            throw NVUtilException(NV_OUT_OF_MEMORY);
        }
        if (!complete) {
            adopt(nullptr);
            return;
        }
        texts[i] = converted[i]->c_str();
    }
    setFromParts(texts[0], texts[1], texts[2]);
}

// Makes the UTF-16 form on first use and keeps it with the spec, so the caller must not free it.
// Null means an empty spec, a text that does not convert completely, or no memory. Const callers
// may race here, but changing the spec at the same time is not covered.
const char16_t* NVFileSpec::getWideString() const
{
    if (char16_t* cached = m_wide.load(std::memory_order_acquire)) {
        return cached;
    }
    if (!m_utf8) {
        return nullptr;
    }
    bool complete = false;
    const std::optional<std::u16string> wide = utf8ToWide(m_utf8, &complete);
    if (!wide || !complete) {
        return nullptr;  // a cut form would name another file
    }
    char16_t* made = new (std::nothrow) char16_t[wide->size() + 1];
    if (!made) {
        return nullptr;
    }
    std::memcpy(made, wide->c_str(), (wide->size() + 1) * sizeof(char16_t));
    char16_t* expected = nullptr;
    // Publishes the new form only if none is there yet. On failure `expected` receives the pointer
    // already published, which other callers may be holding and which must therefore stay.
    if (!m_wide.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        delete[] made;  // another thread published first; everyone gets its form
        return expected;
    }
    return made;
}

// Joins up to three parts with exactly one separator at each joint on the left side: "a//" and "b"
// give "a/b", and "/" and "x" give "/x". A null first part empties the spec, while a null later
// part is skipped.
void NVFileSpec::setFromParts(const char* first, const char* second, const char* third)
{
    if (!first) {
        adopt(nullptr);
        return;
    }
    const char* rest[2] = {second, third};
    // Each part counts one extra byte, for the separator before it or, with the first, for the
    // terminator. Removing a long-path prefix only shortens the result, so the sum is enough.
    std::size_t total = std::strlen(first) + 1;
    for (const char* part : rest) {
        if (part) {
            total += std::strlen(part) + 1;
        }
    }
    // Built in a new buffer first: a part may be this spec's own text.
    char* out = static_cast<char*>(std::malloc(total));
    if (!out) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    // A long-path prefix that came with a path written on Windows is not
    // part of the name: \\?\C:\x is C:\x, and \\?\UNC\srv\share is
    // \\srv\share (separators of either kind).
    std::size_t length = 0;
    const auto anySeparator = [](char c) { return c == '\\' || c == '/'; };
    // The tests run left to right and stop at the first mismatch, so a short text ends them at its
    // terminator before anything beyond it is read.
    if (anySeparator(first[0]) && anySeparator(first[1]) && first[2] == '?' && anySeparator(first[3])) {
        if (first[4] == 'U' && first[5] == 'N' && first[6] == 'C' && anySeparator(first[7])) {
            out[length++] = '\\';
            out[length++] = '\\';
            first += 8;
        } else {
            first += 4;
        }
    }
    const std::size_t firstLength = std::strlen(first);
    std::memcpy(out + length, first, firstLength);
    length += firstLength;
    for (const char* part : rest) {
        if (!part) {
            continue;
        }
        // Only the end of what is built so far is trimmed. A part that itself starts with a
        // separator keeps it, so "a" and "/b" give "a//b".
        while (length > 0 && isSeparator(out[length - 1])) {
            --length;
        }
        out[length++] = kSeparator;
        const std::size_t partLength = std::strlen(part);
        std::memcpy(out + length, part, partLength);
        length += partLength;
    }
    out[length] = '\0';
    adopt(out);
}

bool NVFileSpec::operator==(const NVFileSpec& other) const
{
    // Two empty specs are equal. Otherwise the bytes decide, with no look at the file system: "a"
    // and "a/" differ though they name the same directory.
    if (!m_utf8 || !other.m_utf8) {
        return !m_utf8 && !other.m_utf8;
    }
    return std::strcmp(m_utf8, other.m_utf8) == 0;
}

bool NVFileSpec::operator<(const NVFileSpec& other) const
{
    // An empty spec on either side makes this and the three comparisons below false.
    return m_utf8 && other.m_utf8 && std::strcmp(m_utf8, other.m_utf8) < 0;
}

bool NVFileSpec::operator<=(const NVFileSpec& other) const
{
    return m_utf8 && other.m_utf8 && std::strcmp(m_utf8, other.m_utf8) <= 0;
}

bool NVFileSpec::operator>(const NVFileSpec& other) const
{
    return m_utf8 && other.m_utf8 && std::strcmp(m_utf8, other.m_utf8) > 0;
}

bool NVFileSpec::operator>=(const NVFileSpec& other) const
{
    return m_utf8 && other.m_utf8 && std::strcmp(m_utf8, other.m_utf8) >= 0;
}

// ---------------------------------------------------------------------------
// Path arithmetic

bool NVFileSpec::isAbsolute() const
{
    if (!m_utf8) {
        return false;
    }
    const char* p = m_utf8;
    if (isSeparator(p[0])) {
        return true;  // also "//server/share"
    }
    // A drive letter needs its separator: "C:/x" is absolute, "C:x" is not.
    return isDriveLetter(p[0]) && p[1] == ':' && isSeparator(p[2]);
}

// Where the last component starts. Trailing separators are skipped first,
// except one that directly follows a ':' (the separator of "C:/" stays);
// trimmedLength receives the length without them.
std::size_t NVFileSpec::baseNameStart(std::size_t& trimmedLength) const
{
    const char* p = m_utf8 ? m_utf8 : "";
    std::size_t n = std::strlen(p);
    // "/a/b/" is trimmed to length 4 and its last component starts at 3. "C:/" keeps length 3 and
    // starts at 3, while "/" is trimmed to 0 and starts at 0; callers handle both roots
    // themselves.
    while (n > 0 && isSeparator(p[n - 1]) && !(n >= 2 && p[n - 2] == ':')) {
        --n;
    }
    trimmedLength = n;
    std::size_t k = n;
    while (k > 0 && !isSeparator(p[k - 1])) {
        --k;
    }
    return k;
}

// Points into the spec's own text and runs to its end, so trailing separators stay: "a/b/" gives
// "b/".
const char* NVFileSpec::getBaseName() const
{
    if (!m_utf8) {
        return nullptr;
    }
    std::size_t n = 0;
    const std::size_t k = baseNameStart(n);
    if (k > 1 && m_utf8[k - 2] == ':' && m_utf8[k] == '\0') {
        return m_utf8;  // "C:/" is its own base name
    }
    return m_utf8 + k;
}

NVFileSpec NVFileSpec::getParent() const
{
    const char* p = m_utf8 ? m_utf8 : "";
    std::size_t n = 0;
    const std::size_t k = baseNameStart(n);
    // No separator is left before the last component: "a" has the parent ".", and "/" is its own
    // parent.
    if (k == 0) {
        return NVFileSpec(isSeparator(p[0]) ? "/" : ".", kUTF8);
    }
    std::size_t length = k;
    // The separator stays when it is part of a root: "/a" gives "/" and "C:/x" gives "C:/", while
    // "/a/b" gives "/a". Roots and "." thus come back unchanged, which getComponents and
    // makeDirectory use to stop climbing.
    if (k != 1 && !(k >= 2 && p[k - 2] == ':')) {
        length = k - 1;  // drop the separator before the last component
    }
    NVFileSpec parent;
    parent.adopt(duplicateText(p, length));
    return parent;
}

const char* NVFileSpec::getSuffix() const
{
    if (!m_utf8) {
        return "";
    }
    const char* dot = std::strrchr(m_utf8, '.');
    return dot ? dot + 1 : "";
}

std::size_t NVFileSpec::getLengthWithoutSuffix() const
{
    if (!m_utf8) {
        return 0;
    }
    std::size_t n = 0;
    const std::size_t k = baseNameStart(n);
    // The search starts at the last component so that a dot in a directory name does not count:
    // "dir.v2/name" keeps all 11 characters, "a/b.tif" gives 3.
    const char* dot = std::strrchr(m_utf8 + k, '.');
    return dot ? static_cast<std::size_t>(dot - m_utf8) : std::strlen(m_utf8);
}

NVFileSpec NVFileSpec::getPathWithoutSuffix() const
{
    NVFileSpec result;
    if (m_utf8) {
        result.adopt(duplicateText(m_utf8, getLengthWithoutSuffix()));
    }
    return result;
}

// Replaces the last suffix or adds one where there is none: with "jpg", "a/b.tif" becomes
// "a/b.jpg" and "a/b" becomes "a/b.jpg". The suffix is given without its dot.
NVFileSpec NVFileSpec::replaceSuffix(const char* suffix) const
{
    const std::string stem(m_utf8 ? m_utf8 : "", getLengthWithoutSuffix());
    const std::string text = stem + "." + (suffix ? suffix : "");
    NVFileSpec result;
    result.adopt(duplicateText(text.c_str(), text.size()));
    return result;
}

// Splits the path by climbing with getParent, then resolves "." and ".." from the root down.
// "/a/./b/../c" gives "/", "a", "c". This works on the text alone, so a ".." after a symbolic link
// is not resolved as the system would. On failure `components` is left empty.
NVStatus NVFileSpec::getComponents(std::vector<NVFileSpec>& components) const
{
    components.clear();
    if (isEmpty()) {
        return kInvalidFileSpec;
    }
    // Names from the leaf up to the root: "C:/", "/" or "." for a relative path.
    std::vector<NVFileSpec> names;
    NVFileSpec current(*this);
    for (;;) {
        // The climb ends where the parent equals the path itself, at a root or at ".".
        NVFileSpec parent = current.getParent();
        if (parent == current) {
            names.push_back(current);
            break;
        }
        names.emplace_back(current.getBaseName(), kUTF8);
        current = parent;
    }

    std::vector<NVFileSpec> kept;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const char* name = it->getUTF8String();
        if (!*name || std::strcmp(name, ".") == 0) {
            continue;
        }
        if (std::strcmp(name, "..") == 0) {
            // ".." cancels the name before it, but never an earlier "..":
            // "../../x" stays two levels up.
            if (kept.empty() || std::strcmp(kept.back().getUTF8String(), "..") == 0) {
                kept.push_back(*it);
                continue;
            }
            // A single absolute entry is the root, so "/.." has nowhere to go.
            if (kept.size() == 1 && kept.front().isAbsolute()) {
                return kInvalidFileSpec;  // above the root
            }
            kept.pop_back();
            continue;
        }
        kept.push_back(*it);
    }
    // Names that cancel out completely, as in "a/..", leave the current directory.
    if (kept.empty()) {
        kept.emplace_back(".", kUTF8);
    }
    components.swap(kept);
    return NV_SUCCESS;
}

NVFileSpec NVFileSpec::fromComponents(const std::vector<NVFileSpec>& components)
{
    if (components.empty()) {
        return NVFileSpec(".", kUTF8);
    }
    NVFileSpec result(components.front());
    for (std::size_t i = 1; i < components.size(); ++i) {
        // Joining trims the separator of a root first, so "/" and "a" give "/a" and not "//a".
        result = NVFileSpec(result, components[i]);
    }
    return result;
}

// Sets this spec to the way from `base` to `target`: "/a/b" to "/a/c/d" gives "../c/d". The work
// is done on copies and this spec is assigned last, so it may itself be one of the arguments, and
// a failure leaves it unchanged.
NVStatus NVFileSpec::makeRelative(const NVFileSpec& base, const NVFileSpec& target)
{
    // Joining a dummy name and taking the parent drops trailing separators.
    NVFileSpec from = NVFileSpec(base, "x").getParent();
    NVFileSpec to = NVFileSpec(target, "x").getParent();
    if (from.exists()) {
        // An existing base that is a file stands for its directory, since ".." steps count from a
        // directory.
        if (!from.isDirectory()) {
            from = from.getParent();
        }
        // Only when both paths exist are relative ones placed under the current directory;
        // otherwise they are compared as written.
        if (to.exists()) {
            const NVFileSpec cwd = getCurrentDirectory();
            if (!from.isAbsolute()) {
                from = NVFileSpec(cwd, from);
            }
            if (!to.isAbsolute()) {
                to = NVFileSpec(cwd, to);
            }
        }
    }
    std::vector<NVFileSpec> fromParts;
    std::vector<NVFileSpec> toParts;
    if (NVStatus status = from.getComponents(fromParts); status != NV_SUCCESS) {
        return status;
    }
    if (NVStatus status = to.getComponents(toParts); status != NV_SUCCESS) {
        return status;
    }
    std::size_t common = 0;
    while (common < fromParts.size() && common < toParts.size() && fromParts[common] == toParts[common]) {
        ++common;
    }
    std::vector<NVFileSpec> result;
    // One ".." for each base component below the common start, then the target's remaining names.
    // For "/a/b" and "/a/c/d" the common count is 2 ("/" and "a").
    for (std::size_t i = common; i < fromParts.size(); ++i) {
        result.emplace_back("..", kUTF8);
    }
    for (std::size_t i = common; i < toParts.size(); ++i) {
        result.push_back(toParts[i]);
    }
    *this = fromComponents(result);  // "." when nothing is left
    return NV_SUCCESS;
}

// ---------------------------------------------------------------------------
// File-system queries

NVStatus NVFileSpec::stat(NVFileStat& out) const
{
    // Cleared first so that a failed query leaves no values from an earlier call.
    out = NVFileStat{};
    struct statx info;
    if (!m_utf8 || statx(AT_FDCWD, m_utf8, 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
        return kFileNotFound;
    }
    out.size = static_cast<std::int64_t>(info.stx_size);
    // stx_mask tells which fields the file system really filled in. A time it does not keep, often
    // the creation time, is reported as 0.
    out.accessTime = (info.stx_mask & STATX_ATIME) ? info.stx_atime.tv_sec : 0;
    out.modifyTime = (info.stx_mask & STATX_MTIME) ? info.stx_mtime.tv_sec : 0;
    out.createTime = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : 0;
    out.isDirectory = S_ISDIR(info.stx_mode);
    out.isRegularFile = S_ISREG(info.stx_mode);
    return NV_SUCCESS;
}

bool NVFileSpec::exists() const { return existsPath(m_utf8); }

bool NVFileSpec::existsPath(const char* nativePath)
{
    struct stat info;
    // stat follows links, so a link whose target is gone does not exist here.
    return nativePath && ::stat(nativePath, &info) == 0;
}

// Follows links, so a link to a directory counts as one here although listEntries puts it among
// the files. A failed query gives false.
bool NVFileSpec::isDirectory() const
{
    NVFileStat info;
    return stat(info) == NV_SUCCESS && info.isDirectory;
}

bool NVFileSpec::isRegularFile() const
{
    NVFileStat info;
    return stat(info) == NV_SUCCESS && info.isRegularFile;
}

std::int64_t NVFileSpec::getFileSize() const
{
    NVFileStat info;
    // -1 marks a failed query, because 0 is the size of an empty file.
    return stat(info) == NV_SUCCESS ? info.size : -1;
}

std::int64_t NVFileSpec::getAccessTime() const
{
    NVFileStat info;
    return stat(info) == NV_SUCCESS ? info.accessTime : 0;
}

// ---------------------------------------------------------------------------
// File-system changes

NVStatus NVFileSpec::deleteFile() const { return deletePath(m_utf8); }

NVStatus NVFileSpec::deletePath(const char* nativePath)
{
    // unlink removes a link and not its target, and a file already gone is reported as an error.
    return (nativePath && unlink(nativePath) == 0) ? NV_SUCCESS : kDeleteError;
}

bool NVFileSpec::isValidPath(const char* path)
{
    if (!path || !*path) {
        return false;
    }
    for (const char* p = path; *p; ++p) {
        // Made unsigned so that the bytes of UTF-8 characters above 127 do not turn negative and
        // fall under the control-character limit.
        const auto c = static_cast<unsigned char>(*p);
        // 31 and not 32 on purpose: the byte 0x1F has always been let through.
        if (c < 31 || std::strchr("*?<>|\"", c)) {
            return false;
        }
    }
    if (const char* colon = std::strchr(path, ':')) {
        // A colon may first appear only after a single character: "C:/x" passes this test, "ab:c"
        // does not.
        if (colon != path + 1) {
            return false;
        }
        // A drive prefix must name something the system knows.
        const char drive[3] = {path[0], ':', '\0'};
        struct stat info;
        // Only a drive name that is missing is refused; any other error, such as denied access,
        // lets the path through.
        if (::stat(drive, &info) != 0 && errno == ENOENT) {
            return false;
        }
    }
    return true;
}

// Succeeds when the directory is already there, so callers may repeat it. With parents, the
// recursion climbs to the nearest existing directory and makes the missing ones on the way back
// down.
NVStatus NVFileSpec::makeDirectory(bool withParents) const
{
    if (isEmpty()) {
        return NV_SUCCESS;
    }
    if (!isValidPath(m_utf8)) {
        return kCreateDirError;
    }
    if (isDirectory()) {
        return NV_SUCCESS;
    }
    if (withParents) {
        const NVFileSpec parent = getParent();
        if (parent != *this) {  // a root is not made again
            if (NVStatus status = parent.makeDirectory(true); status != NV_SUCCESS) {
                return status;
            }
        }
    }
    // The process's umask reduces these permissions.
    if (mkdir(m_utf8, 0777) != 0) {
        return isDirectory() ? NV_SUCCESS : kCreateDirError;  // another thread may have made it
    }
    return NV_SUCCESS;
}

// Adds to both vectors without clearing them; listTree depends on this to gather a whole tree into
// one list.
NVStatus NVFileSpec::listDirectory(std::vector<NVFileSpec>& files, std::vector<NVFileSpec>& directories) const
{
    if (!isDirectory()) {
        return kInvalidFileSpec;
    }
    bool readError = false;
    return listEntries(*this, files, directories, readError);
}

// Collects files at every depth, with links among them, but not the directories. If a subdirectory
// fails, the files found before it stay in the vector.
NVStatus NVFileSpec::listTree(std::vector<NVFileSpec>& files) const
{
    std::vector<NVFileSpec> directories;
    if (NVStatus status = listDirectory(files, directories); status != NV_SUCCESS) {
        return status;
    }
    for (const NVFileSpec& dir : directories) {
        if (NVStatus status = dir.listTree(files); status != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

NVStatus NVFileSpec::copyFile(const NVFileSpec& target) const
{
    struct stat source;
    if (!m_utf8 || !target.m_utf8 || ::stat(m_utf8, &source) != 0 || S_ISDIR(source.st_mode)) {
        return NV_FAILURE;
    }
    struct stat existing;
    // Device and inode together identify a file, so this also catches a hard link or a symbolic
    // link to the source under another name.
    if (::stat(target.m_utf8, &existing) == 0 && existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
        return NV_FAILURE;  // copying a file onto itself would truncate it
    }
    const int in = open(m_utf8, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return NV_FAILURE;
    }
    // An existing target is emptied and keeps its own permissions; the source's mode applies only
    // to a file created here.
    const int out = open(target.m_utf8, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, source.st_mode & 0777);
    if (out < 0) {
        close(in);
        return NV_FAILURE;
    }
    bool ok = true;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // read returns 0 at the end of the file and a negative value on an error, and only the
        // former counts as a full copy.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // write may take fewer bytes than offered, so the rest of the buffer is sent again from
        // where it stopped.
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
        if (!ok) {
            break;
        }
    }
    close(in);
    // close can report a write error that came late, so its result counts. It stands first in the
    // expression so that the file is closed even when the copy has already failed.
    ok = (close(out) == 0) && ok;
    if (!ok) {
        unlink(target.m_utf8);  // no partial copy is left behind
        return NV_FAILURE;
    }
    return NV_SUCCESS;
}

// Copies the contents of this directory into an existing `target`, noting in `created` what was
// not there before. A directory is noted before its contents, so going through the list backwards
// removes children first.
NVStatus NVFileSpec::copyTreeInto(const NVFileSpec& target, std::vector<NVFileSpec>& created) const
{
    std::vector<NVFileSpec> files;
    std::vector<NVFileSpec> directories;
    bool readError = false;
    if (NVStatus status = listEntries(*this, files, directories, readError); status != NV_SUCCESS) {
        return status;
    }
    for (const NVFileSpec& dir : directories) {
        const NVFileSpec into(target, dir.getBaseName());
        const bool existed = into.exists();
        if (NVStatus status = into.makeDirectory(false); status != NV_SUCCESS) {
            return status;
        }
        if (!existed) {
            created.push_back(into);
        }
        if (NVStatus status = dir.copyTreeInto(into, created); status != NV_SUCCESS) {
            return status;
        }
    }
    for (const NVFileSpec& file : files) {
        const NVFileSpec into(target, file.getBaseName());
        const bool existed = into.exists();
        if (NVStatus status = file.copyFile(into); status != NV_SUCCESS) {
            return status;
        }
        // Noted only after success: a copy that breaks off has already removed its own file.
        if (!existed) {
            created.push_back(into);
        }
    }
    // Everything listed has been copied, but a listing that broke off is not the whole tree, and
    // moveTree deletes the source after a success.
    return readError ? NV_FAILURE : NV_SUCCESS;
}

NVStatus NVFileSpec::copyTree(const NVFileSpec& target) const
{
    if (!isDirectory()) {
        return kInvalidFileSpec;
    }
    // Must be asked before makeDirectory, which would make the answer true in every case.
    const bool targetExisted = target.exists();
    if (NVStatus status = target.makeDirectory(true); status != NV_SUCCESS) {
        return status;
    }
    std::vector<NVFileSpec> created;
    const NVStatus status = copyTreeInto(target, created);
    if (status != NV_SUCCESS) {
        // Undo only what this copy made: a target that existed before may
        // hold the caller's own files.
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            if (it->isDirectory()) {
                // rmdir removes only an empty directory, so anything put there by others in the
                // meantime keeps it in place.
                rmdir(it->getUTF8String());
            } else {
                unlink(it->getUTF8String());
            }
        }
        if (!targetExisted) {
            rmdir(target.getUTF8String());
        }
    }
    return status;
}

NVStatus NVFileSpec::moveFile(const NVFileSpec& target) const
{
    if (!m_utf8 || !target.m_utf8) {
        return kMoveError;
    }
    // Within one file system a rename is enough, and it replaces an existing target file in one
    // step.
    if (std::rename(m_utf8, target.m_utf8) == 0) {
        return NV_SUCCESS;
    }
    // Only a move between file systems falls back to copying; another error would not be solved by
    // it.
    if (errno != EXDEV) {
        return kMoveError;
    }
    // Across file systems: copy, make the copy durable, then remove the source.
    if (copyFile(target) != NV_SUCCESS) {
        return kMoveError;
    }
    const int fd = open(target.m_utf8, O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    // The source is removed only once fsync has succeeded, so a crash cannot leave neither file on
    // disk. When the sync or the removal fails, both files remain.
    if (!synced || unlink(m_utf8) != 0) {
        return kMoveError;
    }
    return NV_SUCCESS;
}

NVStatus NVFileSpec::moveTree(const NVFileSpec& target) const
{
    if (!isDirectory()) {
        return kInvalidFileSpec;
    }
    // A rename onto a directory that holds files fails; the copy below then merges into it.
    if (target.m_utf8 && std::rename(m_utf8, target.m_utf8) == 0) {
        return NV_SUCCESS;
    }
    // The source goes only after a complete copy.
    if (copyTree(target) != NV_SUCCESS) {
        return kMoveError;
    }
    deleteTree(true);
    return NV_SUCCESS;
}

NVStatus NVFileSpec::deleteTree(bool recursive) const
{
    // Contents go first because rmdir refuses a directory that is not empty; without `recursive`
    // only an empty one can be removed. The first failure stops the walk and leaves the rest in
    // place.
    if (recursive) {
        std::vector<NVFileSpec> files;
        std::vector<NVFileSpec> directories;
        if (NVStatus status = listDirectory(files, directories); status != NV_SUCCESS) {
            return status;
        }
        for (const NVFileSpec& dir : directories) {
            if (NVStatus status = dir.deleteTree(true); status != NV_SUCCESS) {
                return status;
            }
        }
        for (const NVFileSpec& file : files) {
            if (file.deleteFile() != NV_SUCCESS) {
                return kDeleteError;
            }
        }
    }
    return (m_utf8 && rmdir(m_utf8) == 0) ? NV_SUCCESS : kDeleteError;
}

NVStatus NVFileSpec::touch() const
{
    // Append mode creates a missing file but does not cut an existing one, so its contents stay.
    std::FILE* file = fopen("a+b");
    if (!file) {
        return NV_FAILURE;
    }
    std::fclose(file);
    return NV_SUCCESS;
}

std::FILE* NVFileSpec::fopen(const char* mode) const
{
    if (!mode || !m_utf8) {
        return nullptr;
    }
    char shortMode[11] = {};
    // Copies at most 10 characters into 11 zeroed bytes, so the mode stays terminated even when it
    // is cut.
    std::strncpy(shortMode, mode, 10);
    return std::fopen(m_utf8, shortMode);
}

std::FILE* NVFileSpec::freopen(const char* mode, std::FILE* file) const
{
    if (!mode || !m_utf8 || !file) {
        return nullptr;
    }
    char shortMode[4] = {};
    // Here only three characters are kept, enough for "r+b".
    std::strncpy(shortMode, mode, 3);
    return std::freopen(m_utf8, shortMode, file);
}

// ---------------------------------------------------------------------------
// Well-known places

NVStatus NVFileSpec::findInPath(const char* programName)
{
    char exe[PATH_MAX];
    // readlink adds no terminator and cuts a long path silently. One byte is held back for the
    // terminator, and a result that fills the rest is taken as cut and not used.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof exe - 1) {
        exe[length] = '\0';
        setFromParts(exe);
        return NV_SUCCESS;
    }
    // Without /proc (some containers and chroots): the path the kernel
    // executed, links resolved (absolute when the launcher executed it).
    const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (executed && *executed && realpath(executed, exe)) {
        setFromParts(exe);
        return NV_SUCCESS;
    }
    if (!programName) {
        adopt(nullptr);
        return NV_BAD_PARAMETER;
    }
    // A bare name is looked up in the directories of PATH, in their order, and the first one that
    // has it wins. A name with a separator is a path and skips this search.
    if (!std::strchr(programName, kSeparator)) {
        const char* path = std::getenv("PATH");
        if (path) {
            const std::string dirs(path);
            std::size_t start = 0;
            // With "/bin:/usr/bin" (13 characters) the entries start at 0 and 5; after the last
            // one `start` becomes 14, which ends the loop.
            while (start <= dirs.size()) {
                std::size_t end = dirs.find(':', start);
                if (end == std::string::npos) {
                    end = dirs.size();
                }
                const std::string dir = dirs.substr(start, end - start);
                if (!dir.empty()) {  // an empty entry would join to the root
                    NVFileSpec candidate(dir.c_str(), programName, kNative);
                    if (candidate.exists()) {
                        *this = candidate;
                        return NV_SUCCESS;
                    }
                }
                start = end + 1;
            }
        }
        adopt(nullptr);
        return NV_FAILURE;
    }
    NVFileSpec candidate = isSeparator(programName[0]) ? NVFileSpec(programName, kNative)
                                                        : NVFileSpec(getCurrentDirectory(), programName, kNative);
    if (candidate.exists()) {
        *this = candidate;
        return NV_SUCCESS;
    }
    adopt(nullptr);
    return NV_FAILURE;
}

// Returns an empty spec when the system cannot tell the current directory, for example after it
// was deleted.
NVFileSpec NVFileSpec::getCurrentDirectory()
{
    NVFileSpec result;
    if (char* cwd = getcwd(nullptr, 0)) {
        result.adopt(cwd);  // getcwd allocates with malloc, as adopt expects
    }
    return result;
}

NVFileSpec NVFileSpec::getTempDirectory()
{
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    NVFileSpec result(error ? "." : dir.c_str(), kUTF8);
    // Falls back to the current directory when the system's choice is missing or not a directory,
    // so callers get a spec that is not empty.
    if (!result.isDirectory()) {
        result = NVFileSpec(".", kUTF8);
    }
    return result;
}

// Chooses a directory to work in: an empty spec gives the temporary directory, an existing
// directory gives itself, and anything else gives the current directory.
NVFileSpec NVFileSpec::toWorkingDirectory() const
{
    if (isEmpty()) {
        return getTempDirectory();
    }
    return isDirectory() ? *this : NVFileSpec(".", kUTF8);
}

// The file is created, closed and left empty under a unique name, so the name stays taken until
// the caller deletes it. `out` is set only on success.
NVStatus NVFileSpec::makeTempFile(const NVFileSpec& directory, const char* prefix, NVFileSpec& out)
{
    const NVFileSpec dir = directory.toWorkingDirectory();
    const std::string name = std::string(prefix && *prefix ? prefix : "nvt") + "XXXXXX";
    // `pattern` is a fresh spec with no cached UTF-16 form yet, so changing its text in place
    // leaves nothing out of date.
    NVFileSpec pattern(dir, name.c_str());
    const int fd = mkstemp(pattern.m_utf8);  // fills in the X's of the spec's own text
    if (fd < 0) {
        return kMktempError;
    }
    close(fd);
    out = pattern;
    return NV_SUCCESS;
}

} // namespace Norvane
