/*
 * Keeps one process-wide account of the memory that metadata parses may take, in three atomics:
 * the limit, what is booked now and the peak. A reader makes a Booking and calls book before it
 * parses; book checks the payload against the purpose's cap, then its expanded size against the
 * limit, then adds that size to the account. The Booking's destructor gives the bytes back, so it
 * must live as long as the parse.
 */
#include "jpeg2000/MetadataBoxBudget.h"

#include <atomic>

#include "foundation/NVLogHandle.h"
#include "foundation/StatusData.h"

namespace Norvane {

namespace {

struct PurposeLimits {
    const char* name;
    std::int64_t cap;
    std::int64_t expansion;
};

// GML: GDAL holds the written association and builds an XML tree of it (a
// node and a string for each element, up to twenty times the text for
// small elements). The others: the payload, its stream copy and the records
// or directory made of it.
constexpr PurposeLimits kPurposes[MetadataBoxBudget::kNumPurposes] = {
    {"GML", std::int64_t(2) << 20, 24},
    {"GeoJP2", std::int64_t(2) << 20, 4},
    {"world-transform", std::int64_t(1) << 20, 3},
    {"metadata", std::int64_t(4) << 20, 4},
};

std::atomic<std::uint64_t> limit{MetadataBoxBudget::kDefaultMaxMemory / 8};
std::atomic<std::uint64_t> booked{0};
std::atomic<std::uint64_t> peak{0};

// A purpose outside the enum falls back to row 0, so the table is not indexed out of range.
const PurposeLimits& limitsOf(MetadataBoxBudget::Purpose purpose)
{
    const int i = purpose >= 0 && purpose < MetadataBoxBudget::kNumPurposes ? purpose : 0;
    return kPurposes[i];
}

} // namespace

std::int64_t MetadataBoxBudget::getCap(Purpose purpose) { return limitsOf(purpose).cap; }

std::int64_t MetadataBoxBudget::getExpansion(Purpose purpose) { return limitsOf(purpose).expansion; }

const char* MetadataBoxBudget::getName(Purpose purpose) { return limitsOf(purpose).name; }

void MetadataBoxBudget::setMaxMemory(std::uint64_t maxMemory) { limit.store(maxMemory / 8); }

std::uint64_t MetadataBoxBudget::getLimit() { return limit.load(); }

std::uint64_t MetadataBoxBudget::getBooked() { return booked.load(); }

std::uint64_t MetadataBoxBudget::getPeakBooked() { return peak.load(); }

// The peak restarts from what is booked now, not from 0, as parses may be running.
void MetadataBoxBudget::resetPeakBooked() { peak.store(booked.load()); }

void MetadataBoxBudget::warnPassedOver(Purpose purpose, std::int64_t payload, const char* fileName)
{
    const PurposeLimits& p = limitsOf(purpose);
    const char* name = fileName != nullptr ? fileName : "";
    if (payload < 0)
        NVLogHandle().warning("JPEG 2000 file %s: %s box passed over, more than the %lld bytes read for it", name,
                              p.name, static_cast<long long>(p.cap));
    else
        NVLogHandle().warning("JPEG 2000 file %s: %s box of %lld bytes passed over, more than the %lld read for it",
                              name, p.name, static_cast<long long>(payload), static_cast<long long>(p.cap));
}

MetadataBoxBudget::Booking::~Booking()
{
    if (bytes != 0)
        booked.fetch_sub(bytes);
}

NVStatus MetadataBoxBudget::Booking::book(Purpose purpose, std::int64_t payload, const char* fileName,
                                          bool& passedOver)
{
    passedOver = false;
    const PurposeLimits& p = limitsOf(purpose);
    const char* name = fileName != nullptr ? fileName : "";
    if (payload > p.cap) {
        passedOver = true;
        warnPassedOver(purpose, payload, fileName);
        return NV_SUCCESS;
    }
    // An unknown size counts as the full cap. A GML box of 2 MiB books 48 MiB, so under the
    // default limit of 128 MiB two such parses fit together and a third is refused.
    const std::uint64_t want = static_cast<std::uint64_t>(payload < 0 ? p.cap : payload) *
                               static_cast<std::uint64_t>(p.expansion);
    const std::uint64_t bound = limit.load();
    // Too large even for an empty account: waiting would not help, so the box is skipped and the
    // call still succeeds.
    if (want > bound) {
        passedOver = true;
        NVLogHandle().warning("JPEG 2000 file %s: %s box of %lld bytes passed over, its parse would need %llu bytes, "
                              "more than the %llu that metadata may take",
                              name, p.name, static_cast<long long>(payload), static_cast<unsigned long long>(want),
                              static_cast<unsigned long long>(bound));
        return NV_SUCCESS;
    }
    // A failed exchange reloads now, so the bound is checked again against the current total and
    // concurrent bookings cannot pass it together.
    std::uint64_t now = booked.load();
    do {
        if (now + want > bound) {
            StatusData::setNote(NV_OUT_OF_MEMORY, std::string(name) + ": the " + p.name +
                                                      " box waits for memory that other requests parse metadata in");
            return NV_OUT_OF_MEMORY;
        }
    } while (!booked.compare_exchange_weak(now, now + want));
    // Added only once the account holds it, so a refused booking gives nothing back; repeated
    // calls add up.
    bytes += want;
    // Raises the peak unless another thread has already recorded one as high.
    std::uint64_t high = peak.load();
    while (now + want > high && !peak.compare_exchange_weak(high, now + want)) {
    }
    return NV_SUCCESS;
}

} // namespace Norvane
