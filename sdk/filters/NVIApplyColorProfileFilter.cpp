/*
 * Conversion happens in two phases. Initialisation reads two profiles, builds one Little CMS
 * transform and works out the output bands. After that each read runs decodeBegin, then
 * decodeStrip for the strips, then decodeEnd. decodeBegin turns the requested output bands into a
 * source request, and decodeStrip reads that request, copies the bands beyond the colour channels
 * and sends the colours through the transform. The channel counts of the two profiles tie the
 * phases together: a band index below the count is colour, and a higher one is shifted by the
 * difference between the counts.
 */
#include "filters/NVIApplyColorProfileFilter.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include <lcms2.h>

#include "filters/ICCProfileDescription.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;
// Returned both when a profile's colour space has no pixel format here and when Little CMS builds
// no transform from the two profiles.
constexpr NVStatus kUnsupportedTransform = 50202;
constexpr std::int32_t kICCProfileTag = 500;

// The colour space code of a profile's colour space; 0 for those the
// pipeline has no code for.
NVIColorSpace colorSpaceOfProfile(cmsHPROFILE profile)
{
    switch (cmsGetColorSpace(profile)) {
    case cmsSigGrayData:
        return NVI_CS_GRAYSCALE;
    case cmsSigRgbData:
        return NVI_CS_RGB;
    case cmsSigCmyData:
        return NVI_CS_CMY;
    case cmsSigCmykData:
        return NVI_CS_CMYK;
    default:
        return NVI_CS_UNKNOWN;
    }
}

// The Little CMS pixel format of a profile's own colour space at the data
// type; 0 for a colour space the filter does not convert. Choosing the
// format from the profile keeps Little CMS from refusing grey or CMY
// profiles for an RGB format.
cmsUInt32Number formatOfProfile(cmsHPROFILE profile, NVIDataType type)
{
    // Anything other than UINT16 gets the 8-bit format, so callers must have ruled out other types
    // first; initializeWithStreams does that.
    const bool wide = type == NVI_UINT16;
    switch (cmsGetColorSpace(profile)) {
    case cmsSigGrayData:
        return wide ? TYPE_GRAY_16 : TYPE_GRAY_8;
    case cmsSigRgbData:
        return wide ? TYPE_RGB_16 : TYPE_RGB_8;
    case cmsSigCmyData:
        return wide ? TYPE_CMY_16 : TYPE_CMY_8;
    case cmsSigCmykData:
        return wide ? TYPE_CMYK_16 : TYPE_CMYK_8;
    default:
        return 0;
    }
}

// Closes a stream the filter has taken over.
void closeTaken(std::unique_ptr<NVIOStreamInf>& stream)
{
    // A null pointer is skipped, so the file-based initialisers can call this again after
    // initialize has already closed and cleared the stream.
    if (stream) {
        stream->close();
        stream.reset();
    }
}

} // namespace

NVIApplyColorProfileFilter* NVIApplyColorProfileFilter::create()
{
    return new (std::nothrow) NVIApplyColorProfileFilter();
}

NVIApplyColorProfileFilter::NVIApplyColorProfileFilter() = default;

NVIApplyColorProfileFilter::~NVIApplyColorProfileFilter() { closeHandles(); }

// Each handle is set to null once freed, so the destructor can run after an earlier call, and a
// null transform_ tells the decode methods that there is nothing to convert with.
void NVIApplyColorProfileFilter::closeHandles()
{
    if (transform_) {
        cmsDeleteTransform(transform_);
        transform_ = nullptr;
    }
    if (sourceProfile_) {
        cmsCloseProfile(sourceProfile_);
        sourceProfile_ = nullptr;
    }
    if (targetProfile_) {
        cmsCloseProfile(targetProfile_);
        targetProfile_ = nullptr;
    }
}

NVStatus NVIApplyColorProfileFilter::initialize(NVIImageStage* source, std::unique_ptr<NVIOStreamInf>& sourceProfile,
                                                std::unique_ptr<NVIOStreamInf>& targetProfile, bool embed)
{
    const NVStatus status = initializeWithStreams(source, sourceProfile.get(), targetProfile.get(), embed);
    // Streams that were read are the filter's to close; those refused
    // before reading stay with the caller.
    if (profilesRead_) {
        // This also runs when initialisation failed after reading began, for instance with
        // kUnreadableProfile, because profilesRead_ is set before the first profile is opened.
        closeTaken(sourceProfile);
        closeTaken(targetProfile);
    }
    return status;
}

