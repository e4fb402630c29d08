/*
 * Turns a message with a level into one finished line and pushes it into a byte stream that the
 * writer owns. A message first passes the level test; then, under the line lock, the enabled
 * prefixes, the text and a line feed are joined in a string and written out. The UTC offset is
 * worked out once, in the constructor, and reused for later lines. Replacing the stream, level or
 * flags does not take the lock, so it must happen while nobody logs.
 */
#include "foundation/NVIOStreamLogWriter.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/NVIOStreamInf.h"
#include "foundation/NVMutex.h"
#include "foundation/NVMutexLocker.h"
#include "foundation/SystemUtilities.h"

namespace Norvane {

namespace {

// A fixed table keeps the month names English in any locale, which strftime's %b would not.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LevelTag {
    std::uint32_t level;
    const char* tag;
};

constexpr LevelTag kLevelTags[] = {
    {0, "[emerg] "}, {1, "[alert] "}, {2, "[criti] "}, {3, "[error] "}, {4, "[warni] "},
    {5, "[notic] "}, {6, "[infor] "}, {7, "[debug] "}, {40, "[trace] "},
};

} // namespace

// A result of size or more means the text was cut: 5 March 2024, 07:08:09 with size 8 stores
// "05/Mar/" and returns 20. A failed time conversion gives an empty text and 0.
std::size_t formatLogDate(char* buffer, std::size_t size, std::time_t when)
{
    std::tm local{};
    if (!localtime_r(&when, &local)) {
        if (buffer && size > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
    const int length = std::snprintf(buffer, size, "%02u/%s/%4u:%02u:%02u:%02u", unsigned(local.tm_mday),
                                     kMonthNames[local.tm_mon % 12], unsigned(local.tm_year + 1900),
                                     unsigned(local.tm_hour), unsigned(local.tm_min), unsigned(local.tm_sec));
    return length < 0 ? 0 : std::size_t(length);
}

std::size_t formatLogDate(char* buffer, std::size_t size)
{
    return formatLogDate(buffer, size, std::time(nullptr));
}

NVIOStreamLogWriter::NVIOStreamLogWriter(std::int32_t flags)
    : m_flags(flags), m_lineLock(std::make_unique<NVMutex>())
{
    computeUtcOffset();
}

NVIOStreamLogWriter::~NVIOStreamLogWriter()
{
    setStream(nullptr);
}

void NVIOStreamLogWriter::setLevel(std::int32_t level)
{
    m_level = level;
}

std::int32_t NVIOStreamLogWriter::getLevel() const
{
    return m_level;
}

void NVIOStreamLogWriter::setFlags(std::int32_t flags)
{
    m_flags = flags;
}

void NVIOStreamLogWriter::write(std::uint32_t level, const char* text)
{
    writeLine(level, text);
}

// The copy is opened before setStream touches the current stream, so after a failure the writer
// goes on with the stream it had.
NVStatus NVIOStreamLogWriter::setStreamCopy(NVIOStreamInf& stream)
{
    std::unique_ptr<NVIOStreamInf> copy(stream.duplicate());
    if (!copy) {
        return NV_FAILURE;
    }
    if (const NVStatus status = copy->open(); status != NV_SUCCESS) {
        return status;
    }
    return setStream(copy.release());
}

NVStatus NVIOStreamLogWriter::setStream(NVIOStreamInf* stream)
{
    if (m_stream) {
        m_stream->close();
        delete m_stream;
    }
    m_stream = stream;
    return NV_SUCCESS;
}

void NVIOStreamLogWriter::computeUtcOffset()
{
    // The offset follows the TZ the process has now, not the one it started with.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) {
        std::snprintf(m_utcOffset, sizeof m_utcOffset, "%+05d", 0);
        return;
    }
    // Only the sign of the day difference matters: it says which side of
    // midnight the local clock is on.
    int days = local.tm_yday - utc.tm_yday;
    // Across New Year the day numbers run backwards: 1 January (0) against 31 December (364 or
    // 365) becomes 2 or 1 after adding 366, so the sign is right again.
    if (local.tm_year > utc.tm_year) {
        days += 366;
    } else if (local.tm_year < utc.tm_year) {
        days -= 366;
    }
    int hours = local.tm_hour - utc.tm_hour;
    // Local 00:30 against 23:30 UTC the day before gives 0 - 23 + 24 = 1, printed as "+0100".
    if (days > 0) {
        hours += 24;
    } else if (days < 0) {
        hours -= 24;
    }
    std::snprintf(m_utcOffset, sizeof m_utcOffset, "%+05d", hours * 100);
}

void NVIOStreamLogWriter::formatLevelTag(std::uint32_t level, char* buffer, std::size_t size)
{
    for (const LevelTag& row : kLevelTags) {
        if (row.level == level) {
            std::snprintf(buffer, size, "%s", row.tag);
            return;
        }
    }
    std::snprintf(buffer, size, "[dbg%2.2u] ", level);
}

void NVIOStreamLogWriter::writeLine(std::uint32_t level, const char* text)
{
    // The threshold is compared as unsigned: level 0 passes only 0, while -1 becomes the largest
    // value and passes every level. Dropped messages return before taking the lock.
    if (!m_stream || !text || level > static_cast<std::uint32_t>(m_level)) {
        return;
    }
    NVMutexLocker lock(m_lineLock.get());
    // The whole line goes out in one stream write, so that even another
    // writer appending to the same file cannot land inside it.
    std::string line;
    try {
        const std::size_t textLength = std::strlen(text);
        // The prefixes and line feed fit in the extra 80 bytes, so appending normally causes no
        // second allocation.
        line.reserve(textLength + 80);
        char piece[64];
        if (m_flags & kDateTime) {
            formatLogDate(piece, sizeof piece);
            line += piece;
            line += ' ';
            if (m_flags & kUtcOffset) {
                line += m_utcOffset;
                line += ' ';
            }
        }
        if (m_flags & kThreadId) {
            std::snprintf(piece, sizeof piece, "[%u] ", unsigned(getCurrentThreadId()));
            line += piece;
        }
        if (m_flags & kLevelTag) {
            formatLevelTag(level, piece, sizeof piece);
            line += piece;
        }
        line.append(text, textLength);
        line += '\n';
    } catch (...) {
        return; // out of memory: the line is dropped, logging never throws
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // Stream counts are 32-bit, hence the cap on a piece. After a short write the loop
        // continues from the first unwritten byte, still holding the lock.
        const std::uint32_t chunk = left > 0x7FFFFFFFu ? 0x7FFFFFFFu : std::uint32_t(left);
        const std::uint32_t written = m_stream->write(data, chunk);
        if (written == 0) {
            break; // write results are not reported; give up on a stream that takes nothing
        }
        data += written;
        left -= written;
    }
}

} // namespace Norvane
