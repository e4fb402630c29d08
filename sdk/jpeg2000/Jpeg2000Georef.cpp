/*
 * Finds where an image lies on the ground from the metadata boxes of its file. Three UUID boxes
 * are read into a metadata database, each through the same steps: fetch the payload under a memory
 * booking, open a stream or parser over it, store the result. The GML route instead writes the
 * kept "gml.data" association to memory, lets GDAL parse it and returns the result in GMLJP2Info,
 * which applyGMLJP2 then puts on an image stage if nothing else has placed it. Exceptions are
 * turned into statuses at each reader's edge.
 */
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
#include "foundation/NVIOMemStream.h"
#include "foundation/NVUtilException.h"
#include "foundation/TIFFDirectory.h"
#include "georef/GeoTIFFKeys.h"
#include "georef/NVGDALAccessGuard.h"
#include "jpeg2000/J2KCompressedTarget.h"
#include "jpeg2000/JPXBox.h"
#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "jpeg2000/MDChunkList.h"
#include "jpeg2000/MetadataBoxBudget.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/RequestInterruptScope.h"

namespace Norvane {

const std::uint8_t kGeoJP2UUID[16] = {0xB1, 0x4B, 0xF8, 0xBD, 0x08, 0x3D, 0x4B, 0x43,
                                      0xA5, 0xAE, 0x8C, 0xD7, 0xD5, 0xA6, 0xCE, 0x03};
const std::uint8_t kClassicMetadataUUID[16] = {0xA3, 0x59, 0x96, 0x99, 0x18, 0x15, 0xEC, 0x4F,
                                               0x82, 0x7E, 0x94, 0x56, 0x00, 0xE7, 0x19, 0xB7};
const std::uint8_t kWorldTransformUUID[16] = {0x96, 0xA9, 0xF1, 0xF1, 0xDC, 0x98, 0x40, 0x2D,
                                              0xA7, 0xAE, 0xD6, 0x8E, 0x34, 0x45, 0x18, 0x09};

namespace {

// A file need not carry any of these boxes, so a missing one is no failure for the readers below.
NVStatus missingIsSuccess(NVStatus status)
{
    return status == J2K_UUID_NOT_FOUND ? NV_SUCCESS : status;
}

// The payload of one "uuid" box read for a purpose; no data when there is
// no such box or it was passed over.
struct BoxPayload {
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;

