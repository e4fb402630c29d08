#pragma once
// What the image reader fuzzers share: the readers open files only, so each
// input is written to a scratch file of the process, on /dev/shm where it
// exists so that it stays in memory, and removed again after the input
// (libFuzzer may end without running atexit). The reader is then driven as
// a consumer drives it: its blobs are read whole, and scenes strip by strip.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane::fuzz {

// The scratch file of this process: <dir>/<stem>.<pid><extension>.
inline std::string scratchPathFor(const std::string& stem, const std::string& extension)
{
    std::string dir = "/dev/shm";
    if (access(dir.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : "/tmp";
    }
    return dir + "/" + stem + "." + std::to_string(getpid()) + extension;
}

inline bool writeScratch(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

template <typename Reader>
void readBlob(const Reader& reader, const char* name)
{
    std::unique_ptr<NVIOStreamInf> blob;
    if (reader.getMetadataBlob(name, blob) != NV_SUCCESS || !blob) {
        return;
    }
    unsigned char chunk[4096];
    while (blob->read(chunk, sizeof chunk) > 0) {
    }
    blob->close();
}

// Reads the first strips of the scene, strip by strip as a consumer does.
template <typename Reader>
void readStrips(Reader& reader, const NVIScene& scene, std::uint32_t maxStrips)
{
    if (reader.readBegin(reader.getPixelProps(), scene) == NV_SUCCESS) {
        const std::uint32_t strips = std::min(reader.getNumStrips(), maxStrips);
        for (std::uint32_t i = 0; i < strips; ++i) {
            const NVIScene strip = reader.getStripScene(i);
            try {
                NVISceneBuffer buffer(reader.getPixelProps(), static_cast<std::uint32_t>(strip.getNumCols()),
                                      static_cast<std::uint32_t>(strip.getNumRows()));
                if (reader.readStrip(buffer, strip) != NV_SUCCESS) {
                    break;
                }
            } catch (const NVUtilException&) {
                break;
            }
        }
    }
    reader.readEnd();
}

} // namespace Norvane::fuzz
