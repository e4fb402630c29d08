/*
 * Scripts the answers by overriding the virtual methods of ServiceStageFactory, with the object
 * handed to ServiceStageFactory::set while it lives. A test sets the public fields, runs code that
 * calls the factory, then compares calls with the texts it expects, in order. The texts have the
 * same form as those of ScriptedServiceCalls.
 */
#pragma once
// A service stage factory for tests: each call is recorded and answered as
// the test scripts it; installed for the life of the object.
#include <string>
#include <vector>

#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoCoord.h"
#include "ServiceStageFactory.h"

namespace Norvane::test {

class ScriptedServiceFactory : public ServiceStageFactory {
public:
    // The fields have their defaults before this body runs, so the object can answer as soon as it
    // is set.
    ScriptedServiceFactory() { ServiceStageFactory::set(this); }
    // Sets null, not a factory set earlier: objects whose lives overlap do not restore one
    // another.
    ~ScriptedServiceFactory() override { ServiceStageFactory::set(nullptr); }
    ScriptedServiceFactory(const ScriptedServiceFactory&) = delete;
    ScriptedServiceFactory& operator=(const ScriptedServiceFactory&) = delete;

    NVStatus pushRPCWarpFilter(ImageStageRef&, ResampleMethod method) override
    {
        calls.push_back("rpc " + std::to_string(static_cast<int>(method)));
        return rpcStatus;
    }

    NVStatus guessWarpOutputSize(const NVIImageStage&, NVIGeoCoord& destination, double inverseAspect,
                                 bool snapOutward, std::uint32_t& width, std::uint32_t& height) override
    {
        calls.push_back("guess " + std::to_string(inverseAspect) + (snapOutward ? " snap" : " nosnap"));
        destinationWkt = destination.getWKT() ? destination.getWKT() : "";
        // Written whatever guessStatus is, so a scripted failure still changes the caller's width
        // and height.
        width = warpWidth;
        height = warpHeight;
        return guessStatus;
    }

    NVStatus addWarpFilter(ImageStageRef&, const NVIGeoCoord&, std::uint32_t width, std::uint32_t height,
                           ResampleMethod method, bool& created) override
    {
        calls.push_back("warp " + std::to_string(width) + "x" + std::to_string(height) + " " +
                        std::to_string(static_cast<int>(method)));
        created = warpCreated;
        return warpStatus;
    }

    NVStatus transformToWGS84(const char*, double* xs, double* ys, std::int32_t count) override
    {
        calls.push_back("wgs84");
        // Degrees as a recognisable function of the input.
        for (std::int32_t i = 0; i < count; ++i) {
            // Overwrites the caller's arrays; a count of zero or less leaves them as they were.
            xs[i] = xs[i] / 1000.0;
            ys[i] = ys[i] / 1000.0;
        }
        return transformStatus;
    }

    // The one override that records nothing.
    SourceFormat getSourceFormat(const NVIImageStage&, const NVIImageStage*) override { return format; }

    NVStatus getIntensityStatistics(NVIImageStage&, const NVFileSpec& imageFile,
                                    IntensityStatistics& out) override
    {
        calls.push_back(std::string("stats ") + imageFile.getBaseName());
        out = statistics;
        return statsStatus;
    }

    // Grows in call order and is not cleared here, so a test that makes several requests finds the
    // calls of all of them.
    std::vector<std::string> calls;
    NVStatus rpcStatus = NV_SUCCESS;
    NVStatus guessStatus = NV_SUCCESS;
    std::uint32_t warpWidth = 10;
    std::uint32_t warpHeight = 20;
    // Holds the WKT of the latest guess only, and is empty until one is made.
    std::string destinationWkt;
    bool warpCreated = true;
    NVStatus warpStatus = NV_SUCCESS;
    NVStatus transformStatus = NV_SUCCESS;
    SourceFormat format = SourceFormat::Unknown;
    IntensityStatistics statistics;
    NVStatus statsStatus = NV_SUCCESS;
};

} // namespace Norvane::test
