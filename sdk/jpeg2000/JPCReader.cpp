#include "jpeg2000/JPCReader.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "foundation/LevelArithmetic.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVUtilException.h"
#include "jpeg2000/jp2/jp2_channels.h"
#include "jpeg2000/jp2/jp2_colour.h"
#include "jpeg2000/jp2/jpx/jpx_layer_source.h"
#include "jpeg2000/params/orr_attribute_names.h"
#include "jpeg2000/params/orr_params.h"
#include "jpeg2000/transform/orr_stripe_decompressor.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {

namespace {

// A codec failure arrives as a thrown value of the codec's own; an
// NVUtilException carries an SDK status.
NVStatus statusOfCurrentException()
{
    try {
        throw;
    } catch (const NVUtilException& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    } catch (...) {
        return J2K_INTERNAL_ERROR;
    }
}

int getInt(orr_params* params, const char* name, int record, int field)
{
    int value = 0;
    if (params != nullptr)
        params->get_int(name, record, field, value);
    return value;
}

bool getBool(orr_params* params, const char* name)
{
    bool value = false;
    if (params != nullptr)
        params->get_bool(name, 0, 0, value);
    return value;
}

// (a - 1) / s + 1 for a > 0, a / s otherwise.
std::int64_t ceilDiv(std::int64_t a, std::int64_t s)
{
    return a > 0 ? (a - 1) / s + 1 : a / s;
}

} // namespace

JPCReader* JPCReader::create() { return new (std::nothrow) JPCReader(); }

JPCReader::JPCReader() : NVIImageReader(true) {}

JPCReader::~JPCReader()
{
    destroyDecompressor();
    if (source_ != nullptr)
        source_->closeCodestream(codestreamIndex_);
}

void JPCReader::destroyDecompressor()
{
    if (!decompressor_)
        return;
    try {
        decompressor_->finish();
        decompressor_->reset(true);
    } catch (...) {
        // The decompressor is released below however its finish ended.
    }
    decompressor_.reset();
}

NVStatus JPCReader::initialize(Jpeg2000ReaderSource* source, int codestreamIndex, bool isPersistent, float rate,
                               const NVIMetadataDatabase* uuidMetadata)
{
    if (source == nullptr)
        return NV_BAD_PARAMETER;
    try {
        if (const NVStatus status = readCodestreamParams(source, codestreamIndex, isPersistent, rate))
            return status;
        return readImageProps(uuidMetadata);
    } catch (...) {
        return statusOfCurrentException();
    }
}

