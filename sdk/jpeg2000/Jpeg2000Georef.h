#pragma once
// Georeferencing and metadata carried inside a JP2 or JPX file:
// - a GeoJP2 "uuid" box holding a tiny GeoTIFF,
// - a "uuid" box holding the SDK's classic metadata block,
// - a "uuid" box holding the georeferencing metadata block (MDChunkList),
// - a GMLJP2 association (an "asoc" labelled "gml.data") that GDAL reads.
// Only top-level boxes count, and the first box with an identifier.
//
// Order of application for each new code-stream reader: collectUUIDMetadata
// fills one database that the reader copies into its metadata (and takes its
// placement from, the GeoJP2 one over the world-transform one); a world file
// beside the image replaces that placement; without a world file or a GeoJP2
// placement, applyGMLJP2 replaces it with the GMLJP2 one. GDAL writes both
// boxes by default and reads GeoJP2 first; its GML of a rotated transform
// carries the rotation terms transposed.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/NVStatus.h"
#include "pipeline/NVIGeoCoord.h"

namespace Norvane {

class Jpeg2000ReaderSource;
class NVIImageStage;
class NVIMetadataDatabase;

constexpr NVStatus J2K_BAD_WORLD_TRANSFORM = 50983;

extern const std::uint8_t kGeoJP2UUID[16];
extern const std::uint8_t kClassicMetadataUUID[16];
extern const std::uint8_t kWorldTransformUUID[16];

// In each of the three, a missing box is no error: 0, the database untouched.
// The GeoTIFF keys of the GeoJP2 box and the placement they define;
// `placed` (when given) tells whether the keys placed the image.
NVStatus readGeoJP2(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database, bool* placed = nullptr);
// The records of the classic metadata block.
NVStatus readMetadataUUID(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database);
// The placement of the world-transform block; 50983 for a block that does
// not parse or holds a chunk of a type this reader does not know.
NVStatus readWorldFileUUID(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database);
// When the file has any top-level metadata box: the classic block, the world
// transform, then GeoJP2, into one database, each failure losing only its own
// records. True when anything was read (the database is for the reader);
// `geoJP2Placed` (when given) tells whether the GeoJP2 box placed the image.
// Each box is read within its use's cap and booked (MetadataBoxBudget); a
// request interrupted meanwhile, or 8 from the metadata account, ends the
// reading, and that status is left in `stopped` when it is given.
bool collectUUIDMetadata(Jpeg2000ReaderSource& source, NVIMetadataDatabase& database, bool* geoJP2Placed = nullptr,
                         NVStatus* stopped = nullptr);
// The statuses that end the reading of a file's metadata rather than lose
// one box's records: an interrupted request, memory refused.
bool isStopStatus(NVStatus status);

// What GDAL made of the file's GMLJP2 association.
struct GMLJP2Info {
    bool found = false;
    // The centre of the upper-left pixel, resolutions, rotations and WKT.
    NVIGeoCoord geoCoord;
    // The GML texts by name, as GDAL collected them.
    std::vector<std::pair<std::string, std::string>> entries;

    int getNumEntries() const { return static_cast<int>(entries.size()); }
    // Null when there is no such entry.
    const char* getEntry(const char* name) const;
    const char* getRootInstance() const { return getEntry("gml.root-instance"); }
};
// Reads the first "gml.data" association of the file. A file without one,
// one larger than GML georeferencing takes (passed over with a warning), or
// a coverage GDAL cannot parse, leaves found false with status 0; the
// errors are a failing memory stream, 8 when the metadata account cannot
// take the parse now, and the request's status when it was interrupted.
NVStatus readGMLJP2(Jpeg2000ReaderSource& source, GMLJP2Info& info);
// Gives the reader the GMLJP2 placement when it is not placed otherwise (by
// a world file or a GeoJP2 box) and the placement has non-zero resolutions.
NVStatus applyGMLJP2(const GMLJP2Info& info, bool placedOtherwise, NVIImageStage& reader);

} // namespace Norvane