    // `copiesKept`: how many copies of records about the payload's size the
    // reader keeps (in its own records and its first member's), booked in
    // what the file may keep; a payload they do not fit in is passed over.
    NVStatus read(Jpeg2000ReaderSource& source, MetadataBoxBudget::Purpose purpose, const std::uint8_t id[16],
                  MetadataBoxBudget::Booking& booking, int copiesKept)
    {
        bool passedOver = false;
        const NVStatus status = source.readUUIDBoxFor(purpose, id, booking, data, length, passedOver);
        // The account is asked only when there is a payload: 1000 bytes with two copies ask for
        // 2000. A refusal drops the data but keeps the success status, so callers must test data
        // as well as the status.
        if (status == NV_SUCCESS && data && !source.keepMetadata(copiesKept * length))
            data.reset();
        return status;
    }
    // A stream over the payload, positioned at its start.
    NVStatus openStream(NVIOMemStream& stream)
    {
        // The stream works on the payload's buffer, so this object has to outlive it; the readers
        // declare the payload first for that reason.
        if (const NVStatus status = stream.initialize(data.get(), static_cast<std::uint64_t>(length)))
            return status;
        return stream.open();
    }
};

// The serialised size of a kept box, its header included.
std::int64_t serialisedSize(const JPXBox* box)
{
    // Null counts as nothing, without even a header, since an association may lack its first
    // child.
    if (box == nullptr)
        return 0;
    std::int64_t payload = 0;
    switch (box->getType()) {
    case JPXBox::XML: {
        const char* text = nullptr;
        std::uint32_t length = 0;
        static_cast<const JPXBoxXML*>(box)->get(text, length);
        payload = length;
        break;
    }
    case JPXBox::UUID: {
        const std::uint8_t* id = nullptr;
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        static_cast<const JPXBoxUUID*>(box)->get(id, data, length);
        payload = 16 + std::int64_t(length);
        break;
    }
    case JPXBox::LABEL:
        payload = static_cast<std::int64_t>(std::strlen(static_cast<const JPXBoxLabel*>(box)->getText()));
        break;
    case JPXBox::NLIST:
        payload = 4 * std::int64_t(static_cast<const JPXBoxNList*>(box)->getNumEntries());
        break;
    case JPXBox::ASSOC: {
        const auto* assoc = static_cast<const JPXBoxAssoc*>(box);
        // Sizes add up recursively, headers included. A label "gml.data" takes 8 + 8 = 16 bytes
        // and an XML box of 100 bytes 108, so an association of the two takes 8 + 124 = 132.
        payload = serialisedSize(assoc->getFirstChild());
        for (std::int32_t i = 0; i < assoc->getNumChildren(); ++i)
            payload += serialisedSize(assoc->getChild(i));
        break;
    }
    default:
        break;
    }
    return 8 + payload;
}

// Any other exception is a codec error while boxes were scanned.
NVStatus statusOfException() { return statusFromException(NV_OUT_OF_MEMORY, J2K_ERROR_READING_METADATA); }

// The label must be the first child and match exactly, case included; the same label further down
// does not count.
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
        // The buffer's address makes the name, so files over different live buffers do not collide
        // in GDAL's process-wide memory file system.
        std::snprintf(name, sizeof name, "/vsimem/nv-gmljp2-%p", static_cast<const void*>(data));
        m_name = name;
        // FALSE leaves the buffer with the caller, who must keep it alive as long as this object.
        // The const_cast only satisfies GDAL's signature; the file is just read here.
        m_file = VSIFileFromMemBuffer(m_name.c_str(), const_cast<GByte*>(data), length, FALSE);
    }
    ~VsiMemFile()
    {
        // The handle is closed before its name is removed.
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
        // The old value is copied because GDAL's pointer may not survive the set below. m_had
        // keeps an option that was unset apart from one set to an empty text.
        if (old != nullptr) {
            m_had = true;
            m_old = old;
        }
        CPLSetThreadLocalConfigOption(key, value);
    }
    // Null removes the thread's setting again. The key is kept as a pointer, so it must outlive
    // the object; a literal does.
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
    // Declared first and so destroyed last: the guard still holds while the metadata, the file and
    // the option are torn down.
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
    // The list ends with a null pointer and holds NAME=VALUE texts. The key is allocated for each
    // entry and must be freed; the value points into the entry itself and must not be.
    for (char** entry = metadata.papszGMLMetadata; entry != nullptr && *entry != nullptr; ++entry) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(*entry, &key);
        if (key != nullptr)
            info.entries.emplace_back(key, value != nullptr ? value : "");
        CPLFree(key);
    }
    // Without a usable coverage description the entries gathered above are kept, but found stays
    // false and no placement is given.
    if (!metadata.ParseGMLCoverageDesc())
        return;
    const double* g = metadata.adfGeoTransform;
    std::string wkt;
    // A missing or unexportable reference system is no failure: the placement is kept and a null
    // text is passed for it.
    if (!metadata.m_oSRS.IsEmpty()) {
        char* exported = nullptr;
        if (metadata.m_oSRS.exportToWkt(&exported) == OGRERR_NONE && exported != nullptr)
            wkt = exported;
        CPLFree(exported);
    }
    // GDAL's origin is the outer corner of the first pixel, and half a step along both axes moves
    // it to that pixel's centre. With g = {100, 2, 0, 50, 0, -2} the corner (100, 50) becomes
    // (101, 49).
    info.geoCoord = NVIGeoCoord(g[0] + (g[1] + g[2]) / 2.0, g[3] + (g[4] + g[5]) / 2.0, g[1], g[5], g[2], g[4],
                                wkt.empty() ? nullptr : wkt.c_str());
    info.found = true;
}

} // namespace

