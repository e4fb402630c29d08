/*
 * Passes the codec's reads, seeks and position queries straight to the stream; the null span makes
 * the codec read through read.
 */
#include "jpeg2000/Jpeg2000CompressedSource.h"

namespace Norvane {

int Jpeg2000CompressedSource::read(std::uint8_t* buf, int num_bytes)
{
    // A negative count must stop here: cast to unsigned, -1 would ask for 4294967295 bytes.
    if (num_bytes <= 0)
        return 0;
    return static_cast<int>(m_stream->read(buf, static_cast<std::uint32_t>(num_bytes)));
}

bool Jpeg2000CompressedSource::seek(std::int64_t offset)
{
    return m_stream->seek(offset, NVIOStreamInf::Start) == NV_SUCCESS;
}

std::int64_t Jpeg2000CompressedSource::get_pos()
{
    return m_stream->tell();
}

std::uint8_t* Jpeg2000CompressedSource::get_memory_span(std::int64_t& pos, const std::uint8_t*& end)
{
    pos = 0;
    end = nullptr;
    return nullptr;
}

} // namespace Norvane
