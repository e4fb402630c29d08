/*
 * Brackets stream use with an open and a close, carrying the position across in m_savedPosition,
 * and caches the stream's size.
 */
#include "jpeg2000/Jpeg2000CompressedSourceControl.h"

#include "foundation/NVIOStreamFunctions.h"

namespace Norvane {

std::int64_t Jpeg2000CompressedSourceControl::getLength()
{
    if (!m_lengthMeasured) {
        beginAccess();
        m_length = getStreamSize(*m_stream);
        endAccess();
        // A failed measurement is remembered too, so -1 is not tried again.
        m_lengthMeasured = true;
    }
    return m_length;
}

NVStatus Jpeg2000CompressedSourceControl::beginAccess()
{
    if (m_stream->isOpen())
        return NV_SUCCESS;
    if (NVStatus status = m_stream->open())
        return status;
    return m_stream->seek(m_savedPosition, NVIOStreamInf::Start);
}

NVStatus Jpeg2000CompressedSourceControl::endAccess()
{
    if (m_keepOpen || !m_stream->isOpen())
        return NV_SUCCESS;
    // The position must be read before the close, as beginAccess seeks back to it.
    m_savedPosition = m_stream->tell();
    return m_stream->close();
}

} // namespace Norvane
