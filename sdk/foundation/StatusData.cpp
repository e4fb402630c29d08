#include "foundation/StatusData.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "foundation/StringConversion.h"

namespace Norvane {

namespace {

struct StatusRecord {
    bool busy = true;
    std::int32_t code = -1;
    std::string note;
    std::vector<std::string> arguments;
    std::size_t cursor = 0;
};

// Created on first use on each thread and kept until the thread ends, so a
// message can be formatted long after the failing call returned. The pointer
// itself is trivially destructible and stays usable while other thread-local
// objects are torn down; the releaser frees the record when the thread exits.
thread_local StatusRecord* t_record = nullptr;

struct RecordReleaser {
    ~RecordReleaser()
    {
        delete t_record;
        t_record = nullptr;
    }
};
thread_local RecordReleaser t_releaser;

StatusRecord* record()
{
    if (!t_record) {
        t_record = new (std::nothrow) StatusRecord;
        (void)&t_releaser; // odr-use registers the releaser for this thread
    }
    return t_record;
}

void reset(StatusRecord* r, NVStatus status)
{
    r->busy = true;
    r->code = -1;
    r->note.clear();
    r->arguments.clear();
    r->cursor = 0;
    r->code = static_cast<std::int32_t>(status);
    r->busy = false;
}

// Writers never fail visibly: an argument that cannot be stored is dropped
// and its directive stays literal in the message.
template <typename MakeText>
void push(MakeText makeText) noexcept
{
    StatusRecord* r = record();
    if (!r) {
        return;
    }
    try {
        r->arguments.push_back(makeText());
    } catch (...) {
    }
}

StatusRecord* readable()
{
    StatusRecord* r = record();
    return (r && !r->busy) ? r : nullptr;
}

} // namespace

void StatusData::begin(NVStatus status)
{
    if (StatusRecord* r = record()) {
        reset(r, status);
    }
}

void StatusData::pushString(const char* text)
{
    push([text] { return text ? std::string(text) : std::string(); });
}
void StatusData::pushString(const std::string& text)
{
    push([&text] { return text; });
}
void StatusData::pushInt(std::int32_t value)
{
    push([value] { return std::to_string(value); });
}
void StatusData::pushUnsigned(std::uint32_t value)
{
    push([value] { return std::to_string(value); });
}

void StatusData::pushDouble(double value)
{
    // The default stream format: six significant digits, shortest of fixed
    // and exponent notation, no trailing zeros.
    push([value] {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << value;
        return out.str();
    });
}

void StatusData::setNote(NVStatus status, const char* text)
{
    StatusRecord* r = record();
    if (!r) {
        return;
    }
    if (r->code != static_cast<std::int32_t>(status)) {
        reset(r, status);
    }
    if (text && *text) {
        try {
            r->note = text;
        } catch (const std::bad_alloc&) {
        }
    }
}

void StatusData::clear()
{
    if (StatusRecord* r = record()) {
        r->busy = true;
        r->code = -1;
        r->note.clear();
        r->arguments.clear();
        r->cursor = 0;
    }
}

NVStatus StatusData::beginReading(std::int32_t& code)
{
    StatusRecord* r = readable();
    if (!r) {
        return NV_STATUSDATA_INIT_ERROR;
    }
    code = r->code;
    r->cursor = 0;
    return NV_SUCCESS;
}

NVStatus StatusData::nextArgument(char*& text)
{
    text = nullptr;
    StatusRecord* r = readable();
    if (!r) {
        return NV_STATUSDATA_INIT_ERROR;
    }
    if (r->cursor >= r->arguments.size()) {
        return NV_FAILURE;
    }
    const std::string& arg = r->arguments[r->cursor];
    char* copy = new (std::nothrow) char[arg.size() + 1];
    if (!copy) {
        return NV_OUT_OF_MEMORY;
    }
    std::memcpy(copy, arg.c_str(), arg.size() + 1);
    ++r->cursor;
    text = copy;
    return NV_SUCCESS;
}

NVStatus StatusData::getNote(const char*& text)
{
    text = nullptr;
    StatusRecord* r = readable();
    if (!r) {
        return NV_STATUSDATA_INIT_ERROR;
    }
    text = r->note.empty() ? nullptr : r->note.c_str();
    return NV_SUCCESS;
}

NVStatus StatusData::isAvailable() { return readable() ? NV_SUCCESS : NV_STATUSDATA_INIT_ERROR; }

NVStatus StatusData::ensure() { return record() ? NV_SUCCESS : NV_OUT_OF_MEMORY; }

StatusData::Copy StatusData::copy() noexcept
{
    Copy saved;
    const StatusRecord* r = readable();
    if (!r) {
        return saved;
    }
    try {
        saved.note = r->note;
        saved.arguments = r->arguments;
    } catch (...) {
        saved.note.clear();
        saved.arguments.clear();
    }
    saved.code = r->code;
    saved.present = true;
    return saved;
}

void StatusData::restore(const Copy& saved) noexcept
{
    if (!saved.present) {
        clear();
        return;
    }
    StatusRecord* r = record();
    if (!r) {
        return;
    }
    reset(r, static_cast<NVStatus>(saved.code));
    try {
        r->note = saved.note;
        r->arguments = saved.arguments;
    } catch (...) {
        r->note.clear();
        r->arguments.clear();
    }
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kMessageBufferSize = 4096;

// An argument is mostly a path or a library's text, a note a path with what
// was wrong with the file. Either may be as long as a path can be (4 KB):
// like messages, the message keeps its start and its end (the file name
// and the cause), so that several of them still fit the buffer whole.
constexpr std::size_t kMaxArgumentBytes = kMaxQuotedPathBytes;
constexpr std::size_t kMaxNoteBytes = 2 * kMaxQuotedPathBytes;
thread_local char t_messageBuffer[kMessageBufferSize];

// Appends to the thread's buffer, cutting the text at 4095 characters.
struct BoundedWriter {
    char* buf;
    std::size_t len = 0;
    void put(char c)
    {
        if (len + 1 < kMessageBufferSize) {
            buf[len++] = c;
            buf[len] = '\0';
        }
    }
    void put(const char* s)
    {
        while (*s) {
            put(*s++);
        }
    }
};

void putShortened(BoundedWriter& out, const char* text, std::size_t maxBytes)
{
    const std::size_t length = std::strlen(text);
    if (length <= maxBytes) {
        out.put(text);
        return;
    }
    try {
        out.put(shortenedForMessage(std::string_view(text, length), maxBytes).c_str());
    } catch (const std::bad_alloc&) {
        out.put(text);
    }
}

const char* lookup(NVStatus status)
{
    const auto code = static_cast<std::int32_t>(status);
    for (std::size_t i = 0; i < statusMessageTableSize; ++i) {
        if (statusMessageTable[i].code == code) {
            return statusMessageTable[i].message;
        }
    }
    return "unknown status";
}

} // namespace

const char* getRawStatusString(NVStatus status) { return lookup(status); }

const char* getStatusMessage(NVStatus status)
{
    char bracket[32];
    std::snprintf(bracket, sizeof bracket, " [%d]", static_cast<std::int32_t>(status));

    BoundedWriter out{t_messageBuffer};
    t_messageBuffer[0] = '\0';
    const char* text = lookup(status);

    std::int32_t code = -1;
    if (StatusData::beginReading(code) != NV_SUCCESS || code != static_cast<std::int32_t>(status)) {
        out.put(text);
        out.put(bracket);
        return t_messageBuffer;
    }

    bool pending = false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!pending) {
            if (c == '%') {
                pending = true;
            } else {
                out.put(c);
            }
            continue;
        }
        pending = false;
        if (c == 'u' || c == 'd' || c == 'f' || c == 's' || c == 'F') {
            char* arg = nullptr;
            if (StatusData::nextArgument(arg) == NV_SUCCESS && arg) {
                putShortened(out, arg, kMaxArgumentBytes);
                delete[] arg;
            } else {
                out.put('%');
                out.put(c);
            }
        } else {
            out.put(c);
        }
    }
    out.put(bracket);

    const char* note = nullptr;
    if (StatusData::getNote(note) == NV_SUCCESS && note && *note) {
        out.put(" (");
        putShortened(out, note, kMaxNoteBytes);
        out.put(")");
    }
    return t_messageBuffer;
}

} // namespace Norvane