NVStatus NVIApplyColorProfileFilter::initializeWithStreams(NVIImageStage* source, NVIOStreamInf* sourceProfile,
                                                           NVIOStreamInf* targetProfile, bool embed)
{
    // Cleared before any early return, so that a refused second initialisation does not inherit
    // true from the first and make initialize close streams it never read.
    profilesRead_ = false;
    if (!source) {
        return NV_NULL_POINTER;
    }
    const NVIDataType type = source->getDataType();
    if (type != NVI_UINT8 && type != NVI_UINT16) {
        return kUnsupportedDataType;
    }
    embed_ = embed;
    if (const NVStatus status = init(source)) {
        return status;
    }
    // The streams are checked after init, so a missing stream is reported with the source already
    // passed to init.
    if (!sourceProfile || !targetProfile) {
        return NV_BAD_PARAMETER;
    }
    return setUp(source, *sourceProfile, *targetProfile);
}

// Does the part of initialisation that needs both profiles, in a fixed order: metadata, profiles,
// channel checks, transform, pixel layout, and last the no-data and background pixels, which need
// both the transform and the new layout.
NVStatus NVIApplyColorProfileFilter::setUp(NVIImageStage* source, NVIOStreamInf& sourceStream,
                                           NVIOStreamInf& targetStream)
{
    if (const NVStatus status = storeMetadata(&source->getMetadata())) {
        return status;
    }
    // The source's profile no longer describes the pixels.
    metadata_->removeRecordByTag(kICCProfileTag);

    // Frees the handles of an earlier initialisation before they are overwritten. From here until
    // cmsCreateTransform succeeds transform_ is null, so a failure in between makes decodeBegin
    // return NV_BAD_CONTEXT.
    closeHandles();
    profilesRead_ = true;
    sourceProfile_ = openICCProfile(sourceStream);
    // Both profiles are opened before either is checked. The target's bytes are kept as well,
    // because getMetadataBlob hands out the profile as it was read and not one rebuilt from the
    // handle.
    targetProfile_ = openICCProfile(targetStream, &targetBytes_);
    if (!sourceProfile_ || !targetProfile_) {
        return kUnreadableProfile;
    }
    sourceChannels_ = static_cast<std::uint16_t>(cmsChannelsOf(cmsGetColorSpace(sourceProfile_)));
    targetChannels_ = static_cast<std::uint16_t>(cmsChannelsOf(cmsGetColorSpace(targetProfile_)));

    const NVIPixel& sourceProps = source->getPixelProps();
    const std::uint16_t sourceBands = sourceProps.getNumBands();
    // A profile with more channels than the image has colour bands would
    // read alpha, or values past the pixel, as colour.
    if (sourceProps.getNumBandsWithoutAlpha() < sourceChannels_) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const NVIDataType type = sourceProps.getDataType();
    const cmsUInt32Number sourceFormat = formatOfProfile(sourceProfile_, type);
    const cmsUInt32Number targetFormat = formatOfProfile(targetProfile_, type);
    if (sourceFormat == 0 || targetFormat == 0) {
        return kUnsupportedTransform;
    }
    // Colour channels are swapped and the remaining bands carried over: an RGBA source with an RGB
    // profile and a CMYK target gives 4 + (4 - 3) = 5 bands. The sum is held in 32 bits so that a
    // total above 65535 is caught below and does not wrap when narrowed to 16 bits.
    const std::uint32_t bands = std::uint32_t(targetChannels_) + (sourceBands - sourceChannels_);
    if (bands > std::numeric_limits<std::uint16_t>::max()) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    // Both formats come from the same data type, so samples have the same size on either side;
    // decodeStrip relies on this when it sizes its two buffers.
    transform_ = cmsCreateTransform(sourceProfile_, sourceFormat, targetProfile_, targetFormat, INTENT_PERCEPTUAL, 0);
    if (!transform_) {
        return kUnsupportedTransform;
    }

    const NVIColorSpace colorSpace =
        colorSpaceWithAlphaOf(colorSpaceOfProfile(targetProfile_), sourceProps.getColorSpace());
    try {
        // The layout must be set before the pixels below are converted, since they are built from
        // getPixelProps().
        if (const NVStatus status = setPixelProps(NVIPixel(colorSpace, static_cast<std::uint16_t>(bands), type))) {
            return status;
        }
        // The no-data and background values go through the same transform as the image, so that
        // they stay comparable with the converted pixels.
        if (const NVIPixel* noData = source->getNoDataPixel()) {
            NVIPixel converted(getPixelProps());
            if (const NVStatus status = convertPixel(*noData, converted)) {
                return status;
            }
            if (const NVStatus status = storeNoDataPixel(&converted)) {
                return status;
            }
        }
        if (const NVIPixel* background = source->getBackgroundPixel()) {
            NVIPixel converted(getPixelProps());
            if (const NVStatus status = convertPixel(*background, converted)) {
                return status;
            }
            if (const NVStatus status = storeBackgroundPixel(&converted)) {
                return status;
            }
        }
    } catch (...) {
        return statusFromException();
    }
    return NV_SUCCESS;
}

