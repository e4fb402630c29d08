#pragma once
// Shared set-up of the kernels: synthetic images, scene buffers filled with
// them, and encoded files in a scratch folder that lives as long as the run.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

namespace Norvane::bench {

// A smooth gradient with texture, so that codecs and resamplers do real work.
inline double texturedSample(std::uint16_t band, std::uint32_t col, std::uint32_t row)
{
    return double((col * (band + 1) + row * (3 - band) + ((col ^ row) & 31) * 3) % 256);
}

inline test::TestImageReader* makeSource(std::uint32_t width, std::uint32_t height, std::uint16_t bands,
                                         NVIDataType type = NVI_UINT8)
{
    return new test::TestImageReader(width, height,
                                     NVIPixel(bands == 1 ? NVI_CS_GRAYSCALE : NVI_CS_RGB, bands, type),
                                     texturedSample);
}

inline std::unique_ptr<NVISceneBuffer> makeFilledBuffer(std::uint32_t cols, std::uint32_t rows, std::uint16_t bands,
                                                        NVIDataType type = NVI_UINT8)
{
    test::TestPipeline pipeline(makeSource(cols, rows, bands, type));
    std::unique_ptr<NVISceneBuffer> buffer;
    test::readScene(pipeline.last(), pipeline.wholeScene(), buffer);
    return buffer;
}

// A folder removed when the process ends.
inline const std::string& scratchDir()
{
    static const std::string dir = [] {
        std::string pattern = "/tmp/nv_bench.XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        static std::string removal = pattern;
        std::atexit([] { std::system(("rm -rf '" + removal + "'").c_str()); });
        return pattern;
    }();
    return dir;
}

} // namespace Norvane::bench
