/*
 * Wraps a stdio FILE in the stream interface and hides short outages of the file behind timed
 * retries. A stream is given a file spec and mode, then opened; reads, writes and seeks act on the
 * one handle in m_file, and a null handle means closed. open and read share the retry loop, read
 * by way of reconnectAt, which swaps the handle and puts the position back. m_lastOp records the
 * last transfer so that a change of direction gets the positioning call stdio requires, and
 * m_writeError holds the first write failure and blocks later writes.
 */
#include "foundation/NVIOFileStream.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <thread>

namespace Norvane {

namespace {

class SystemRetryClock final : public NVIOFileStream::RetryClock {
public:
    // A steady clock: a wall clock set back would stretch the retries.
    bool nowSeconds(std::int64_t& seconds) override
    {
        seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        return true;
    }
    void sleepMilliseconds(std::uint32_t milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

int stdioOrigin(NVIOStreamInf::SeekOrigin origin)
{
    switch (origin) {
    case NVIOStreamInf::Start:
        return SEEK_SET;
    case NVIOStreamInf::Current:
        return SEEK_CUR;
    case NVIOStreamInf::End:
        return SEEK_END;
    }
    return -1;
}

} // namespace

NVIOFileStream::RetryClock& NVIOFileStream::RetryClock::system()
{
    static SystemRetryClock clock;
    return clock;
}

NVIOFileStream::~NVIOFileStream() { close(); }

NVStatus NVIOFileStream::initialize(const NVFileSpec& fileSpec, const char* mode)
{
    if (!fileSpec.getUTF8String() || !mode) {
        return kInvalidArguments;
    }
    // The arguments are checked first, so a bad call leaves an open file alone. If a copy below
    // throws, the empty mode makes open answer kNotInitialized.
    close();
    m_mode.reset();
    m_id.reset();
    try {
        m_fileSpec = fileSpec;
        m_mode = mode;
        const char* path = fileSpec.getUTF8String();
        m_id = fileSpec.isAbsolute() ? std::string("file://") + path : std::string(path);
    } catch (...) {  // std::bad_alloc or NVUtilException
        m_mode.reset();
        m_id.reset();
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus NVIOFileStream::initializeFromPath(const char* nativePath, const char* mode)
{
    if (!nativePath || !mode) {
        return kInvalidArguments;
    }
    try {
        return initialize(NVFileSpec(nativePath, NVFileSpec::kNative), mode);
    } catch (...) {
        return NV_OUT_OF_MEMORY;
    }
}

// Called after a first attempt failed: checks the clock, sleeps the doubled
// wait, tries again, until an attempt succeeds or the time is up.
template <class Attempt>
bool NVIOFileStream::retry(Attempt attempt)
{
    std::int64_t start = 0;
    if (!m_clock->nowSeconds(start)) {
        return false;
    }
    // The sleeps last 1, 2, 4 ... 128 s. When attempts take no time, 127 s have passed after the
    // seventh, still under 180, so an eighth sleep and a last attempt follow at about 255 s: the
    // limit is tested before a sleep and does not cut one short.
    std::uint32_t wait = kFirstWaitMilliseconds;
    for (;;) {
        std::int64_t now = 0;
        if (!m_clock->nowSeconds(now) || now - start >= kRetrySeconds) {
            return false;
        }
        wait = wait > std::numeric_limits<std::uint32_t>::max() / 2 ? std::numeric_limits<std::uint32_t>::max()
                                                                     : wait * 2;
        m_clock->sleepMilliseconds(wait);
        if (attempt()) {
            return true;
        }
    }
}

NVStatus NVIOFileStream::open()
{
    if (m_file) {
        return kInvalidState;
    }
    if (m_fileSpec.isEmpty() || !m_mode) {
        return kNotInitialized;
    }
    m_file = m_fileSpec.fopen(m_mode->c_str());
    // Only a stream that has opened before waits; a first open that fails reports it at once.
    if (!m_file && m_openedBefore) {
        // The file existed once: it may come back (a share reconnecting).
        retry([this] {
            m_file = m_fileSpec.fopen(m_mode->c_str());
            return m_file != nullptr;
        });
    }
    if (!m_file) {
        return NV_FAILURE;
    }
    m_openedBefore = true;
    m_lastOp = kNone;
    m_writeError = 0;
    return NV_SUCCESS;
}

NVStatus NVIOFileStream::close()
{
    if (!m_file) {
        return NV_SUCCESS;
    }
    const int result = std::fclose(m_file);
    m_file = nullptr;
    m_lastOp = kNone;
    return result == 0 ? NV_SUCCESS : NV_FAILURE;
}

bool NVIOFileStream::reconnectAt(std::int64_t position)
{
    // The broken file is given up before it is replaced.
    std::fclose(m_file);
    // Cleared before any early return, so that a failed reconnection leaves the stream closed and
    // not with a dangling handle.
    m_file = nullptr;
    if (position < 0 || !m_mode) {
        return false;
    }
    // m_file is set only once the new handle stands at the old position; a handle that cannot be
    // placed there is closed and counts as a failed attempt.
    auto attempt = [this, position] {
        std::FILE* file = m_fileSpec.fopen(m_mode->c_str());
        if (!file) {
            return false;
        }
        if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
            std::fclose(file);
            return false;
        }
        m_file = file;
        return true;
    };
    return attempt() || retry(attempt);
}

NVStatus NVIOFileStream::reconnect()
{
    if (!m_file) {
        return kInvalidState;
    }
    // ftello runs before reconnectAt closes the handle, as its result is the argument.
    return reconnectAt(ftello(m_file)) ? NV_SUCCESS : NV_FAILURE;
}

std::uint32_t NVIOFileStream::read(void* buffer, std::uint32_t count)
{
    if (!m_file) {
        return 0;
    }
    if (m_lastOp == kWriting) {
        fseeko(m_file, 0, SEEK_CUR);  // stdio needs a positioning call between writing and reading
    }
    m_lastOp = kReading;
    std::uint32_t total = 0;
    bool reconnected = false;
    for (;;) {
        // After a reconnection the read goes on behind the bytes already delivered: with 100
        // wanted and 40 read, 60 more are asked for at buffer + 40.
        const auto got =
            static_cast<std::uint32_t>(std::fread(static_cast<char*>(buffer) + total, 1, count - total, m_file));
        total += got;
        const int error = errno;
        // Only an EINVAL read error of a file that was open before is taken
        // for a broken connection.
        if (total >= count || !m_openedBefore || std::feof(m_file) || !std::ferror(m_file) || error != EINVAL) {
            return total;
        }
        // The same error straight after a reconnection, with nothing read,
        // is the position itself (one the system refuses to read at, such as
        // an offset taken from a damaged file), not the connection: reading
        // there again would never end.
        if ((reconnected && got == 0) || !reconnectAt(ftello(m_file))) {
            return total;
        }
        reconnected = true;
    }
}

std::uint32_t NVIOFileStream::write(const void* buffer, std::uint32_t count)
{
    if (!m_file || m_writeError != 0) {
        return 0;
    }
    if (m_lastOp == kReading) {
        fseeko(m_file, 0, SEEK_CUR);
    }
    m_lastOp = kWriting;
    // Cleared so that a short write without a reason is stored as EIO and not as some older errno.
    errno = 0;
    const std::size_t written = std::fwrite(buffer, 1, count, m_file);
    if (written < count) {
        m_writeError = errno != 0 ? errno : EIO;
    }
    return static_cast<std::uint32_t>(written);
}

NVStatus NVIOFileStream::seek(std::int64_t offset, SeekOrigin origin)
{
    const int whence = stdioOrigin(origin);
    if (whence < 0) {
        return kInvalidArguments;
    }
    // A seek writes what the stream still buffers first.
    const bool buffered = m_lastOp == kWriting;
    m_lastOp = kNone;
    if (!m_file) {
        return kInvalidState;
    }
    errno = 0;
    if (fseeko(m_file, static_cast<off_t>(offset), whence) != 0) {
        // The error flag separates a failed flush from a refused offset, which leaves writing
        // possible.
        if (buffered && std::ferror(m_file) && m_writeError == 0) {
            m_writeError = errno != 0 ? errno : EIO;
        }
        return NV_FAILURE;
    }
    return NV_SUCCESS;
}

std::int64_t NVIOFileStream::tell() { return m_file ? static_cast<std::int64_t>(ftello(m_file)) : -1; }

// True without a file, so that loops running to the end stop; with one, it turns true only after a
// read has met the end.
bool NVIOFileStream::isEOF() { return !m_file || std::feof(m_file); }

bool NVIOFileStream::isOpen() { return m_file != nullptr; }

// The copy is closed; position and open history are not carried over, so its first open does not
// retry.
NVIOStreamInf* NVIOFileStream::duplicate()
{
    auto* copy = new (std::nothrow) NVIOFileStream;
    if (!copy) {
        return nullptr;
    }
    if (!m_mode || copy->initialize(m_fileSpec, m_mode->c_str()) != NV_SUCCESS) {
        delete copy;
        return nullptr;
    }
    copy->m_clock = m_clock;
    return copy;
}

NVStatus NVIOFileStream::getLastError()
{
    if (!m_file) {
        return kInvalidState;
    }
    return std::ferror(m_file) ? static_cast<NVStatus>(errno) : NV_SUCCESS;
}

const char* NVIOFileStream::getID() { return m_id ? m_id->c_str() : m_fileSpec.getUTF8String(); }

int NVIOFileStream::setBuffering(char* buffer, int mode, std::size_t size)
{
    if (!m_file) {
        return 0;
    }
    // The two Windows numbers are mapped to the library's constants; other values pass unchanged.
    // setvbuf must come before the first transfer on the file, and a caller's buffer must live
    // until the file is closed.
    switch (mode) {
    case 64:
        mode = _IOLBF;
        break;
    case 4:
        mode = _IONBF;
        break;
    default:
        break;
    }
    return setvbuf(m_file, buffer, mode, size);
}

NVStatus NVIOFileStream::release()
{
    const NVStatus status = close();
    m_mode.reset();
    m_id.reset();
    return status;
}

void NVIOFileStream::clearError()
{
    if (m_file) {
        std::clearerr(m_file);
    }
    // Lifts the block on writes that the first failure set.
    m_writeError = 0;
}

int NVIOFileStream::getErrorFlag() { return (!m_file || std::ferror(m_file)) ? 1 : 0; }

} // namespace Norvane
