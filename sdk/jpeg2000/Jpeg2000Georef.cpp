#include "jpeg2000/Jpeg2000Georef.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdaljp2metadata.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/NVIMetadataClassicalReader.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVUtilException.h"
#include "foundation/TIFFDirectory.h"
#include "georef/GeoTIFFKeys.h"
#include "georef/NVGDALAccessGuard.h"
#include "jpeg2000/J2KCompressedTarget.h"
#include "jpeg2000/JPXBox.h"
#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "jpeg2000/MDChunkList.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIMetadataWriteHelper.h"

namespace Norvane {

const std::uint8_t kGeoJP2UUID[16] = {0xB1, 0x4B, 0xF8, 0xBD, 0x08, 0x3D, 0x4B, 0x43,
                                      0xA5, 0xAE, 0x8C, 0xD7, 0xD5, 0xA6, 0xCE, 0x03};
const std::uint8_t kClassicMetadataUUID[16] = {0xA3, 0x59, 0x96, 0x99, 0x18, 0x15, 0xEC, 0x4F,
                                               0x82, 0x7E, 0x94, 0x56, 0x00, 0xE7, 0x19, 0xB7};
const std::uint8_t kWorldTransformUUID[16] = {0x96, 0xA9, 0xF1, 0xF1, 0xDC, 0x98, 0x40, 0x2D,
                                              0xA7, 0xAE, 0xD6, 0x8E, 0x34, 0x45, 0x18, 0x09};

namespace {

// The payload of the "uuid" box `id` in a memory stream positioned at its
// start. 50911 when there is no such box.
NVStatus payloadStream(Jpeg2000ReaderSource& source, const std::uint8_t id[16], NVIODynamicMemStream& stream)
{
    if (const NVStatus status = stream.initialize(4096, 1.6f))
        return status;
    if (const NVStatus status = stream.open())
        return status;
    if (const NVStatus status = source.readUUIDBox(id, stream))
        return status;
    return stream.seek(0, NVIOStreamInf::Start);
}

NVStatus missingIsSuccess(NVStatus status)
{
    return status == J2K_UUID_NOT_FOUND ? NV_SUCCESS : status;
}

// Any other exception is a codec error while boxes were scanned.
NVStatus statusOfException() { return statusFromException(NV_OUT_OF_MEMORY, J2K_ERROR_READING_METADATA); }

bool isGMLDataAssociation(JPXBox* box)
{
    if (box == nullptr || box->getType() != JPXBox::ASSOC)
        return false;
    JPXBox* first = static_cast<JPXBoxAssoc*>(box)->getFirstChild();
    return first != nullptr && first->getType() == JPXBox::LABEL &&
           std::strcmp(static_cast<JPXBoxLabel*>(first)->getText(), "gml.data") == 0;
}

// A GDAL in-memory file over a buffer the caller keeps, removed on exit.
class VsiMemFile {
public:
    VsiMemFile(const std::uint8_t* data, std::uint32_t length)
    {
        char name[64];
        std::snprintf(name, sizeof name, "/vsimem/nv-gmljp2-%p", static_cast<const void*>(data));
        m_name = name;
        m_file = VSIFileFromMemBuffer(m_name.c_str(), const_cast<GByte*>(data), length, FALSE);
    }
    ~VsiMemFile()
    {
        if (m_file != nullptr)
            VSIFCloseL(m_file);
        VSIUnlink(m_name.c_str());
    }
    VsiMemFile(const VsiMemFile&) = delete;
    VsiMemFile& operator=(const VsiMemFile&) = delete;
    VSILFILE* get() const { return m_file; }

private:
    std::string m_name;
    VSILFILE* m_file = nullptr;
};

// Sets a GDAL option for the calling thread only, for one scope.
class ThreadOption {
public:
    ThreadOption(const char* key, const char* value) : m_key(key)
    {
        const char* old = CPLGetThreadLocalConfigOption(key, nullptr);
        if (old != nullptr) {
            m_had = true;
            m_old = old;
        }
        CPLSetThreadLocalConfigOption(key, value);
    }
    ~ThreadOption() { CPLSetThreadLocalConfigOption(m_key, m_had ? m_old.c_str() : nullptr); }
    ThreadOption(const ThreadOption&) = delete;
    ThreadOption& operator=(const ThreadOption&) = delete;

private:
    const char* m_key;
    bool m_had = false;
    std::string m_old;
};

// Runs GDAL's GMLJP2 reading over the boxes in memory.
void parseWithGDAL(const std::uint8_t* data, std::uint32_t length, GMLJP2Info& info)
{
    NVGDALAccessGuard guard;
    // Coverages in a CRS whose authority orders its axes latitude first
    // (EPSG:4326) give their origin and offsets in that order; GDAL must
    // honour it, or a geographic image loses its placement (zero
    // resolutions) or lands with its axes swapped. The option is pinned for
    // this thread only, whatever the process has set.
    ThreadOption axisOrder("GDAL_IGNORE_AXIS_ORIENTATION", "NO");
    VsiMemFile file(data, length);
    if (file.get() == nullptr)
        return;
    GDALJP2Metadata metadata;
    if (!metadata.ReadBoxes(file.get()))
        return;
    for (char** entry = metadata.papszGMLMetadata; entry != nullptr && *entry != nullptr; ++entry) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(*entry, &key);
        if (key != nullptr)
            info.entries.emplace_back(key, value != nullptr ? value : "");
        CPLFree(key);
    }
    if (!metadata.ParseGMLCoverageDesc())
        return;
    const double* g = metadata.adfGeoTransform;
    std::string wkt;
    if (!metadata.m_oSRS.IsEmpty()) {
        char* exported = nullptr;
        if (metadata.m_oSRS.exportToWkt(&exported) == OGRERR_NONE && exported != nullptr)
            wkt = exported;
        CPLFree(exported);
    }
    info.geoCoord = NVIGeoCoord(g[0] + (g[1] + g[2]) / 2.0, g[3] + (g[4] + g[5]) / 2.0, g[1], g[5], g[2], g[4],
                                wkt.empty() ? nullptr : wkt.c_str());
    info.found = true;
}

} // namespace

