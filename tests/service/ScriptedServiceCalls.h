/*
 * Puts scripted answers behind six slots of the format table. The constructor fills the slots and
 * applies the table; a call through a slot then goes by way of the shared current pointer to the
 * live object, which answers from its public fields. A test sets those fields before it runs the
 * code under test, and reads calls and destinationWkt afterwards.
 */
#pragma once
// Stand-ins for the warps and source queries of the decode, info and stats
// services, through the format table, for tests: each call is recorded and
// answered as the test scripts it; in place for the life of the object.
#include <atomic>
#include <string>
#include <vector>

#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoCoord.h"
#include "PipelineStages.h"
#include "ScopedFormatTable.h"
#include "SourceQueries.h"

namespace Norvane::test {

class ScriptedServiceCalls {
public:
    ScriptedServiceCalls()
    {
        StageReplacements& slots = table_.replaced();
        slots.pushRPCWarpFilter = &CallCurrent<&ScriptedServiceCalls::pushRPCWarpFilter>::call;
        slots.guessWarpOutputSize = &CallCurrent<&ScriptedServiceCalls::guessWarpOutputSize>::call;
        slots.addWarpFilter = &CallCurrent<&ScriptedServiceCalls::addWarpFilter>::call;
        slots.transformToWGS84 = &CallCurrent<&ScriptedServiceCalls::transformToWGS84>::call;
        slots.getSourceFormat = &CallCurrent<&ScriptedServiceCalls::getSourceFormat>::call;
        // A pointer to a virtual member is dispatched when called, so this slot reaches an
        // override in a derived class too.
        slots.getIntensityStatistics = &CallCurrent<&ScriptedServiceCalls::getIntensityStatistics>::call;
        // Comes after the assignments, so that the table is applied with all the slots filled.
        table_.apply();
    }
    virtual ~ScriptedServiceCalls() = default;
    ScriptedServiceCalls(const ScriptedServiceCalls&) = delete;
    ScriptedServiceCalls& operator=(const ScriptedServiceCalls&) = delete;

    // The script the table's stand-ins call.
    static inline std::atomic<ScriptedServiceCalls*> current{nullptr};

    NVStatus pushRPCWarpFilter(ImageStageRef&, ResampleMethod method)
    {
        // The method is recorded as its enum number, so renumbering ResampleMethod changes the
        // expected texts.
        calls.push_back("rpc " + std::to_string(static_cast<int>(method)));
        return rpcStatus;
    }

    NVStatus guessWarpOutputSize(const NVIImageStage&, NVIGeoCoord& destination, double inverseAspect,
                                 bool snapOutward, std::uint32_t& width, std::uint32_t& height)
    {
        // std::to_string writes six decimals: an aspect of 0.5 is recorded as "guess 0.500000
        // snap" or "guess 0.500000 nosnap".
        calls.push_back("guess " + std::to_string(inverseAspect) + (snapOutward ? " snap" : " nosnap"));
        // A null WKT is stored as empty text, since a std::string must not be built from a null
        // pointer.
        destinationWkt = destination.getWKT() ? destination.getWKT() : "";
        width = warpWidth;
        height = warpHeight;
        return guessStatus;
    }

    NVStatus addWarpFilter(ImageStageRef&, const NVIGeoCoord&, std::uint32_t width, std::uint32_t height,
                           ResampleMethod method, bool& created)
    {
        calls.push_back("warp " + std::to_string(width) + "x" + std::to_string(height) + " " +
                        std::to_string(static_cast<int>(method)));
        // Scripted apart from warpStatus, so a test can have success with no filter created.
        created = warpCreated;
        return warpStatus;
    }

    NVStatus transformToWGS84(const char*, double* xs, double* ys, std::int32_t count)
    {
        calls.push_back("wgs84");
        // Degrees as a recognisable function of the input.
        for (std::int32_t i = 0; i < count; ++i) {
            // Works in place, so 5000 comes back as 5, and does so even when transformStatus is a
            // failure.
            xs[i] = xs[i] / 1000.0;
            ys[i] = ys[i] / 1000.0;
        }
        return transformStatus;
    }

    // Leaves no entry in calls, so expected lists do not show it.
    SourceFormat getSourceFormat(const NVIImageStage&, const NVIImageStage*) { return format; }

    // Virtual, so that a test can watch the call as well.
    virtual NVStatus getIntensityStatistics(NVIImageStage&, const NVFileSpec& imageFile, IntensityStatistics& out)
    {
        calls.push_back(std::string("stats ") + imageFile.getBaseName());
        out = statistics;
        return statsStatus;
    }

    std::vector<std::string> calls;
    NVStatus rpcStatus = NV_SUCCESS;
    NVStatus guessStatus = NV_SUCCESS;
    // With these defaults, a caller that passes the guessed size on to addWarpFilter is recorded
    // as "warp 10x20" and the method's number.
    std::uint32_t warpWidth = 10;
    std::uint32_t warpHeight = 20;
    std::string destinationWkt;
    bool warpCreated = true;
    NVStatus warpStatus = NV_SUCCESS;
    NVStatus transformStatus = NV_SUCCESS;
    SourceFormat format = SourceFormat::Unknown;
    IntensityStatistics statistics;
    NVStatus statsStatus = NV_SUCCESS;

private:
    ScopedCurrent<ScriptedServiceCalls> current_{this};
    ScopedFormatTable table_;
};

} // namespace Norvane::test
