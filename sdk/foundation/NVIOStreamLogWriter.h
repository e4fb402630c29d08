#pragma once
// A log writer over a byte stream: each line is an optional date, UTC offset
// and thread number, the level tag, the text and a line feed.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "foundation/NVIOLogWriterInf.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOStreamInf;
class NVMutex;

// The current local time as "DD/Mon/YYYY:HH:MM:SS"; the text is cut to fit
// the buffer. Returns the length of the full text.
std::size_t formatLogDate(char* buffer, std::size_t size);
std::size_t formatLogDate(char* buffer, std::size_t size, std::time_t when);

class NVIOStreamLogWriter : public NVIOLogWriterInf {
public:
    // Flag bits.
    static constexpr std::int32_t kDateTime = 0x01;   // local date and time, then a blank
    static constexpr std::int32_t kUtcOffset = 0x02;  // with kDateTime: the UTC offset, then a blank
    static constexpr std::int32_t kLevelTag = 0x04;   // the eight-character level tag
    static constexpr std::int32_t kLineLock = 0x08;   // serialise lines (see the constructor)
    static constexpr std::int32_t kThreadId = 0x10;   // "[id] " with the calling thread's id

    // A writer without a stream at level 0. Every writer serialises its lines,
    // whether or not kLineLock is given: a line is always written whole.
    explicit NVIOStreamLogWriter(std::int32_t flags);
    ~NVIOStreamLogWriter() override;

    void setLevel(std::int32_t level) override;
    std::int32_t getLevel() const override;
    void write(std::uint32_t level, const char* text) override;

    // Duplicates the stream, opens the copy and adopts it. 1 when it cannot
    // be duplicated, the open status when the copy does not open, else 0.
    virtual NVStatus setStreamCopy(NVIOStreamInf& stream);
    // Closes and deletes the current stream and adopts the given one (may be null).
    virtual NVStatus setStream(NVIOStreamInf* stream);

    // The line layout; setLevel, setFlags and setStream are called only while
    // no other thread logs through this writer.
    void setFlags(std::int32_t flags);
    std::int32_t getFlags() const { return m_flags; }

    // The UTC offset text computed at construction, "+0100" for one hour east.
    const char* getUtcOffset() const { return m_utcOffset; }

    // Writes one line when there is a stream, a text and the level passes.
    void writeLine(std::uint32_t level, const char* text);

    // The tag of a level, for example "[infor] " or "[dbg20] ".
    static void formatLevelTag(std::uint32_t level, char* buffer, std::size_t size);

private:
    void computeUtcOffset();

    NVIOStreamInf* m_stream = nullptr;
    std::int32_t m_level = 0;
    std::int32_t m_flags;
    char m_utcOffset[32];
    std::unique_ptr<NVMutex> m_lineLock;
};

} // namespace Norvane
