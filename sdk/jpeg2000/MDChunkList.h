#pragma once
// The georeferencing metadata block carried in the world-transform "uuid"
// box of a JPEG 2000 file: a little-endian container of typed chunks.
//
//   0  "PYRG"     4  version (bits 12-15 major, 8-11 minor, 0-7 revision)
//   6  8 flag bytes (flag n in bit n - 1)    14  chunk count   15  a spare byte
//   16 the chunks, each: type, version byte, uint32 payload length, payload
//   end: FF 00 00 00 00 00
//
// Version 1.0 revision 50 has 16 more header bytes: its count stands at 30.
// A geo chunk (type 0) holds six doubles: x resolution, x rotation,
// y rotation, y resolution, x and y of the upper-left pixel's centre.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

constexpr NVStatus J2K_MD_FILE_OPEN_FAILED = 50980;
constexpr NVStatus J2K_MD_FILE_SHORT = 50981;

class MDChunk {
public:
    enum Type : std::int32_t { GEO = 0, USER = 1, COMMAND_LINE = 2 };

    explicit MDChunk(std::int32_t type) : m_type(type) {}
    MDChunk(const MDChunk&) = delete;
    MDChunk& operator=(const MDChunk&) = delete;
    virtual ~MDChunk() = default;

    // One chunk from its first byte; length is what the chunk occupies
    // (its 6 header bytes and its payload).
    virtual bool read(const std::uint8_t* bytes, std::size_t length);
    // The chunk at destination; size holds the room there and then the bytes
    // written. False when it does not fit.
    virtual bool write(std::uint8_t* destination, std::size_t& size) const;
    virtual bool isValid() const { return true; }

    std::int32_t getType() const { return m_type; }
    std::uint8_t getVersion() const { return m_version; }
    void setVersion(std::uint8_t version) { m_version = version; }
    // Payload bytes and their count.
    virtual const std::uint8_t* getData() const { return m_data.data(); }
    virtual std::uint32_t getLength() const { return static_cast<std::uint32_t>(m_data.size()); }

protected:
    std::int32_t m_type;
    std::uint8_t m_version = 0;
    std::vector<std::uint8_t> m_data;
};

class GeoMDChunk : public MDChunk {
public:
    explicit GeoMDChunk(std::int32_t type);
    // The values as given; readers negate the y resolution, so a north-up
    // image has a positive one here.
    GeoMDChunk(std::int32_t type, double x, double y, double xRes, double yRes, double xRot, double yRot);
    // From a world file: the one named, or the one beside the image (its
    // suffix's first and third characters and "w"). Failures append their
    // text to errorText and leave the chunk invalid.
    GeoMDChunk(std::int32_t type, const char* imageFileName, const char* worldFileName, std::string& errorText);

    bool read(const std::uint8_t* bytes, std::size_t length) override;
    bool write(std::uint8_t* destination, std::size_t& size) const override;
    bool isValid() const override { return m_valid; }
    std::uint32_t getLength() const override { return 48; }
    const std::uint8_t* getData() const override { return nullptr; }
    const double* getValues() const { return m_values; }

private:
    double m_values[6] = {};
    bool m_valid = false;
};

class UserMDChunk : public MDChunk {
public:
    explicit UserMDChunk(std::int32_t type) : MDChunk(type) {}
    // The file's bytes; throws NVUtilException with 50980 when it cannot be
    // opened, 50981 when it reads short.
    UserMDChunk(std::int32_t type, const char* path);
};

class CmdLineMDChunk : public MDChunk {
public:
    explicit CmdLineMDChunk(std::int32_t type) : MDChunk(type) {}
    // The text with its terminating NUL.
    CmdLineMDChunk(std::int32_t type, const char* text);
};

class OpSysMDChunk : public MDChunk {
public:
    explicit OpSysMDChunk(std::int32_t type) : MDChunk(type) {}
};

class MDChunkList {
public:
    MDChunkList();

    // 0 parsed; 1 parsed, but a chunk of an unrecognised type was met (it
    // and all after it are skipped); 2 the length does not match the
    // chunks, or a chunk or header runs past the end, or a chunk does not
    // read; -1 bad magic or no memory.
    int parse(const std::uint8_t* bytes, std::size_t length);
    // The block at destination; size holds the room there and then the bytes
    // written. False when it does not fit.
    bool serialize(std::uint8_t* destination, std::size_t& size) const;
    std::size_t getSerializedSize() const;

    bool hasGeoChunk() const;
    // The six values of the first geo chunk; false without one.
    bool getGeoValues(double values[6]) const;
    bool getUserData(std::uint32_t& length, const std::uint8_t*& data) const;
    bool getCommandLine(std::uint32_t& length, const std::uint8_t*& data) const;

    void addChunk(std::unique_ptr<MDChunk> chunk);
    // Removes the first chunk of the type; false when there is none.
    bool removeChunk(std::int32_t type);
    std::size_t getNumChunks() const { return m_chunks.size(); }

    std::uint16_t getVersion() const { return m_version; }
    void setVersion(std::uint16_t version) { m_version = version; }
    // Flags are numbered from 1.
    bool isFlagSet(int n) const;
    bool clearFlag(int n);
    void setDefaultFlags();

private:
    const MDChunk* firstOfType(std::int32_t type) const;

    std::uint16_t m_version = 0;
    std::uint8_t m_flags[8] = {};
    std::uint8_t m_spare = 0;
    // The extra header bytes of version 1.0 revision 50, kept to write back.
    std::vector<std::uint8_t> m_extraHeader;
    std::vector<std::pair<std::int32_t, std::unique_ptr<MDChunk>>> m_chunks;
};

void decodeChunkVersion(std::uint16_t version, int& major, int& minor, int& revision);
std::uint16_t encodeChunkVersion(int major, int minor, int revision);
// The version of the blocks this system writes: 1.4.7.
void getBlockVersion(int& major, int& minor, int& revision);
// x resolution 1, x rotation 0, y rotation 0, y resolution -1, x 0.5, y 0.5,
// in the chunk's value order.
void getDefaultGeoValues(double values[6]);

} // namespace Norvane
