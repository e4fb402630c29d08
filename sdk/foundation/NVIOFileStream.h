#pragma once
// A stream over a file opened through a file spec. A stream that has been
// open before keeps trying for a while when its file cannot be opened again,
// or breaks while being read: files on network shares come and go.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/NVFileSpec.h"
#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVIOFileStream : public NVIOStreamInf {
public:
    // The clock and sleep behind the retries; tests replace them so that they
    // never wait for real minutes.
    class RetryClock {
    public:
        virtual ~RetryClock() = default;
        // Whole seconds of a clock that only moves forward; false when it
        // cannot be read.
        virtual bool nowSeconds(std::int64_t& seconds) = 0;
        virtual void sleepMilliseconds(std::uint32_t milliseconds) = 0;
        static RetryClock& system();
    };

    // Retries stop once this many seconds have passed since the first failure.
    static constexpr std::int64_t kRetrySeconds = 180;
    // The first wait, doubled before every sleep: 1 s, 2 s, 4 s, ...
    static constexpr std::uint32_t kFirstWaitMilliseconds = 500;

    NVIOFileStream() = default;
    ~NVIOFileStream() override;

    bool isEOF() override;
    bool isOpen() override;
    NVStatus open() override;
    NVStatus close() override;
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    std::uint32_t write(const void* buffer, std::uint32_t count) override;
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override;
    NVIOStreamInf* duplicate() override;
    NVStatus getLastError() override;
    const char* getID() override;

    // Closes any open file and takes the new path and stdio mode ("rb",
    // "wb", "r+b", ...). Whether the stream has been open before is kept.
    virtual NVStatus initialize(const NVFileSpec& fileSpec, const char* mode);
    NVStatus initializeFromPath(const char* nativePath, const char* mode);

    // stdio's setvbuf on the open file; 0 without a file. The mode may be
    // given as _IOFBF, _IOLBF, _IONBF or as the Windows values 0, 64, 4.
    int setBuffering(char* buffer, int mode, std::size_t size);

    // Closes the file and forgets mode and id; the file spec stays.
    NVStatus release();
    void clearError();
    // 1 when the file's error flag is set or there is no file.
    int getErrorFlag();
    // The system's reason (errno) for the first write that failed, a write
    // of buffered bytes on a seek included; 0 when none did. Once a write
    // has failed every later one fails at once, so that a writer stops at
    // the first (a full disk) instead of coding on into a broken file.
    int getWriteError() const { return m_writeError; }
    // Replaces a broken file by a new one at the same position, retrying as
    // a read does; 0 on success, 1 when it gave up (the stream is then closed).
    NVStatus reconnect();

    // Null restores the system clock.
    void setRetryClock(RetryClock* clock) { m_clock = clock ? clock : &RetryClock::system(); }

private:
    enum LastOp : std::int32_t { kNone = 1, kReading = 2, kWriting = 3 };

    template <class Attempt>
    bool retry(Attempt attempt);
    bool reconnectAt(std::int64_t position);

    std::FILE* m_file = nullptr;
    bool m_openedBefore = false;
    std::int32_t m_lastOp = kNone;
    int m_writeError = 0;
    NVFileSpec m_fileSpec;
    std::optional<std::string> m_mode;
    std::optional<std::string> m_id;
    RetryClock* m_clock = &RetryClock::system();
};

} // namespace Norvane
