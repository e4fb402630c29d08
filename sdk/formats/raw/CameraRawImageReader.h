#pragma once
// A camera raw file (DNG, CR2, NEF, ARW, ...) developed through LibRaw into an
// 8- or 16-bit grey or RGB image held in memory and served at magnification
// 1.0. Every reader of one path shares one development: the first reader
// develops the file, later readers wait for it and copy strips out of the same
// image. The developed image stays in memory until the last reader of the path
// is released.
//
// Blobs: "exif" (the image-level tags and the EXIF and GPS directories that
// LibRaw reported while parsing, Orientation always 1 since the development
// is upright) and "xmp" (the file's XMP packet).
#include <cstdint>
#include <memory>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImageReader.h"

namespace Norvane {

class CameraRawImageReader : public NVIImageReader {
public:
    class State;

    // A new reader holding one reference and no state; null when out of memory.
    static CameraRawImageReader* create();

    // Develops the file, or waits for another reader of the same path to do
    // so. 8 when out of memory; 50827, 50828, 50829 and 50830 (with LibRaw's
    // text) when opening, unpacking, processing or extracting fails. A failed
    // development is reported to every reader that shares it; once all of
    // them are gone, the next reader tries again. A reader whose initialise
    // failed keeps its state until it is released.
    NVStatus initialize(const NVFileSpec& file);

    // Bytes of the developed image plus the XMP packet: the memory all readers
    // of the file share. 0 before a successful initialise.
    std::uint64_t getDecodedSize() const;

    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

    // LibRaw's EXIF parser callback. `context` is the State being developed;
    // `stream` is LibRaw's data stream standing at the tag's value. Tags of
    // the EXIF directory and of the file's first IFD are kept (a few
    // maker-specific ones under their standard numbers); everything else is
    // ignored, as is any tag whose value is implausibly large.
    static void exifCallback(void* context, int tag, int type, int count, unsigned byteOrder, void* stream,
                             long long base);

    // Developments started in this process, for tests that check that a file
    // shared by several readers is developed once.
    static std::uint64_t getDevelopmentCount();

protected:
    CameraRawImageReader();
    ~CameraRawImageReader() override;

private:
    NVStatus decodeRaw(State& state);

    State* state_ = nullptr;
};

} // namespace Norvane
