/*
 * Converts between a PYRG metadata block in memory and a list of typed chunks, and builds single
 * chunks from numbers, files or text. A block is a header with version and flags, a chunk count,
 * the chunks and an end marker, with its numbers stored low byte first. MDChunkList::parse picks
 * the chunk class by type byte and lets that chunk read its own bytes; serialize sizes the block
 * first, then has each chunk write itself in list order. Lookups by type go through one search
 * that gives the earliest match.
 */
#include "jpeg2000/MDChunkList.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/NVUtilException.h"
#include "foundation/ScopedCNumericLocale.h"

namespace Norvane {

namespace {

// One type byte, one version byte and a four-byte payload length; the length does not count these
// six bytes.
constexpr std::size_t kChunkHeader = 6;
constexpr std::size_t kEndMarker = 6;
constexpr std::uint16_t kLongHeaderVersion = 0x1032; // 1.0, revision 50

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
void putLe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
double leDouble(const std::uint8_t* p)
{
    // The bits are gathered from p[7] down to p[0], so the result does not depend on the byte
    // order of the machine.
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | p[i];
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
void putLeDouble(std::uint8_t* p, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The world file beside an image: the suffix's first and third characters
// and "w"; a suffix shorter than three characters has its last one stand in
// for the third.
bool worldFileNameOf(const std::string& image, std::string& world)
{
    const std::size_t dot = image.rfind('.');
    const std::size_t slash = image.find_last_of("/\\");
    // A dot that belongs to a folder, as in "maps.v2/image", is not a suffix; neither is a dot
    // that starts or ends the whole string.
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash) ||
        dot + 1 >= image.size())
        return false;
    const std::string suffix = image.substr(dot + 1);
    // "map.tif" gives "map.tfw" and "map.jp2" gives "map.j2w"; a one-letter suffix such as "j"
    // gives "jjw".
    const char third = suffix.size() >= 3 ? suffix[2] : suffix.back();
    world = image.substr(0, dot + 1) + suffix[0] + third + "w";
    return true;
}

} // namespace

// MDChunk

bool MDChunk::read(const std::uint8_t* bytes, std::size_t length)
{
    if (bytes == nullptr || length < kChunkHeader)
        return false;
    const std::uint32_t n = le32(bytes + 2);
    // Compared by subtraction, which cannot wrap after the check above; adding the header to a
    // huge n could wrap where size_t has 32 bits.
    if (n > length - kChunkHeader)
        return false;
    try {
        m_data.assign(bytes + kChunkHeader, bytes + kChunkHeader + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Set only after the payload is copied, so a failed allocation leaves type and version as they
    // were.
    m_type = bytes[0];
    m_version = bytes[1];
    return true;
}

// On entry size is the room at destination, on success the bytes written. On failure neither is
// touched.
bool MDChunk::write(std::uint8_t* destination, std::size_t& size) const
{
    const std::size_t need = kChunkHeader + m_data.size();
    if (destination == nullptr || size < need)
        return false;
    destination[0] = static_cast<std::uint8_t>(m_type);
    destination[1] = m_version;
    putLe32(destination + 2, static_cast<std::uint32_t>(m_data.size()));
    if (!m_data.empty())
        std::memcpy(destination + kChunkHeader, m_data.data(), m_data.size());
    size = need;
    return true;
}

// GeoMDChunk

GeoMDChunk::GeoMDChunk(std::int32_t type) : MDChunk(type) {}

// The parameters come position first, but m_values holds x resolution, x rotation, y rotation, y
// resolution, x, y, which is also the order in the serialized chunk.
GeoMDChunk::GeoMDChunk(std::int32_t type, double x, double y, double xRes, double yRes, double xRot, double yRot)
    : MDChunk(type), m_values{xRes, xRot, yRot, yRes, x, y}, m_valid(true)
{
    m_version = 1;
}

GeoMDChunk::GeoMDChunk(std::int32_t type, const char* imageFileName, const char* worldFileName,
                       std::string& errorText)
    : MDChunk(type)
{
    m_version = 1;
    std::string name;
    std::FILE* file = nullptr;
    if (worldFileName != nullptr) {
        name = worldFileName;
        file = std::fopen(name.c_str(), "rt");
        if (file == nullptr) {
            errorText += "GeoMDChunk: unable to open world file " + name + ".\n\n";
            return;
        }
    } else if (imageFileName != nullptr) {
        if (!worldFileNameOf(imageFileName, name) || (file = std::fopen(name.c_str(), "rt")) == nullptr) {
            errorText += "GeoMDChunk: unable to find the constructed world file " +
                         (name.empty() ? std::string(imageFileName) : name) + ".\n\n";
            return;
        }
    } else
        return;
    // File order: x resolution, y rotation, x rotation, y resolution, x, y.
    // The chunk keeps its own order, with the y resolution as the positive
    // step down the rows that readers negate, so that a block made from a
    // world file places the image where the world file does.
    double words[6] = {};
    int got = 0;
    {
        // fscanf takes the decimal point from the locale: where that is a comma, "0.5" would give
        // 0 and the next conversion would stop at ".5". The inner block ends the locale's scope
        // right after the reads.
        ScopedCNumericLocale cLocale;
        while (got < 6 && std::fscanf(file, "%lf", &words[got]) == 1)
            ++got;
    }
    std::fclose(file);
    if (got < 6) {
        errorText += "GeoMDChunk: error attempting to read georeferencing from " + name + ".\n\n";
        return;
    }
    // The two rotations change places and the y resolution changes sign: a file holding 2, 0.1,
    // 0.3, -2, 100, 200 becomes 2, 0.3, 0.1, 2, 100, 200.
    m_values[0] = words[0];
    m_values[1] = words[2];
    m_values[2] = words[1];
    m_values[3] = -words[3];
    m_values[4] = words[4];
    m_values[5] = words[5];
    m_valid = true;
}

bool GeoMDChunk::read(const std::uint8_t* bytes, std::size_t length)
{
    // The payload must be exactly six doubles of 8 bytes, so 48; together with the header the
    // input needs at least 54 bytes.
    if (bytes == nullptr || length < kChunkHeader + 48 || le32(bytes + 2) != 48)
        return false;
    m_type = bytes[0];
    m_version = bytes[1];
    for (int i = 0; i < 6; ++i)
        m_values[i] = leDouble(bytes + kChunkHeader + 8 * i);
    m_valid = true;
    return true;
}

bool GeoMDChunk::write(std::uint8_t* destination, std::size_t& size) const
{
    // The payload is produced from m_values, not from m_data as in the base class, so its size is
    // fixed.
    const std::size_t need = kChunkHeader + 48;
    if (destination == nullptr || size < need)
        return false;
    destination[0] = static_cast<std::uint8_t>(m_type);
    destination[1] = m_version;
    putLe32(destination + 2, 48);
    for (int i = 0; i < 6; ++i)
        putLeDouble(destination + kChunkHeader + 8 * i, m_values[i]);
    size = need;
    return true;
}

// UserMDChunk, CmdLineMDChunk

UserMDChunk::UserMDChunk(std::int32_t type, const char* path) : MDChunk(type)
{
    // A null path ends in the same exception as a file that cannot be opened.
    std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr)
        throw NVUtilException(J2K_MD_FILE_OPEN_FAILED);
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    // Also catches a failed seek to the end, which leaves size at -1. The file is closed by hand
    // before each throw, since nothing else owns the handle.
    if (size < 0 || size > 0x7FFFFFFF || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        throw NVUtilException(J2K_MD_FILE_SHORT);
    }
    try {
        m_data.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
    // An empty file is accepted and gives an empty payload: the read is skipped and 0 equals 0
    // below.
    const std::size_t got = m_data.empty() ? 0 : std::fread(m_data.data(), 1, m_data.size(), file);
    std::fclose(file);
    if (got != m_data.size())
        throw NVUtilException(J2K_MD_FILE_SHORT);
}

CmdLineMDChunk::CmdLineMDChunk(std::int32_t type, const char* text) : MDChunk(type)
{
    const char* t = text != nullptr ? text : "";
    try {
        // The terminating zero is part of the payload: "ab" takes three bytes, and a null text is
        // stored as a single zero byte.
        m_data.assign(t, t + std::strlen(t) + 1);
    } catch (const std::bad_alloc&) {
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
}

// MDChunkList

MDChunkList::MDChunkList()
{
    setDefaultFlags();
}

// Returns 0 when the whole block was taken, 1 when it is well formed but holds an unrecognised
// type, 2 when lengths do not add up, and -1 for a missing signature or lack of memory. A failure
// inside the chunk loop leaves the chunks read so far in the list, so the caller must look at the
// result before using it.
int MDChunkList::parse(const std::uint8_t* bytes, std::size_t length)
{
    if (bytes == nullptr || length < 4 || std::memcmp(bytes, "PYRG", 4) != 0)
        return -1;
    // Every offset below is checked against the length before it is read,
    // so a count or chunk length from the file never reads past the block.
    if (length < 16)
        return 2;
    const std::uint16_t version = le16(bytes + 4);
    // Signature 4, version 2 and flags 8 bytes. The long header adds 16 more, kept unread in
    // m_extraHeader so that serialize can write them back.
    std::size_t header = 14;
    if (version == kLongHeaderVersion)
        header = 30;
    if (length < header + 2)
        return 2;
    try {
        m_version = version;
        std::memcpy(m_flags, bytes + 6, 8);
        m_extraHeader.assign(bytes + 14, bytes + header);
        const int count = bytes[header];
        m_spare = bytes[header + 1];
        m_chunks.clear();
        std::size_t pos = header + 2;
        bool unrecognised = false;
        for (int i = 0; i < count; ++i) {
            // pos never passes length, as each step forward was checked against the bytes left, so
            // this subtraction cannot wrap.
            if (length - pos < kChunkHeader)
                return 2;
            const std::uint32_t n = le32(bytes + pos + 2);
            if (n > length - pos - kChunkHeader)
                return 2;
            const std::size_t chunkLength = kChunkHeader + n;
            const std::int32_t type = bytes[pos];
            // From the first unrecognised type on, no chunk is stored, not even one of a known
            // type, but the lengths are still walked and checked. A list from a result of 1 thus
            // holds just the chunks before that point.
            if (!unrecognised) {
                std::unique_ptr<MDChunk> chunk;
                if (type == MDChunk::GEO)
                    chunk = std::make_unique<GeoMDChunk>(type);
                else if (type == MDChunk::USER)
                    chunk = std::make_unique<UserMDChunk>(type);
                else if (type == MDChunk::COMMAND_LINE)
                    chunk = std::make_unique<CmdLineMDChunk>(type);
                else
                    unrecognised = true;
                if (chunk) {
                    if (!chunk->read(bytes + pos, chunkLength))
                        return 2;
                    m_chunks.emplace_back(type, std::move(chunk));
                }
            }
            pos += chunkLength;
        }
        // Exactly the end marker's six bytes must remain, so a shortened block and one with extra
        // bytes both give 2.
        if (length - pos != kEndMarker)
            return 2;
        return unrecognised ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

std::size_t MDChunkList::getSerializedSize() const
{
    // The 16 covers signature, version, flags, count and spare byte; a list without chunks or
    // extra header takes 22 bytes.
    std::size_t size = 16 + m_extraHeader.size() + kEndMarker;
    for (const auto& entry : m_chunks)
        size += entry.second->getLength() + kChunkHeader;
    return size;
}

bool MDChunkList::serialize(std::uint8_t* destination, std::size_t& size) const
{
    const std::size_t need = getSerializedSize();
    if (destination == nullptr || size < need)
        return false;
    std::uint8_t* p = destination;
    std::memcpy(p, "PYRG", 4);
    putLe16(p + 4, m_version);
    std::memcpy(p + 6, m_flags, 8);
    p += 14;
    if (!m_extraHeader.empty()) {
        std::memcpy(p, m_extraHeader.data(), m_extraHeader.size());
        p += m_extraHeader.size();
    }
    *p++ = static_cast<std::uint8_t>(m_chunks.size());
    *p++ = m_spare;
    for (const auto& entry : m_chunks) {
        // Goes in as the bytes left in the block and comes back as the bytes the chunk wrote,
        // which is how far p moves.
        std::size_t room = need - static_cast<std::size_t>(p - destination);
        if (!entry.second->write(p, room))
            return false;
        p += room;
    }
    // Laid out like a chunk header of type 0xFF with zero length; the chunk count does not include
    // it.
    const std::uint8_t end[kEndMarker] = {0xFF, 0, 0, 0, 0, 0};
    std::memcpy(p, end, kEndMarker);
    p += kEndMarker;
    size = static_cast<std::size_t>(p - destination);
    return true;
}

const MDChunk* MDChunkList::firstOfType(std::int32_t type) const
{
    for (const auto& entry : m_chunks)
        if (entry.first == type)
            return entry.second.get();
    return nullptr;
}

bool MDChunkList::hasGeoChunk() const
{
    return firstOfType(MDChunk::GEO) != nullptr;
}

bool MDChunkList::getGeoValues(double values[6]) const
{
    // The cast gives null both when no chunk has this type and when the one found is not a
    // GeoMDChunk; values then stays as it was.
    const auto* geo = dynamic_cast<const GeoMDChunk*>(firstOfType(MDChunk::GEO));
    if (geo == nullptr)
        return false;
    std::memcpy(values, geo->getValues(), 6 * sizeof(double));
    return true;
}

bool MDChunkList::getUserData(std::uint32_t& length, const std::uint8_t*& data) const
{
    const MDChunk* chunk = firstOfType(MDChunk::USER);
    if (chunk == nullptr)
        return false;
    // Reached only when a chunk was found; on false, length and data keep what the caller had in
    // them.
    length = chunk->getLength();
    data = chunk->getData();
    return true;
}

bool MDChunkList::getCommandLine(std::uint32_t& length, const std::uint8_t*& data) const
{
    const MDChunk* chunk = firstOfType(MDChunk::COMMAND_LINE);
    if (chunk == nullptr)
        return false;
    length = chunk->getLength();
    data = chunk->getData();
    return true;
}

void MDChunkList::addChunk(std::unique_ptr<MDChunk> chunk)
{
    // Null is dropped here because the loops over m_chunks use each entry without testing it.
    if (!chunk)
        return;
    const std::int32_t type = chunk->getType();
    m_chunks.emplace_back(type, std::move(chunk));
}

bool MDChunkList::removeChunk(std::int32_t type)
{
    for (auto it = m_chunks.begin(); it != m_chunks.end(); ++it) {
        if (it->first == type) {
            // Only the first match goes, so a later chunk of the same type then becomes the one
            // lookups find. The return must follow at once, since erase invalidates the iterator.
            m_chunks.erase(it);
            return true;
        }
    }
    return false;
}

bool MDChunkList::isFlagSet(int n) const
{
    if (n < 1 || n > 64)
        return false;
    // Flags count from 1, lowest bit first: flag 10 is bit 1 of byte 1.
    return (m_flags[(n - 1) / 8] >> ((n - 1) % 8)) & 1;
}

bool MDChunkList::clearFlag(int n)
{
    // This also does the range check, so the index below stays within the eight bytes. A flag
    // already clear gives false.
    if (!isFlagSet(n))
        return false;
    m_flags[(n - 1) / 8] = static_cast<std::uint8_t>(m_flags[(n - 1) / 8] & ~(1u << ((n - 1) % 8)));
    return true;
}

void MDChunkList::setDefaultFlags()
{
    std::memset(m_flags, 0, sizeof m_flags);
    // Flag 1 is the only one set.
    m_flags[0] = 1;
}

void decodeChunkVersion(std::uint16_t version, int& major, int& minor, int& revision)
{
    // 0x1032 splits into major 1, minor 0, revision 50.
    major = (version >> 12) & 0xF;
    minor = (version >> 8) & 0xF;
    revision = version & 0xFF;
}

std::uint16_t encodeChunkVersion(int major, int minor, int revision)
{
    // Each part is masked to its field, so one too large loses its high bits instead of spilling
    // into its neighbour: minor 17 is stored as 1.
    return static_cast<std::uint16_t>(((major & 0xF) << 12) | ((minor & 0xF) << 8) | (revision & 0xFF));
}

void getBlockVersion(int& major, int& minor, int& revision)
{
    major = 1;
    minor = 4;
    revision = 7;
}

void getDefaultGeoValues(double values[6])
{
    values[0] = 1.0;
    values[1] = 0.0;
    values[2] = 0.0;
    values[3] = -1.0;
    values[4] = 0.5;
    values[5] = 0.5;
}

} // namespace Norvane
