/*
 * Turns metadata blobs held in memory into the bytes of APP1 and APP2 marker payloads; marker
 * codes and lengths are left to the caller. EXIF gets a fixed prefix, XMP is tested for an xpacket
 * header and wrapped if it has none, and an ICC profile is cut into numbered chunks. The builders
 * share no state. An oversized XMP packet or profile gives an empty result instead of an error, so
 * callers have to test for that.
 */
#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <cstring>

namespace Norvane {

namespace {

constexpr char kXpacketBegin[] = "<?xpacket begin=\"";
constexpr std::size_t kXpacketBeginSize = sizeof kXpacketBegin - 1; // 17

// 54 bytes: the xpacket header with a UTF-8 byte-order mark, then a space.
constexpr char kXpacketHead[] = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?> ";
// 20 bytes: a space, then the xpacket trailer of a read-only packet.
constexpr char kXpacketTail[] = " <?xpacket end=\"r\"?>";

static_assert(sizeof kXpacketHead - 1 == 54 && sizeof kXpacketTail - 1 == 20);

bool startsWithUtf16(const unsigned char* text, std::size_t size, bool bigEndian)
{
    // The 17 header characters take 34 bytes in UTF-16; anything shorter cannot match and must not
    // be indexed.
    if (size < 2 * kXpacketBeginSize) {
        return false;
    }
    for (std::size_t i = 0; i < kXpacketBeginSize; ++i) {
        const unsigned char high = text[2 * i + (bigEndian ? 0 : 1)];
        const unsigned char low = text[2 * i + (bigEndian ? 1 : 0)];
        if (high != 0 || low != static_cast<unsigned char>(kXpacketBegin[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<unsigned char> JpegMarkers::buildExifPayload(const unsigned char* blob, std::size_t size)
{
    // Sized once and filled by copies: g++ 12 misreads the bounds of
    // successive inserts into a reserved vector.
    static const unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<unsigned char> payload(sizeof kExifHeader + size);
    std::memcpy(payload.data(), kExifHeader, sizeof kExifHeader);
    // An empty blob may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) {
        std::memcpy(payload.data() + sizeof kExifHeader, blob, size);
    }
    return payload;
}

bool JpegMarkers::isXmpPacketWrapped(const unsigned char* text, std::size_t size)
{
    if (size >= kXpacketBeginSize && std::memcmp(text, kXpacketBegin, kXpacketBeginSize) == 0) {
        return true;
    }
    return startsWithUtf16(text, size, true) || startsWithUtf16(text, size, false);
}

std::vector<unsigned char> JpegMarkers::buildXmpPayload(const std::string& packet)
{
    const auto* text = reinterpret_cast<const unsigned char*>(packet.data());
    const bool wrapped = isXmpPacketWrapped(text, packet.size());
    // The added one takes in the terminating zero, which belongs to the payload.
    const std::size_t identifierSize = std::strlen(kXmpIdentifier) + 1;
    const std::size_t size =
        identifierSize + packet.size() + (wrapped ? 0 : (sizeof kXpacketHead - 1) + (sizeof kXpacketTail - 1));
    std::vector<unsigned char> payload;
    // Tested on the final size: an unwrapped packet of 1000 bytes counts as 29 + 54 + 1000 + 20 =
    // 1103.
    if (size > kMaxXmpPayload) {
        return payload;
    }
    payload.resize(size);
    unsigned char* out = payload.data();
    const auto append = [&out](const void* bytes, std::size_t count) {
        if (count > 0) {
            std::memcpy(out, bytes, count);
            out += count;
        }
    };
    append(kXmpIdentifier, identifierSize);
    if (!wrapped) {
        append(kXpacketHead, sizeof kXpacketHead - 1);
    }
    append(text, packet.size());
    if (!wrapped) {
        append(kXpacketTail, sizeof kXpacketTail - 1);
    }
    return payload;
}

std::vector<std::vector<unsigned char>> JpegMarkers::buildIccPayloads(const unsigned char* profile, std::size_t size)
{
    std::vector<std::vector<unsigned char>> payloads;
    if (size == 0 || size > kMaxIccProfile) {
        return payloads;
    }
    // Rounds up: 65519 bytes make one chunk, 65520 make two. The size limit above keeps the count
    // at 255 or less, so count and sequence number each fit the single byte written below.
    const std::size_t count = (size + kIccChunkSize - 1) / kIccChunkSize;
    const std::size_t identifierSize = std::strlen(kIccIdentifier) + 1;
    payloads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * kIccChunkSize;
        const std::size_t end = std::min<std::size_t>(begin + kIccChunkSize, size);
        std::vector<unsigned char> payload;
        payload.reserve(identifierSize + 2 + (end - begin));
        payload.insert(payload.end(), kIccIdentifier, kIccIdentifier + identifierSize);
        payload.push_back(static_cast<unsigned char>(i + 1));
        payload.push_back(static_cast<unsigned char>(count));
        payload.insert(payload.end(), profile + begin, profile + end);
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

} // namespace Norvane