NVStatus readGeoJP2(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database, bool* placed)
{
    // Cleared before anything can fail, so each early return and exception reports the image as
    // not placed.
    if (placed != nullptr)
        *placed = false;
    try {
        MetadataBoxBudget::Booking booking;
        BoxPayload payload;
        if (const NVStatus status = payload.read(source, MetadataBoxBudget::GeoJP2, kGeoJP2UUID, booking, 2))
            return missingIsSuccess(status);
        // Success without data means the box was passed over or its records would not fit; the
        // database is left untouched.
        if (!payload.data)
            return NV_SUCCESS;
        NVIOMemStream stream;
        if (const NVStatus status = payload.openStream(stream))
            return status;
        TIFFDirectory directory;
        if (const NVStatus status = directory.readFromStream(stream))
            return status;
        NVIGeoCoord geo;
        bool found = false;
        const NVStatus status = geoTIFFKeysToMetadata(directory, database, geo, found);
        // Keys that were read without yielding a position do not count as a placement, though the
        // status is still success.
        if (placed != nullptr)
            *placed = status == NV_SUCCESS && found;
        return status;
    } catch (...) {
        return statusOfException();
    }
}

NVStatus readMetadataUUID(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database)
{
    try {
        MetadataBoxBudget::Booking booking;
        BoxPayload payload;
        // As for GeoJP2, two copies are booked, for the records this reader puts into the
        // database.
        if (const NVStatus status =
                payload.read(source, MetadataBoxBudget::ClassicMetadata, kClassicMetadataUUID, booking, 2))
            return missingIsSuccess(status);
        if (!payload.data)
            return NV_SUCCESS;
        NVIOMemStream stream;
        if (const NVStatus status = payload.openStream(stream))
            return status;
        NVIMetadataClassicalReader reader(database, stream);
        return reader.read();
    } catch (...) {
        return statusOfException();
    }
}

NVStatus readWorldFileUUID(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database)
{
    try {
        MetadataBoxBudget::Booking booking;
        BoxPayload payload;
        // No copies are booked, as only six numbers are taken from the block.
        if (const NVStatus status =
                payload.read(source, MetadataBoxBudget::WorldTransform, kWorldTransformUUID, booking, 0))
            return missingIsSuccess(status);
        if (!payload.data)
            return NV_SUCCESS;
        MDChunkList block;
        // A block that does not parse is an error, while one that parses but holds no geographic
        // values is simply ignored.
        if (block.parse(payload.data.get(), static_cast<std::size_t>(payload.length)) != 0)
            return J2K_BAD_WORLD_TRANSFORM;
        double v[6];
        if (!block.getGeoValues(v))
            return NV_SUCCESS;
        // The origin comes from the last two values and the fourth changes sign: v = {2, 0, 0, 2,
        // 100, 50} gives origin (100, 50) with resolutions 2 and -2.
        const NVIGeoCoord geo(v[4], v[5], v[0], -v[3], v[1], v[2]);
        return NVIMetadataWriteHelper(database).setGeoCoord(geo);
    } catch (...) {
        return statusOfException();
    }
}

bool collectUUIDMetadata(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database, bool* geoJP2Placed,
                         NVStatus* stopped)
{
    // Both optional results are set before the early return, so a caller may read them even when
    // no reader ran.
    if (geoJP2Placed != nullptr)
        *geoJP2Placed = false;
    if (stopped != nullptr)
        *stopped = NV_SUCCESS;
    // False means the readers were not run at all. True says only that they were, not that one
    // found something.
    if (!source.isJP2Family() || source.getNumMetadataBoxes() == 0)
        return false;
    // Each reader's failure loses only its own records; a request that was
    // interrupted, or memory the metadata account cannot give now, ends
    // them all.
    for (int step = 0; step < 3; ++step) {
        // The order is fixed, with GeoJP2 last. After a stop in an earlier step it is not reached
        // and geoJP2Placed stays false.
        const NVStatus status = step == 0   ? readMetadataUUID(source, database)
                                : step == 1 ? readWorldFileUUID(source, database)
                                            : readGeoJP2(source, database, geoJP2Placed);
        if (isStopStatus(status)) {
            if (stopped != nullptr)
                *stopped = status;
            break;
        }
    }
    return true;
}

