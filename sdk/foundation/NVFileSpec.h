#pragma once
// A path value. The path is kept as UTF-8 text; the UTF-16 form is made on
// first use and cached, so that one shared spec may be asked for it from
// several threads at once. Paths follow the platform's rules: '/' separates
// components and joins parts, and the native form is the UTF-8 text itself.
// Texts written on Windows keep their meaning where it matters: "C:/..." and
// "//server/share" are absolute, as is anything that starts with '/'.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

struct NVFileStat {
    std::int64_t size = 0;        // bytes
    std::int64_t accessTime = 0;  // seconds since 1970-01-01 00:00 UTC; 0 when unknown
    std::int64_t modifyTime = 0;
    std::int64_t createTime = 0;
    bool isDirectory = false;
    bool isRegularFile = false;
};

class NVFileSpec;

// One part of a path given to a constructor: another file spec, a text in
// UTF-8 or in the native encoding, or a UTF-16 text. A null text is "no part".
class NVFileSpecPart {
public:
    NVFileSpecPart(const NVFileSpec& spec);
    NVFileSpecPart(const char* text) : m_text(text) {}
    NVFileSpecPart(const char16_t* wide) : m_wide(wide) {}
    NVFileSpecPart(std::nullptr_t) {}

private:
    friend class NVFileSpec;
    const char* m_text = nullptr;
    const char16_t* m_wide = nullptr;
    bool m_isSpec = false;
};

class NVFileSpec {
public:
    static constexpr NVStatus kDeleteError = 3030;      // "delete error"
    static constexpr NVStatus kMoveError = 3031;        // "move error"
    static constexpr NVStatus kCreateDirError = 3032;   // "createdir error"
    static constexpr NVStatus kInvalidFileSpec = 3033;  // "invalid filespec error"
    static constexpr NVStatus kFileNotFound = 3035;     // "The file was not found"
    static constexpr NVStatus kMktempError = 3037;      // "mktemp error"

    // Encoding flags of texts given to the constructors.
    static constexpr int kNative = 0;
    static constexpr int kUTF8 = 1;

    static constexpr char kSeparator = '/';

    NVFileSpec() = default;
    // One text; a null text gives an empty file spec. A text that is not
    // valid in its encoding also gives an empty spec: a path cut at the
    // invalid sequence could name another file.
    NVFileSpec(const char* path, int encoding);
    explicit NVFileSpec(const char16_t* path);
    static NVFileSpec fromWide(const char16_t* path) { return NVFileSpec(path); }
    // Two or three parts joined with '/'. Texts among them are read in the
    // given encoding.
    NVFileSpec(NVFileSpecPart first, NVFileSpecPart second, int encoding = kUTF8);
    NVFileSpec(NVFileSpecPart first, NVFileSpecPart second, NVFileSpecPart third, int encoding = kUTF8);
    NVFileSpec(const NVFileSpec& other);
    NVFileSpec& operator=(const NVFileSpec& other);
    ~NVFileSpec();

    // Combines up to three UTF-8 texts: every further part is joined after the
    // trailing separators of the text so far have been dropped. A null first
    // part gives an empty spec. Throws NVUtilException(8) without memory.
    void setFromParts(const char* first, const char* second = nullptr, const char* third = nullptr);

    bool operator==(const NVFileSpec& other) const;
    bool operator!=(const NVFileSpec& other) const { return !(*this == other); }
    // Byte-wise order of the UTF-8 texts; false whenever either is null.
    bool operator<(const NVFileSpec& other) const;
    bool operator<=(const NVFileSpec& other) const;
    bool operator>(const NVFileSpec& other) const;
    bool operator>=(const NVFileSpec& other) const;

    const char* getUTF8String() const { return m_utf8; }
    const char* getNativeString() const { return m_utf8; }
    // The UTF-16 form, made on first use; null for an empty spec or a path
    // that is not valid UTF-8. Valid as long as the spec is unchanged.
    const char16_t* getWideString() const;
    bool isEmpty() const { return !m_utf8 || !*m_utf8; }
    bool isAbsolute() const;

    // Path arithmetic: see the implementation for the exact rules.
    const char* getBaseName() const;  // points into the UTF-8 text
    NVFileSpec getParent() const;
    const char* getSuffix() const;  // points into the UTF-8 text
    NVFileSpec replaceSuffix(const char* suffix) const;
    // The path without the base name's suffix, and its length.
    std::size_t getLengthWithoutSuffix() const;
    NVFileSpec getPathWithoutSuffix() const;

    // Splits the path into its root and names, resolving "." and "..".
    NVStatus getComponents(std::vector<NVFileSpec>& components) const;
    static NVFileSpec fromComponents(const std::vector<NVFileSpec>& components);
    // This spec becomes the target's path relative to the base's directory.
    NVStatus makeRelative(const NVFileSpec& base, const NVFileSpec& target);

    // File-system queries.
    bool exists() const;
    NVStatus stat(NVFileStat& out) const;
    bool isDirectory() const;
    // A regular file or a link to one: not a pipe, device or folder, whose
    // opening may block or never end.
    bool isRegularFile() const;
    std::int64_t getFileSize() const;
    std::int64_t getAccessTime() const;
    static bool existsPath(const char* nativePath);

    // File-system changes.
    NVStatus deleteFile() const;
    static NVStatus deletePath(const char* nativePath);
    static bool isValidPath(const char* path);
    NVStatus makeDirectory(bool withParents) const;
    NVStatus listDirectory(std::vector<NVFileSpec>& files, std::vector<NVFileSpec>& directories) const;
    NVStatus listTree(std::vector<NVFileSpec>& files) const;
    NVStatus copyFile(const NVFileSpec& target) const;
    NVStatus copyTree(const NVFileSpec& target) const;
    NVStatus moveFile(const NVFileSpec& target) const;
    NVStatus moveTree(const NVFileSpec& target) const;
    NVStatus deleteTree(bool recursive) const;
    NVStatus touch() const;

    std::FILE* fopen(const char* mode) const;
    std::FILE* freopen(const char* mode, std::FILE* file) const;

    // The running program's path (through /proc, or without it the path the
    // kernel executed), or failing that a search for the name.
    NVStatus findInPath(const char* programName);

    static NVFileSpec getCurrentDirectory();
    static NVFileSpec getTempDirectory();
    // An empty spec becomes the temporary directory, a spec that is not an
    // existing directory becomes ".".
    NVFileSpec toWorkingDirectory() const;
    // Creates a new empty file with a unique name in the directory.
    static NVStatus makeTempFile(const NVFileSpec& directory, const char* prefix, NVFileSpec& out);

private:
    friend class NVFileSpecPart;

    void adopt(char* utf8);
    void setFromPartList(const NVFileSpecPart* parts, int count, int encoding);
    std::size_t baseNameStart(std::size_t& trimmedLength) const;
    NVStatus copyTreeInto(const NVFileSpec& target, std::vector<NVFileSpec>& created) const;

    char* m_utf8 = nullptr;  // malloc'd; null for an empty spec
    // Published once with a compare-exchange; dropped whenever m_utf8 changes.
    mutable std::atomic<char16_t*> m_wide{nullptr};
};

inline NVFileSpecPart::NVFileSpecPart(const NVFileSpec& spec) : m_text(spec.getUTF8String()), m_isSpec(true) {}

} // namespace Norvane