// Converts one pixel with the transform used for strips. Colour channels are transformed, and
// later bands move by the difference in channel counts: from RGBA to CMYK plus alpha, the alpha
// goes from band 3 to band 4.
NVStatus NVIApplyColorProfileFilter::convertPixel(const NVIPixel& in, NVIPixel& out) const
{
    if (in.getNumBands() < sourceChannels_ || out.getNumBands() < targetChannels_) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const bool wide = out.getDataType() == NVI_UINT16;
    std::uint16_t inValues[cmsMAXCHANNELS] = {};
    std::uint16_t outValues[cmsMAXCHANNELS] = {};
    std::uint8_t inBytes[cmsMAXCHANNELS] = {};
    std::uint8_t outBytes[cmsMAXCHANNELS] = {};
    for (std::uint16_t c = 0; c < sourceChannels_ && c < cmsMAXCHANNELS; ++c) {
        const double v = std::clamp(in.getSample(c).getValueAsDouble(), 0.0, wide ? 65535.0 : 255.0);
        inValues[c] = static_cast<std::uint16_t>(v);
        inBytes[c] = static_cast<std::uint8_t>(v);
    }
    // The transform was built for one sample size, so the arrays passed must match it: the 16-bit
    // pair for UINT16, the byte pair otherwise.
    if (wide) {
        cmsDoTransform(transform_, inValues, outValues, 1);
    } else {
        cmsDoTransform(transform_, inBytes, outBytes, 1);
    }
    for (std::uint16_t c = 0; c < targetChannels_ && c < cmsMAXCHANNELS; ++c) {
        out.getSample(c).setValueFromDouble(wide ? outValues[c] : outBytes[c]);
    }
    // The bands after the colour channels keep their values.
    for (std::uint32_t k = 0; sourceChannels_ + k < in.getNumBands() && targetChannels_ + k < out.getNumBands(); ++k) {
        const NVISample& from = in.getSample(static_cast<std::uint16_t>(sourceChannels_ + k));
        NVISample& to = out.getSample(static_cast<std::uint16_t>(targetChannels_ + k));
        // Equal types are copied raw, which keeps the value exact; differing types go through
        // double, because raw bytes of one type would be misread as the other.
        if (from.getDataType() == to.getDataType()) {
            to.setValueRaw(from.getValueAddr());
        } else {
            to.setValueFromDouble(from.getValueAsDouble());
        }
    }
    return NV_SUCCESS;
}

NVStatus NVIApplyColorProfileFilter::initializeFromFiles(NVIImageStage* source, const NVFileSpec& sourceProfile,
                                                         const NVFileSpec& targetProfile, bool embed)
{
    // A file that does not open gives a null stream, which initialize turns down with
    // NV_BAD_PARAMETER.
    std::unique_ptr<NVIOStreamInf> sourceStream(openFileStream(sourceProfile, "rb"));
    std::unique_ptr<NVIOStreamInf> targetStream(openFileStream(targetProfile, "rb"));
    const NVStatus status = initialize(source, sourceStream, targetStream, embed);
    // Streams refused before reading are still owned here and are closed now; those already taken
    // over are null and are skipped.
    closeTaken(sourceStream);
    closeTaken(targetStream);
    return status;
}

NVStatus NVIApplyColorProfileFilter::initializeWithTargetFile(NVIImageStage* source, NVIOStreamInf* sourceProfile,
                                                              const NVFileSpec& targetProfile, bool embed)
{
    std::unique_ptr<NVIOStreamInf> targetStream(openFileStream(targetProfile, "rb"));
    // Goes through initializeWithStreams and not initialize, because the latter would close the
    // caller's source profile stream. The target stream was opened here, so it is closed here
    // whatever the status.
    const NVStatus status = initializeWithStreams(source, sourceProfile, targetStream.get(), embed);
    closeTaken(targetStream);
    return status;
}