NVStatus JPCReader::readCodestreamParams(Jpeg2000ReaderSource* source, int index, bool isPersistent, float rate)
{
    source_ = source;
    codestreamIndex_ = index;
    if (const NVStatus status = source->openCodestream(index))
        return status;
    accessControl_ = source->getAccessControl();
    codestream_ = source->getCodestream(index);
    if (codestream_ == nullptr || accessControl_ == nullptr)
        return J2K_INTERNAL_ERROR;
    isPersistent_ = isPersistent;

    orr_codestream& cs = *codestream_;
    const int n = cs.get_num_components();
    if (n > 65535)
        return J2K_UNSUPPORTED_COLORSPACE;
    if (n < 1)
        return J2K_INTERNAL_ERROR;
    numComponents_ = n;

    orr_params* siz = cs.access_siz();
    originY_ = getInt(siz, Sorigin, 0, 0);
    originX_ = getInt(siz, Sorigin, 0, 1);
    tileHeight_ = getInt(siz, Stiles, 0, 0);
    tileWidth_ = getInt(siz, Stiles, 0, 1);

    cs.set_resilient(false);
    if (isPersistent)
        cs.set_persistent();

    const std::size_t count = static_cast<std::size_t>(n);
    rowGaps_.reset(new (std::nothrow) int[count]);
    precisions_.reset(new (std::nothrow) int[count]);
    stripeHeights_.reset(new (std::nothrow) int[count]);
    signedFlags_.reset(new (std::nothrow) bool[count]);
    if (!rowGaps_ || !precisions_ || !stripeHeights_ || !signedFlags_)
        return NV_OUT_OF_MEMORY;

    nativePrecision_ = outputPrecision_ = cs.get_bit_depth(0);
    minPrecision_ = 1;
    maxPrecision_ = nativePrecision_ <= 8 ? 8 : 16;
    signedFlags_[0] = cs.get_signed(0);
    precisions_[0] = outputPrecision_;
    for (int c = 1; c < n; c++) {
        if (cs.get_bit_depth(c) != nativePrecision_ || cs.get_signed(c) != signedFlags_[0])
            return J2K_IRREGULAR_BANDS;
        precisions_[c] = precisions_[0];
        signedFlags_[c] = signedFlags_[0];
    }

    orr_params* cod = siz != nullptr ? siz->access_cluster("COD") : nullptr;
    numLayers_ = qualityLayers_ = maxQualityLayers_ = getInt(cod, Clayers, 0, 0);
    minQualityLayers_ = 1;
    isWavelet97_ = getInt(cod, Ckernels, 0, 0) == 0;
    if (getBool(cod, Cuse_precincts)) {
        const int levels = getInt(cod, Clevels, 0, 0);
        numPrecinctSizes_ = std::max(levels + 1, 0);
        precinctWidths_.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(numPrecinctSizes_) + 1]);
        precinctHeights_.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(numPrecinctSizes_) + 1]);
        if (!precinctWidths_ || !precinctHeights_)
            return NV_OUT_OF_MEMORY;
        for (int r = 0; r < numPrecinctSizes_; r++) {
            precinctHeights_[r] = getInt(cod, Cprecincts, r, 0);
            precinctWidths_[r] = getInt(cod, Cprecincts, r, 1);
        }
    }
    codeBlockHeight_ = getInt(cod, Cblk, 0, 0);
    codeBlockWidth_ = getInt(cod, Cblk, 0, 1);
    const int order = getInt(cod, Corder, 0, 0);
    if (order < 0 || order > 4)
        return J2K_BAD_PROGRESSION_ORDER;
    progressionOrder_ = order + 1;
    isYCC_ = getBool(cod, Cycc);

    if (rate > 0.0f) {
        // Bits per pixel of the largest component, not per sample.
        int components = getInt(siz, Scomponents, 0, 0);
        std::int64_t maxHeight = 0, maxWidth = 0;
        for (int c = 0; c < components; c++) {
            maxHeight = std::max<std::int64_t>(maxHeight, getInt(siz, Sdims, c, 0));
            maxWidth = std::max<std::int64_t>(maxWidth, getInt(siz, Sdims, c, 1));
        }
        maxBytes_ = static_cast<std::int64_t>(double(rate) * 0.125 * double(maxHeight) * double(maxWidth));
        cs.set_max_bytes(maxBytes_, false, true);
    }
    return NV_SUCCESS;
}

NVIColorSpace JPCReader::colorSpaceFromFile(int n) const
{
    const NVIColorSpace plain = n == 1 ? NVI_CS_GRAYSCALE : n == 3 ? NVI_CS_RGB : NVI_CS_MULTISPECTRAL;
    jpx_source* jpx = source_->getJpxSource();
    if (jpx == nullptr)
        return plain;
    jpx_layer_source layer = jpx->access_layer(0);
    if (!layer.exists())
        return plain;
    jp2_colour colour = layer.access_colour(0);
    jp2_channels channels = layer.access_channels();
    if (!colour.exists() || !channels.exists())
        return plain;

    NVIColorSpace alpha = 0;
    if (n != colour.get_num_colours()) {
        // Opacity counts only when one component serves every colour channel.
        const auto sharedOpacity = [&](bool premultiplied) {
            const auto mapping = [&](int colourIndex, int& comp, int& lut, int& stream) {
                return premultiplied ? channels.get_premult_mapping(colourIndex, comp, lut, stream)
                                     : channels.get_opacity_mapping(colourIndex, comp, lut, stream);
            };
            int comp0 = -1, lut0 = -1, stream0 = -1;
            if (!mapping(0, comp0, lut0, stream0) || stream0 != codestreamIndex_)
                return false;
            for (int c = 1; c < channels.get_num_colours(); c++) {
                int comp = -1, lut = -1, stream = -1;
                if (!mapping(c, comp, lut, stream) || stream != codestreamIndex_ || comp != comp0 || lut != lut0)
                    return false;
            }
            return comp0 != -1;
        };
        if (sharedOpacity(false))
            alpha = NVI_CS_ALPHA;
        if (sharedOpacity(true))
            alpha = NVI_CS_PREMULTIPLIED;
    }
    NVIColorSpace space = NVI_CS_MULTISPECTRAL;
    switch (colour.get_space()) {
    case 11:
        space = NVI_CS_CMY;
        break;
    case 12:
        space = NVI_CS_CMYK;
        break;
    case 16:
    case 20:
    case 21:
    case 101:
        space = NVI_CS_RGB;
        break;
    case 17:
    case 100:
        space = NVI_CS_GRAYSCALE;
        break;
    default:
        break;
    }
    // A paletted file names the palette's colours while its code-stream
    // holds one index component: until palettes are expanded its samples
    // are delivered as they are stored, never as a pixel with more colour
    // bands than the code-stream has.
    if (getNumBandsOfColorSpace(space | alpha) > n)
        return plain;
    return space | alpha;
}

