#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Norvane {

// The application-marker payloads a JPEG file carries its metadata blobs in:
// EXIF and XMP in APP1, ICC profiles in APP2 chunks. Builders throw
// std::bad_alloc when memory runs out.
class JpegMarkers {
public:
    // Identifier bytes are read up to and including the first zero, at most this many.
    static constexpr std::size_t kIdentifierBufferSize = 64;
    static constexpr const char* kXmpIdentifier = "http://ns.adobe.com/xap/1.0/";
    static constexpr const char* kExifIdentifier = "Exif";
    static constexpr const char* kIccIdentifier = "ICC_PROFILE";

    // "Exif", two zero bytes and the blob fit one marker up to this blob size.
    static constexpr std::uint32_t kMaxExifBlob = 65527;
    // Largest XMP payload written (identifier, zero byte and packet).
    static constexpr std::uint32_t kMaxXmpPayload = 65532;
    // Profile bytes per APP2 chunk, and the most that 255 chunks hold.
    static constexpr std::uint32_t kIccChunkSize = 65519;
    static constexpr std::uint64_t kMaxIccProfile = 255ull * kIccChunkSize;

    // "Exif", 0, 0, then the TIFF block.
    static std::vector<unsigned char> buildExifPayload(const unsigned char* blob, std::size_t size);

    // True when the text already starts with an xpacket header, in UTF-8 or
    // in UTF-16 of either byte order.
    static bool isXmpPacketWrapped(const unsigned char* text, std::size_t size);

    // The XMP identifier, a zero byte, then the packet, wrapped in an xpacket
    // head and tail unless it is already; empty when the payload would exceed
    // kMaxXmpPayload.
    static std::vector<unsigned char> buildXmpPayload(const std::string& packet);

    // One payload per APP2 chunk, in order: "ICC_PROFILE", 0, sequence number
    // from 1, chunk count, chunk bytes. None for an empty profile or one above
    // kMaxIccProfile.
    static std::vector<std::vector<unsigned char>> buildIccPayloads(const unsigned char* profile, std::size_t size);
};

} // namespace Norvane