NVStatus readGeoJP2(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database)
{
    try {
        NVIODynamicMemStream stream;
        if (const NVStatus status = payloadStream(source, kGeoJP2UUID, stream))
            return missingIsSuccess(status);
        TIFFDirectory directory;
        if (const NVStatus status = directory.readFromStream(stream))
            return status;
        NVIGeoCoord geo;
        bool found = false;
        return geoTIFFKeysToMetadata(directory, database, geo, found);
    } catch (...) {
        return statusOfException();
    }
}

NVStatus readMetadataUUID(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database)
{
    try {
        NVIODynamicMemStream stream;
        if (const NVStatus status = payloadStream(source, kClassicMetadataUUID, stream))
            return missingIsSuccess(status);
        NVIMetadataClassicalReader reader(database, stream);
        return reader.read();
    } catch (...) {
        return statusOfException();
    }
}

NVStatus readWorldFileUUID(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database)
{
    try {
        std::unique_ptr<std::uint8_t[]> data;
        std::int64_t length = 0;
        if (const NVStatus status = source.readUUIDBoxData(kWorldTransformUUID, data, length))
            return missingIsSuccess(status);
        MDChunkList block;
        if (block.parse(data.get(), static_cast<std::size_t>(length)) != 0)
            return J2K_BAD_WORLD_TRANSFORM;
        double v[6];
        if (!block.getGeoValues(v))
            return NV_SUCCESS;
        const NVIGeoCoord geo(v[4], v[5], v[0], -v[3], v[1], v[2]);
        return NVIMetadataWriteHelper(database).setGeoCoord(geo);
    } catch (...) {
        return statusOfException();
    }
}

bool collectUUIDMetadata(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database)
{
    if (!source.isJP2Family() || source.getNumMetadataBoxes() == 0)
        return false;
    // Each reader's failure loses only its own records.
    readMetadataUUID(source, database);
    readWorldFileUUID(source, database);
    readGeoJP2(source, database);
    return true;
}

const char* GMLJP2Info::getEntry(const char* name) const
{
    for (const auto& entry : entries)
        if (entry.first == name)
            return entry.second.c_str();
    return nullptr;
}

NVStatus readGMLJP2(Jpeg2000ReaderSource& source, GMLJP2Info& info)
{
    info = GMLJP2Info();
    try {
        NVIODynamicMemStream stream;
        if (const NVStatus status = stream.initialize(4096, 2.0f))
            return status;
        if (const NVStatus status = stream.open())
            return status;
        {
            J2KCompressedTarget target(&stream);
            jp2_family_tgt family;
            family.open(&target);
            for (int i = 0; i < source.getNumMetadataBoxes(); ++i) {
                JPXBox* box = source.getMetadataBox(i);
                if (isGMLDataAssociation(box)) {
                    box->write(&family, nullptr);
                    break;
                }
            }
            family.close();
            target.close();
        }
        if (const NVStatus status = stream.close())
            return status;
        // Without the association GDAL has nothing to find.
        if (stream.getSize() == 0)
            return NV_SUCCESS;
        parseWithGDAL(stream.getData(), stream.getSize(), info);
        return NV_SUCCESS;
    } catch (...) {
        info = GMLJP2Info();
        return statusOfException();
    }
}

NVStatus applyGMLJP2(const GMLJP2Info& info, bool hasWorldFile, NVIImageStage& reader)
{
    if (hasWorldFile || !info.found || info.geoCoord.getXRes() == 0.0 || info.geoCoord.getYRes() == 0.0)
        return NV_SUCCESS;
    return reader.setGeoCoord(info.geoCoord);
}

} // namespace Norvane