NVStatus JPCReader::readImageProps(const NVIMetadataDatabase* database)
{
    if (const NVStatus status = init(nullptr))
        return status;
    NVIMetadataDatabase* own = getMetadataDatabase();
    if (database != nullptr && own != nullptr) {
        if (const NVStatus status = own->addRecords(*database))
            return status;
    }

    orr_codestream& cs = *codestream_;
    const int n = numComponents_;
    orr_dims dims0;
    cs.get_dims(0, dims0);
    for (int c = 1; c < n; c++) {
        orr_dims dims;
        cs.get_dims(c, dims);
        if (dims.pos.x != dims0.pos.x || dims.pos.y != dims0.pos.y || dims.size.x != dims0.size.x ||
            dims.size.y != dims0.size.y)
            return J2K_IRREGULAR_BANDS;
    }
    if (dims0.size.x <= 0 || dims0.size.y <= 0)
        return J2K_INTERNAL_ERROR;
    if (const NVStatus status =
            setDimensions(static_cast<std::uint32_t>(dims0.size.x), static_cast<std::uint32_t>(dims0.size.y)))
        return status;

    const NVIColorSpace colorSpace = colorSpaceFromFile(n);

    NVIDataType dataType = NVI_UINT8;
    if (nativePrecision_ > 16)
        return J2K_UNSUPPORTED_DATATYPE;
    if (nativePrecision_ > 8)
        dataType = signedFlags_[0] ? NVI_SINT16 : NVI_UINT16;
    else
        dataType = signedFlags_[0] ? NVI_SINT8 : NVI_UINT8;

    NVIPixel pixel(colorSpace, static_cast<std::uint16_t>(n), dataType);
    for (int c = 0; c < n; c++)
        pixel.getSample(static_cast<std::uint16_t>(c)).setPrecision(static_cast<std::uint32_t>(precisions_[c]));
    if (const NVStatus status = setPixelProps(pixel))
        return status;
    if (own != nullptr) {
        const NVIMetadataDatabase copy(*own);
        if (const NVStatus status = setPropertiesFromMetadata(copy, pixel, false, true))
            return status;
    }

    numLevels_ = cs.get_min_dwt_levels();
    std::int32_t level = numLevels_;
    for (;;) {
        std::uint32_t width = 0, height = 0;
        dimsAtLevel(level, width, height);
        if (!((width < 16 || height < 16) && level > 1))
            break;
        level--;
    }
    if (const NVStatus status = setMagnification(std::ldexp(1.0, -level), 1.0))
        return status;

    if (NVIOStreamInf* worldFile = source_->getWorldFileStream()) {
        if (const NVStatus status = worldFile->open())
            return status;
        NVIGeoCoord geo(getGeoCoord());
        if (const NVStatus status = geo.readWorldFile(*worldFile))
            return status;
        if (const NVStatus status = setGeoCoord(geo))
            return status;
        if (const NVStatus status = worldFile->close())
            return status;
    }
    return NV_SUCCESS;
}

void JPCReader::dimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const
{
    // The codec holds at most 32 levels; anything beyond leaves one sample.
    const std::int64_t s = std::int64_t(1) << std::clamp(level, 0, 40);
    const std::int64_t w = std::int64_t(getWidth());
    const std::int64_t h = std::int64_t(getHeight());
    width = static_cast<std::uint32_t>(ceilDiv(originX_ + w, s) - ceilDiv(originX_, s));
    height = static_cast<std::uint32_t>(ceilDiv(originY_ + h, s) - ceilDiv(originY_, s));
}

NVStatus JPCReader::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const
{
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    dimsAtLevel(magnificationToLevel(magnification), width, height);
    return NV_SUCCESS;
}