const char* GMLJP2Info::getEntry(const char* name) const
{
    // The first of several entries with the same name wins. The text belongs to the info object
    // and goes with it; null means no such entry.
    for (const auto& entry : entries)
        if (entry.first == name)
            return entry.second.c_str();
    return nullptr;
}

NVStatus readGMLJP2(Jpeg2000ReaderSource& source, GMLJP2Info& info)
{
    // Results of an earlier call are dropped first, so success with found false reliably means
    // that no placement came from this file.
    info = GMLJP2Info();
    try {
        JPXBox* gml = nullptr;
        // The search ends at the first match, so a second "gml.data" association is not looked at.
        // The box stays owned by the source.
        for (int i = 0; i < source.getNumMetadataBoxes() && gml == nullptr; ++i)
            if (isGMLDataAssociation(source.getMetadataBox(i)))
                gml = source.getMetadataBox(i);
        // Without the association GDAL has nothing to find.
        if (gml == nullptr)
            return NV_SUCCESS;
        // GDAL's parse is booked before the association is written out.
        const std::int64_t size = serialisedSize(gml);
        // The booking lives to the end of the try block, and so covers both the written copy and
        // GDAL's parse.
        MetadataBoxBudget::Booking booking;
        bool passedOver = false;
        if (const NVStatus status = booking.book(MetadataBoxBudget::GML, size, source.getName(), passedOver))
            return status;
        // The entries kept of it are about its size.
        if (passedOver || !source.keepMetadata(size))
            return NV_SUCCESS;
        // A last chance to stop before the costly part, the writing and the parse.
        if (const NVStatus interrupted = RequestInterruptScope::check())
            return interrupted;
        NVIODynamicMemStream stream;
        if (const NVStatus status = stream.initialize(static_cast<std::uint32_t>(size), 2.0f))
            return status;
        if (const NVStatus status = stream.open())
            return status;
        {
            // The closing order matters: the box family is finished first, then the target beneath
            // it, and the scope destroys both before the stream they write to is closed.
            J2KCompressedTarget target(&stream);
            jp2_family_tgt family;
            family.open(&target);
            // With a null parent the association becomes a top-level box, where GDAL's box scan
            // starts.
            gml->write(&family, nullptr);
            family.close();
            target.close();
        }
        if (const NVStatus status = stream.close())
            return status;
        // Without the association GDAL has nothing to find.
        if (stream.getSize() == 0)
            return NV_SUCCESS;
        // GDAL reads the stream's own buffer, so the stream must live through the call. What ends
        // up in info is copied out of it.
        parseWithGDAL(stream.getData(), stream.getSize(), info);
        return NV_SUCCESS;
    } catch (...) {
        // Entries may have been added before the exception, and a half-filled result must not
        // reach the caller.
        info = GMLJP2Info();
        return statusOfException();
    }
}

bool isStopStatus(NVStatus status)
{
    // These two concern the whole request and not one box, so going on to the next reader would be
    // pointless.
    return status == NV_OUT_OF_MEMORY || status == NVI_INTERRUPTED;
}

NVStatus applyGMLJP2(const GMLJP2Info& info, bool placedOtherwise, NVIImageStage& reader)
{
    // The GML placement is only a fallback: placedOtherwise keeps it from replacing one found
    // elsewhere. A zero resolution on either axis is unusable and is skipped without an error.
    if (placedOtherwise || !info.found || info.geoCoord.getXRes() == 0.0 || info.geoCoord.getYRes() == 0.0)
        return NV_SUCCESS;
    return reader.setGeoCoord(info.geoCoord);
}

} // namespace Norvane
