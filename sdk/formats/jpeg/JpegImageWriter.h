#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIGeoFileImageWriter.h"

namespace Norvane {

class JpegCompressor;
class NVIOStreamInf;

// The pipeline's JPEG end stage: compresses the source's strips with libjpeg
// into a file or a caller's stream. UINT8 images go through the 8-bit build,
// UINT16 images whose maximum dynamic range is at most 4096 through the
// 12-bit build. The source's print resolution goes into the JFIF header and
// its "exif", "xmp" and "iccprofile" blobs into APP1 and APP2 markers.
class JpegImageWriter : public NVIGeoFileImageWriter {
public:
    JpegImageWriter();
    ~JpegImageWriter() override;

    // Quality 1..100 sets libjpeg's quality scaling (other values keep its
    // default tables); smoothing 1..100 its input smoothing. 7 for a null
    // source, 50403 for an unsupported data type, 50402 for an unsupported
    // colour space and band count.
    NVStatus initialize(NVIImageStage* source, std::int32_t quality, std::int32_t smoothing);

    NVStatus writeBegin(const NVIScene& scene) override;
    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus writeEnd() override;

private:
    struct PrintResolution {
        bool known = false;
        float x = 0.0f;
        float y = 0.0f;
        std::int32_t unit = 0;
    };

    NVStatus beginCompression(const NVIScene& scene);
    NVStatus writeExifMarker(const PrintResolution& resolution);
    NVStatus writeXmpMarker();
    NVStatus writeIccMarker();
    NVStatus writePayload(int marker, const std::vector<unsigned char>& payload);

    std::int32_t quality_ = 0;
    std::int32_t smoothing_ = 0;
    std::unique_ptr<JpegCompressor> compressor_;
    bool eightBit_ = true;
};

} // namespace Norvane