NVIModificationFlags JPCReader::getModifications(const NVIScene& scene) const
{
    NVIModificationFlags flags = NVI_MOD_UNKNOWN;
    NVIModificationFlags recorded = 0;
    if (NVIMetadataReadHelper(getMetadata()).getModifications(recorded) == NV_SUCCESS)
        flags = recorded;
    const double magnification = scene.getMagnification();
    if (magnification != 1.0 && magnification >= getMinMagnification() && magnification <= getMaxMagnification())
        flags |= NVI_MOD_SCALED;
    return flags;
}

NVStatus JPCReader::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (decodeCount_ > 0 && !isPersistent_)
        return J2K_SECOND_DECODE;
    decodeCount_++;
    try {
        return guardedDecodeBegin(pixelProps, scene);
    } catch (...) {
        destroyDecompressor();
        return statusOfCurrentException();
    }
}

NVStatus JPCReader::guardedDecodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    destroyDecompressor();
    const std::int32_t discard = magnificationToLevel(scene.getMagnification());
    if (discard < 0 || discard > numLevels_)
        return NVI_MAGNIFICATION_OUT_OF_RANGE;

    const std::uint16_t bands = pixelProps.getNumBands();
    components_.reset(new (std::nothrow) int[std::max<std::size_t>(bands, 1)]);
    if (!components_)
        return NV_OUT_OF_MEMORY;
    for (std::uint16_t b = 0; b < bands; b++) {
        const int index = pixelProps.getSample(b).getIndex();
        if (index >= numComponents_)
            return NV_BAD_PARAMETER;
        components_[b] = index;
    }
    numRequested_ = bands;

    source_->onDecodeBegin(codestreamIndex_);
    orr_codestream& cs = *codestream_;
    cs.apply_input_restrictions(bands, components_.get(), discard, qualityLayers_, nullptr, 0, nullptr);

    const std::int64_t x0 = shiftRightCeil(originX_, discard);
    const std::int64_t y0 = shiftRightCeil(originY_, discard);
    orr_dims dims;
    cs.get_dims(0, dims);
    const std::int64_t left = std::max<std::int64_t>(x0 + scene.getUpperLeftCol(), dims.pos.x);
    const std::int64_t top = std::max<std::int64_t>(y0 + scene.getUpperLeftRow(), dims.pos.y);
    const std::int64_t right =
        std::min<std::int64_t>(x0 + scene.getUpperLeftCol() + scene.getNumCols(), std::int64_t(dims.pos.x) + dims.size.x);
    const std::int64_t bottom =
        std::min<std::int64_t>(y0 + scene.getUpperLeftRow() + scene.getNumRows(), std::int64_t(dims.pos.y) + dims.size.y);
    if (right - left <= 0 || bottom - top <= 0)
        return J2K_INVALID_REGION;

    orr_dims region;
    region.pos.x = static_cast<int>(left);
    region.pos.y = static_cast<int>(top);
    region.size.x = static_cast<int>(right - left);
    region.size.y = static_cast<int>(bottom - top);
    orr_dims full;
    cs.map_region(0, region, full);
    cs.apply_input_restrictions(bands, components_.get(), discard, qualityLayers_, &full, 0, nullptr);
    cs.get_dims(0, dims, true);
    regionWidth_ = dims.size.x;
    regionHeight_ = dims.size.y;
    rowsDelivered_ = 0;

    decompressor_.reset(new (std::nothrow) orr_stripe_decompressor());
    if (!decompressor_)
        return NV_OUT_OF_MEMORY;
    decompressor_->start(cs, false, false, nullptr, nullptr, -1, -1, nullptr);
    return NV_SUCCESS;
}

NVStatus JPCReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!decompressor_)
        return NV_BAD_CONTEXT;
    if (accessControl_->beginAccess() != NV_SUCCESS)
        return J2K_ERROR_READING_FILE;
    NVStatus status = NV_SUCCESS;
    if (notifySourceOnStrip_)
        status = source_->onDecodeStrip(&buffer.getPixelProps(), &stripScene, getInterruptDelegate(), 0);
    if (status == NV_SUCCESS) {
        try {
            status = guardedDecodeStrip(buffer);
        } catch (...) {
            status = statusOfCurrentException();
        }
    }
    // The file is closed after a failed pull as well: no descriptor stays
    // open between strips.
    const NVStatus endStatus = accessControl_->endAccess();
    return status != NV_SUCCESS ? status : endStatus;
}

