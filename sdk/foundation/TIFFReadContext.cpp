/*
 * Keeps the running limits of one read: the stream's size, a shrinking byte allowance and a stack
 * of the directories now open. begin has to succeed first; until then size and allowance are zero
 * and every non-empty request is refused. Each successful enter is to be matched by one leave.
 */
#include "foundation/TIFFReadContext.h"

#include <algorithm>

#include "foundation/NVIOStreamInf.h"
#include "foundation/TIFFStreamFields.h"

namespace Norvane {

namespace {

// Values of a sound block occupy distinct bytes of the stream; the allowance
// leaves room for blocks that share values without letting a small block
// demand gigabytes.
constexpr std::uint64_t kAllowanceFactor = 4;
constexpr std::uint64_t kAllowanceFloor = std::uint64_t(1) << 20;

} // namespace

NVStatus TIFFReadContext::begin(NVIOStreamInf& stream)
{
    std::uint64_t position = 0;
    if (!tellTIFFStream(stream, position)) {
        return NV_BAD_IFD_READ;
    }
    if (stream.seek(0, NVIOStreamInf::SeekOrigin::End) != NV_SUCCESS) {
        return NV_BAD_IFD_READ;
    }
    std::uint64_t end = 0;
    const bool told = tellTIFFStream(stream, end);
    // Seeks back before looking at told, so the caller's position is restored even when the end
    // could not be measured.
    if (!seekTIFFStream(stream, position) || !told) {
        return NV_BAD_IFD_READ;
    }
    m_streamSize = end;
    // Saturates where the product would wrap. A 1000-byte stream gets 4000 + 1048576 = 1052576
    // bytes.
    m_allowance = end > (UINT64_MAX - kAllowanceFloor) / kAllowanceFactor ? UINT64_MAX
                                                                         : end * kAllowanceFactor + kAllowanceFloor;
    m_openDirectories.clear();
    return NV_SUCCESS;
}

bool TIFFReadContext::holds(std::uint64_t position, std::uint64_t size) const
{
    // Subtracting after the first test avoids the overflow that position + size could have.
    return position <= m_streamSize && size <= m_streamSize - position;
}

bool TIFFReadContext::charge(std::uint64_t bytes)
{
    if (bytes > m_allowance) {
        return false;
    }
    m_allowance -= bytes;
    return true;
}

bool TIFFReadContext::enter(std::uint64_t offset)
{
    // Five entries may be open: the first directory and kMaxDepth = 4 below it. Only open offsets
    // are compared, so two siblings may share one directory.
    if (m_openDirectories.size() > kMaxDepth
        || std::find(m_openDirectories.begin(), m_openDirectories.end(), offset) != m_openDirectories.end()) {
        return false;
    }
    m_openDirectories.push_back(offset);
    return true;
}

void TIFFReadContext::leave()
{
    if (!m_openDirectories.empty()) {
        m_openDirectories.pop_back();
    }
}

} // namespace Norvane