NVIModificationFlags NVIApplyColorProfileFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    NVIModificationFlags flags = previous ? previous->getModifications(scene) : 0;
    flags |= NVI_MOD_TRANSFORMED_COLORSPACE;
    // An output without alpha cannot have an opaque one, so the flag inherited from the previous
    // stage is dropped.
    if (!getPixelProps().hasAlpha()) {
        flags &= ~NVI_MOD_OPAQUE_ALPHA;
    }
    return flags;
}

// Answers the profile blob itself and passes other types to the base class. Without embedding the
// result is NV_SUCCESS with a null stream, so callers must test the stream as well as the status;
// the source's own profile is not handed on, as it no longer fits the pixels.
NVStatus NVIApplyColorProfileFilter::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const
{
    if (!type || std::string_view(type) != "iccprofile") {
        return NVIImageFilter::getMetadataBlob(type, stream);
    }
    stream.reset();
    if (!embed_ || !targetProfile_ || targetBytes_.empty()) {
        return NV_SUCCESS;
    }
    NVIOStreamInf* copy = nullptr;
    const NVStatus status =
        openMemStreamCopy(copy, targetBytes_.data(), static_cast<std::uint32_t>(targetBytes_.size()));
    // Ownership of the memory stream passes to the caller, whose earlier stream was already
    // dropped above.
    stream.reset(copy);
    return status;
}

bool NVIApplyColorProfileFilter::hasMetadataBlob(const char* type) const
{
    // The base class is not asked about this type, so a profile of the source is not announced
    // even when embedding is off.
    if (type && std::string_view(type) == "iccprofile") {
        return embed_ && targetProfile_;
    }
    return NVIImageFilter::hasMetadataBlob(type);
}

// Translates a request for output bands into one for source bands, colour channels first and other
// bands after them in request order. With an RGB source profile and a CMYK target, a request for
// bands 0 and 4 becomes source bands 0, 1, 2 and 3, the last from 4 - 4 + 3. A request for band 4
// alone becomes source band 3 and needs no transform.
NVStatus NVIApplyColorProfileFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    // Dropping the old request first means that a begin failing before the new one is built leaves
    // decodeStrip returning NV_BAD_CONTEXT, not reading with stale bands.
    sourceRequestPixel_.reset();
    if (!transform_) {
        return NV_BAD_CONTEXT;
    }
    NVIImageStage* previous = getPreviousStage();
    colorRequested_ = false;
    for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
        if (pixelProps.getSample(b).getIndex() < targetChannels_) {
            colorRequested_ = true;
        }
    }
    try {
        std::vector<std::uint16_t> positions;
        // One requested colour band is enough to need the whole source colour set, because a
        // target channel can depend on all source channels.
        if (colorRequested_) {
            for (std::uint16_t c = 0; c < sourceChannels_; ++c) {
                positions.push_back(c);
            }
        }
        for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
            const std::uint16_t index = pixelProps.getSample(b).getIndex();
            if (index >= targetChannels_) {
                positions.push_back(static_cast<std::uint16_t>(index - targetChannels_ + sourceChannels_));
            }
        }
        sourceRequestPixel_.reset(new (std::nothrow) NVIPixel(previous->getPixelProps(), positions.data(),
                                                              static_cast<std::uint16_t>(positions.size())));
    } catch (...) {
        return statusFromException();
    }
    if (!sourceRequestPixel_) {
        return NV_OUT_OF_MEMORY;
    }
    return previous->readBegin(*sourceRequestPixel_, scene);
}