NVStatus JPCReader::guardedDecodeStrip(NVISceneBuffer& buffer)
{
    if (buffer.getNumBands() != numRequested_)
        return NV_BAD_PARAMETER;
    const std::int32_t rows =
        std::min<std::int32_t>(static_cast<std::int32_t>(buffer.getNumRows()), regionHeight_ - rowsDelivered_);
    if (rows <= 0)
        return NV_SUCCESS;
    // The pull writes the region's width into each row.
    if (std::int64_t(buffer.getNumCols()) < regionWidth_)
        return J2K_INVALID_REGION;
    const NVIDataType type = buffer.getPixelProps().getSample(0).getDataType();
    for (int b = 0; b < numRequested_; b++) {
        if (buffer.getPixelProps().getSample(static_cast<std::uint16_t>(b)).getDataType() != type)
            return NV_BAD_PARAMETER;
        stripeHeights_[b] = rows;
        rowGaps_[b] = static_cast<int>(buffer.getTotalNumCols());
    }
    if (type == NVI_UINT8 || type == NVI_SINT8) {
        std::unique_ptr<std::uint8_t*[]> bufs(new std::uint8_t*[static_cast<std::size_t>(numRequested_)]);
        for (int b = 0; b < numRequested_; b++)
            bufs[b] = static_cast<std::uint8_t*>(buffer.getBandData(static_cast<std::uint16_t>(b)));
        decompressor_->pull_line(bufs.get(), stripeHeights_.get(), nullptr, rowGaps_.get(), precisions_.get());
        if (type == NVI_SINT8) {
            // The 8-bit pull delivers signed samples offset by half their
            // range; the buffer holds two's complement.
            for (int b = 0; b < numRequested_; b++) {
                const std::uint8_t offset = static_cast<std::uint8_t>(1u << (precisions_[b] - 1));
                for (std::int32_t r = 0; r < rows; r++) {
                    std::uint8_t* row = bufs[b] + std::size_t(r) * std::size_t(rowGaps_[b]);
                    for (std::int32_t x = 0; x < regionWidth_; x++)
                        row[x] = static_cast<std::uint8_t>(row[x] - offset);
                }
            }
        }
    } else if (type == NVI_UINT16 || type == NVI_SINT16) {
        std::unique_ptr<std::int16_t*[]> bufs(new std::int16_t*[static_cast<std::size_t>(numRequested_)]);
        for (int b = 0; b < numRequested_; b++)
            bufs[b] = static_cast<std::int16_t*>(buffer.getBandData(static_cast<std::uint16_t>(b)));
        decompressor_->pull_line(bufs.get(), stripeHeights_.get(), nullptr, rowGaps_.get(), precisions_.get(),
                                 signedFlags_.get());
    } else {
        return J2K_UNSUPPORTED_DATATYPE;
    }
    rowsDelivered_ += rows;
    return NV_SUCCESS;
}

NVStatus JPCReader::decodeEnd()
{
    if (!decompressor_)
        return NV_SUCCESS;
    NVStatus status = NV_SUCCESS;
    try {
        decompressor_->finish();
        decompressor_->reset(true);
    } catch (...) {
        status = statusOfCurrentException();
    }
    decompressor_.reset();
    return status;
}

const char* JPCReader::getSourceName() const { return source_ != nullptr ? source_->getName() : nullptr; }

NVStatus JPCReader::setQualityLayers(std::int32_t n)
{
    if (n < minQualityLayers_ || n > maxQualityLayers_)
        return J2K_BAD_QUALITY_LAYERS;
    qualityLayers_ = n;
    return NV_SUCCESS;
}

NVStatus JPCReader::setOutputPrecision(std::int32_t p)
{
    if (p < minPrecision_ || p > maxPrecision_)
        return J2K_BAD_PRECISION;
    outputPrecision_ = p;
    for (int c = 0; c < numComponents_; c++)
        precisions_[c] = p;
    return NV_SUCCESS;
}

void JPCReader::getPrecinctSize(std::int32_t level, std::int32_t& width, std::int32_t& height) const
{
    if (level < 0 || level >= numPrecinctSizes_) {
        width = height = 1;
        return;
    }
    width = precinctWidths_[level];
    height = precinctHeights_[level];
}

bool JPCReader::isSigned(std::int32_t component) const
{
    return component >= 0 && component < numComponents_ && signedFlags_[component];
}

std::uint64_t JPCReader::getDecoderMemory() const
{
    if (codestream_ == nullptr || !codestream_->exists())
        return 0;
    const std::int64_t bytes =
        codestream_->get_compressed_data_memory(false) + codestream_->get_compressed_state_memory(false);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

} // namespace Norvane
