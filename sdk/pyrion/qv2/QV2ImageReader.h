#pragma once
// Reader of one QV2 image: a stand-alone QV2 file, or a QV2 image embedded
// in a packet of a QV3/QV4 container and read through a window of the
// container's stream. QV2 images are 8-bit grey, RGB or CMYK, decoded on the
// calling thread at any power-of-two magnification.
//
// The classic metadata block stored after the image data gives the reader
// its metadata; "IMAGE::NO_DITHER" turns the dither of band 0 off and
// "IMAGE::FILE_IS_LOCKED" marks an image whose Huffman tables are
// enciphered. A locked image is unlocked on its first decode with the key
// text of the key provider registered for its key type (the worker registers
// none: such images then fail with 4011, and every later decode tries again).
#include <cstdint>
#include <memory>

#include "pyrion/readers/PyrionSingleImageReaderBase.h"
#include "pyrion/qv2/QV2Database.h"

namespace Norvane {

class NVIImageStageManager;
class NVIMetadataDatabase;
class NVIOStreamInf;
class Encryption;
class QV2Decoder;
class QV3QV2Packet;

class QV2ImageReader : public PyrionSingleImageReaderBase {
public:
    static constexpr NVStatus kCantUnlockWithoutProvider = 4011;
    static constexpr NVStatus kUnsupportedColorSpace = 50601;
    static constexpr NVStatus kMetadataError = 50605;
    static constexpr NVStatus kInvalidFormat = 50607;
    static constexpr NVStatus kInitError = 50608;

    // A new reader holding one reference, or null when out of memory.
    static QV2ImageReader* create();

    // A QV2 image over a stream (owned when ownsStream is set), with a world
    // file stream or none. The reader keeps a counted reference to the
    // manager that made it (none for a reader made on its own). Memory
    // setting 4 keeps the band headers of visited tiles, stream setting 2
    // keeps the file open between strips.
    NVStatus initialize(NVIImageStageManager* manager, NVIOStreamInf* stream, bool ownsStream,
                        NVIOStreamInf* worldFile, std::int32_t memorySetting, std::int32_t streamSetting);
    NVStatus initialize(NVIOStreamInf* stream, bool ownsStream, NVIOStreamInf* worldFile,
                        std::int32_t memorySetting, std::int32_t streamSetting)
    {
        return initialize(nullptr, stream, ownsStream, worldFile, memorySetting, streamSetting);
    }
    // The QV2 image of a type-7 packet of a container, through a duplicate
    // of the container's stream limited to the packet body.
    NVStatus initializeEmbedded(NVIOStreamInf& container, const QV3QV2Packet& packet, std::int32_t memorySetting,
                                std::int32_t streamSetting);

    std::uint8_t getNumLevels() const override;
    bool isLocked() const override { return locked_; }
    // QV2 decodes on the calling thread.
    void setNumThreads(std::int32_t) override {}
    std::int32_t getNumThreads() const override { return 1; }
    const QV2DBInfo* getDatabase() const { return database_; }

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

protected:
    QV2ImageReader();
    ~QV2ImageReader() override;

private:
    NVStatus readTrailingMetadata();
    NVStatus unlock();

    NVIOStreamInf* stream_ = nullptr;
    bool ownsStream_ = false;
    QV2DBInfo* database_ = nullptr;
    std::unique_ptr<Encryption> encryption_;
    std::unique_ptr<QV2Cipher> cipher_;
    std::unique_ptr<QV2Decoder> decoder_;
    bool dither_ = true;
    bool locked_ = false;
    bool unlocked_ = false;
};

} // namespace Norvane
