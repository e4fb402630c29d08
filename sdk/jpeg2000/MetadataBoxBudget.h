#pragma once
// What the metadata boxes of JPEG 2000 files may cost while a reader parses
// them. Each use has a cap on the payload it reads (a georeferencing box is
// small; a larger one is not georeferencing anyone wrote), and every parse
// books what it takes, its payload times what its parser makes of it, in one
// account shared by every reader of the process, bounded by a share of the
// memory the process may use ("maxmemory"). A box over its cap, or one whose
// parse would need more than the whole account, is passed over with a
// warning: the image opens without its information. A parse that would fit
// only once others have finished is refused with 8, the memory status.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class MetadataBoxBudget {
public:
    enum Purpose : int {
        // The "gml.data" association, written out whole for GDAL's XML parser.
        GML,
        // The GeoJP2 box's GeoTIFF directory.
        GeoJP2,
        // The world-transform box's chunks.
        WorldTransform,
        // The classic metadata block's records.
        ClassicMetadata,
        kNumPurposes
    };

    // The largest payload read for the purpose.
    static std::int64_t getCap(Purpose purpose);
    // The bytes booked per payload byte while the purpose's parser runs.
    static std::int64_t getExpansion(Purpose purpose);
    static const char* getName(Purpose purpose);

    // The worker's default "maxmemory", whose share holds until another is set.
    static constexpr std::uint64_t kDefaultMaxMemory = std::uint64_t(1) << 30;

    // The account's bound: an eighth of `maxMemory`, the rest of which serves
    // the decoders and the image cache.
    static void setMaxMemory(std::uint64_t maxMemory);
    static std::uint64_t getLimit();
    static std::uint64_t getBooked();
    // The most booked at once since the last reset.
    static std::uint64_t getPeakBooked();
    static void resetPeakBooked();

    // Logs that a box of `payload` bytes (-1: not known, more than the cap)
    // was passed over for being larger than the purpose's cap.
    static void warnPassedOver(Purpose purpose, std::int64_t payload, const char* fileName);

    // A booking for one parse, returned when it goes.
    class Booking {
    public:
        Booking() = default;
        ~Booking();
        Booking(const Booking&) = delete;
        Booking& operator=(const Booking&) = delete;

        // Books the parse of `payload` bytes (-1: not known yet, the cap is
        // booked) for `purpose` of the file `fileName`. passedOver is set,
        // with a warning logged, for a box over its cap or too large for the
        // whole account; 8 when the account cannot take it now.
        NVStatus book(Purpose purpose, std::int64_t payload, const char* fileName, bool& passedOver);
        std::uint64_t getBytes() const { return bytes; }

    private:
        std::uint64_t bytes = 0;
    };
};

} // namespace Norvane
