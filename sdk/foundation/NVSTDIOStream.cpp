/*
 * Passes stream calls on to a stdio file that initialize hands in, and turns the results into the
 * SDK's status codes. Until a non-null file has been given, each call reports failure or does
 * nothing, and isEOF is true. Errors stay in the file's own indicator until clearError resets it.
 */
#include "foundation/NVSTDIOStream.h"

#include <limits>
#include <new>

namespace Norvane {

NVStatus NVSTDIOStream::initialize(std::FILE* file)
{
    m_file = file;
    return file ? NV_SUCCESS : NV_FAILURE;
}

bool NVSTDIOStream::isEOF() { return !m_file || std::feof(m_file); }

NVStatus NVSTDIOStream::close()
{
    if (!m_file) {
        return NV_FAILURE;
    }
    // m_file is kept, so the stream still counts as open and can be used after close. The result
    // of fflush is not passed on.
    std::fflush(m_file);
    return NV_SUCCESS;
}

std::uint32_t NVSTDIOStream::read(void* buffer, std::uint32_t count)
{
    // With an element size of 1, fread returns bytes. A count below the one asked for means end of
    // file or an error, which isEOF and getErrorFlag tell apart.
    return m_file ? static_cast<std::uint32_t>(std::fread(buffer, 1, count, m_file)) : 0;
}

std::uint32_t NVSTDIOStream::write(const void* buffer, std::uint32_t count)
{
    return m_file ? static_cast<std::uint32_t>(std::fwrite(buffer, 1, count, m_file)) : 0;
}

NVStatus NVSTDIOStream::seek(std::int64_t offset, SeekOrigin origin)
{
    int whence = 0;
    switch (origin) {
    case Start:
        whence = SEEK_SET;
        break;
    case Current:
        whence = SEEK_CUR;
        break;
    case End:
        whence = SEEK_END;
        break;
    default:
        return NV_FAILURE;
    }
    // The range is checked before the cast, because long has only 32 bits on some platforms. An
    // offset of 2147483648 is refused here and the position stays as it was.
    if (!m_file || offset < std::numeric_limits<std::int32_t>::min() ||
        offset > std::numeric_limits<std::int32_t>::max()) {
        return NV_FAILURE;
    }
    return std::fseek(m_file, static_cast<long>(offset), whence) == 0 ? NV_SUCCESS : NV_FAILURE;
}

std::int64_t NVSTDIOStream::tell() { return m_file ? static_cast<std::int64_t>(std::ftell(m_file)) : -1; }

NVIOStreamInf* NVSTDIOStream::duplicate()
{
    // Null is returned both without a file and when memory runs out.
    if (!m_file) {
        return nullptr;
    }
    auto* copy = new (std::nothrow) NVSTDIOStream;
    if (copy) {
        copy->m_file = m_file;
    }
    return copy;
}

NVStatus NVSTDIOStream::getLastError()
{
    if (!m_file) {
        return NV_FAILURE;
    }
    return static_cast<NVStatus>(std::ferror(m_file));
}

void NVSTDIOStream::clearError()
{
    if (m_file) {
        std::clearerr(m_file);
    }
}

int NVSTDIOStream::getErrorFlag() { return m_file ? std::ferror(m_file) : 1; }

int NVSTDIOStream::flush() { return m_file ? std::fflush(m_file) : EOF; }

} // namespace Norvane