// Reads the strip into a temporary buffer laid out like sourceRequestPixel_, then fills the
// caller's buffer from it. The buffer must have the bands given to decodeBegin in the same order,
// because the non-colour bands are matched by position.
NVStatus NVIApplyColorProfileFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!sourceRequestPixel_ || !transform_) {
        return NV_BAD_CONTEXT;
    }
    // A negative strip size counts as zero, and a strip larger than the buffer is cut to it, so
    // the conversion covers just the part that both share.
    const auto cols = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0)),
                                              buffer.getNumCols());
    const auto rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0)),
                                              buffer.getNumRows());
    const std::uint16_t colorBands = colorRequested_ ? sourceChannels_ : 0;
    if (sourceRequestPixel_->getNumBands() < colorBands) {
        return NV_BAD_CONTEXT;
    }
    try {
        NVISceneBuffer read(*sourceRequestPixel_, cols, rows);
        if (const NVStatus status = getPreviousStage()->readStrip(read, stripScene)) {
            return status;
        }
        const NVIPixel& out = buffer.getPixelProps();
        // The bands after the colour channels, in request order.
        std::uint16_t extra = colorBands;
        for (std::uint16_t b = 0; b < out.getNumBands(); ++b) {
            // This walk visits the non-colour bands in the order decodeBegin added them, so a
            // running counter that starts after the colour bands finds the right source band.
            if (out.getSample(b).getIndex() >= targetChannels_) {
                if (extra >= read.getNumBands()) {
                    return NVI_NUM_BANDS_IMPEDANCE;
                }
                if (const NVStatus status = buffer.copyBand(b, read, extra++)) {
                    return status;
                }
            }
        }
        // A request without colour is finished once its bands are copied, and an empty strip has
        // nothing to convert.
        if (!colorRequested_ || cols == 0 || rows == 0) {
            return NV_SUCCESS;
        }

        const std::size_t sampleBytes = getDataTypeNumBytes(read.getPixelProps().getSample(0).getDataType());
        const std::size_t pixels = std::size_t(cols) * rows;
        // cmsDoTransform takes its pixel count as a 32-bit number, so a larger strip is refused
        // and not converted in part.
        if (pixels > std::numeric_limits<cmsUInt32Number>::max()) {
            return NV_OUT_OF_MEMORY;
        }
        // Both buffers hold whole pixels with their channels side by side, as the chosen Little
        // CMS formats expect. A 100 by 10 strip of UINT16 from RGB to CMYK needs 1000 * 3 * 2 =
        // 6000 bytes in and 1000 * 4 * 2 = 8000 out.
        std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[pixels * sourceChannels_ * sampleBytes]);
        std::unique_ptr<unsigned char[]> converted(
            new (std::nothrow) unsigned char[pixels * targetChannels_ * sampleBytes]);
        if (!in || !converted) {
            return NV_OUT_OF_MEMORY;
        }
        if (const NVStatus status = read.exportDataBIP(in.get(), sourceChannels_)) {
            return status;
        }
        cmsDoTransform(transform_, in.get(), converted.get(), static_cast<cmsUInt32Number>(pixels));

        // The whole colour set in order goes straight into the caller's
        // bands; a partial or reordered request goes through a scratch
        // buffer of all colour channels.
        bool inOrder = out.getNumBands() >= targetChannels_;
        // For a CMYK target, a request starting 0, 1, 2, 3 is in order and may have further bands
        // after it; a request for 3, 0 is not and takes the scratch path.
        for (std::uint16_t c = 0; inOrder && c < targetChannels_; ++c) {
            inOrder = out.getSample(c).getIndex() == c;
        }
        if (inOrder) {
            // The window limits the import to the strip's columns and rows, as the caller's buffer
            // may be larger than the converted data.
            NVISceneBuffer window(buffer, 0, 0, cols, rows);
            return window.importDataBIP(converted.get(), targetChannels_);
        }
        NVISceneBuffer scratch(NVIPixel(getColorSpaceWithoutAlpha(getPixelProps().getColorSpace()), targetChannels_,
                                        read.getPixelProps().getSample(0).getDataType()),
                               cols, rows);
        if (const NVStatus status = scratch.importDataBIP(converted.get(), targetChannels_)) {
            return status;
        }
        // The scratch bands are numbered by target channel, so the requested index selects the
        // band to copy, and a channel requested twice is copied twice.
        for (std::uint16_t b = 0; b < out.getNumBands(); ++b) {
            const std::uint16_t index = out.getSample(b).getIndex();
            if (index < targetChannels_) {
                if (const NVStatus status = buffer.copyBand(b, scratch, index)) {
                    return status;
                }
            }
        }
    } catch (...) {
        return statusFromException();
    }
    return NV_SUCCESS;
}

NVStatus NVIApplyColorProfileFilter::decodeEnd()
{
    // After this decodeStrip returns NV_BAD_CONTEXT until another decodeBegin.
    sourceRequestPixel_.reset();
    return getPreviousStage()->readEnd();
}

} // namespace Norvane
