/*
 * Passes codec bytes to an SDK stream, directly for the compressed target and through a buffer for
 * the codec output. A rewrite steps back, overwrites and returns; m_rewindPosition holds the
 * position to return to, or -1 with none open.
 */
#include "jpeg2000/J2KCompressedTarget.h"

#include <cstring>

namespace Norvane {

bool J2KCompressedTarget::open_rewrite(std::int64_t backtrack)
{
    if (m_stream == nullptr || m_rewindPosition >= 0 || backtrack < 0)
        return false;
    const std::int64_t here = m_stream->tell();
    if (here < 0 || backtrack > here)
        return false;
    if (m_stream->seek(-backtrack, NVIOStreamInf::Current) != NV_SUCCESS)
        return false;
    // Set only once the seek has succeeded: from 100, a backtrack of 8 writes at 92 and
    // close_rewrite returns to 100.
    m_rewindPosition = here;
    return true;
}

bool J2KCompressedTarget::close_rewrite()
{
    if (m_rewindPosition < 0)
        return false;
    const bool moved = m_stream->seek(m_rewindPosition, NVIOStreamInf::Start) == NV_SUCCESS;
    // Cleared even when the seek fails, so a new rewrite can be opened.
    m_rewindPosition = -1;
    return moved;
}

bool J2KCompressedTarget::write(const std::uint8_t* buf, int num_bytes)
{
    if (num_bytes <= 0)
        return num_bytes == 0;
    if (m_stream == nullptr)
        return false;
    return m_stream->write(buf, static_cast<std::uint32_t>(num_bytes)) == static_cast<std::uint32_t>(num_bytes);
}

orr_output_stream::~orr_output_stream()
{
    // Flushed here because the base destructor can no longer reach this class's flush_buf.
    flush_buf();
}

void orr_output_stream::write(const char* text)
{
    if (text != nullptr)
        orr_output::write(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

void orr_output_stream::rewind()
{
    // Bytes still buffered belong where they were written, not at the start.
    flush_buf();
    if (m_stream != nullptr)
        m_stream->seek(0, NVIOStreamInf::Start);
}

void orr_output_stream::flush_buf()
{
    const auto count = static_cast<std::uint32_t>(next_buf_ - buffer_);
    if (count > 0 && m_stream != nullptr)
        m_stream->write(buffer_, count); // the stream keeps its own error
    next_buf_ = buffer_;
}

} // namespace Norvane
