/*
 * Converts decoded strips between greyscale, RGB, CMYK and RGBK as a stage that sits on top of
 * another image stage. initialize settles the output's pixel properties, dynamic range, background
 * and no-data values, and chooses between passing reads straight through and converting. When
 * converting, decodeBegin turns the requested output bands into two matching lists, working bands
 * and source bands, and decodeStrip reads the source by them before the formulas run. Those lists
 * are the state shared between the calls, so decodeBegin must succeed before decodeStrip, and
 * decodeEnd discards them. pushColorTransformer puts the stage on a chain when the conversion is
 * supported.
 */
#include "filters/NVIColorTransformer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;
constexpr NVStatus kUnsupportedTransform = 50202;
constexpr NVStatus kDuplicateBands = 50239;
// initialize removes this tag from the metadata; getMetadataBlob and hasMetadataBlob hide the same
// profile when it is asked for by name.
constexpr std::int32_t kICCProfileTag = 500;

// Leaves alpha out, so RGB with alpha gives 3. decodeBegin and decodeStrip call
// getNumBandsOfColorSpace directly instead, which counts the alpha band too; the two counts must
// not be mixed.
std::uint16_t colorBandsOf(NVIColorSpace colorSpace)
{
    return getNumBandsOfColorSpace(getColorSpaceWithoutAlpha(colorSpace));
}

// Alpha is ignored on both sides. The pairs have a direction: CMYK to RGBK is accepted, but RGBK
// as a source matches only itself. Each pair in the switch has a branch of its own in
// convertColors; one added here alone would be accepted at initialize and then fail.
bool isConvertible(NVIColorSpace from, NVIColorSpace to)
{
    from = getColorSpaceWithoutAlpha(from);
    to = getColorSpaceWithoutAlpha(to);
    if (from == to) {
        return true;
    }
    switch (from) {
    case NVI_CS_GRAYSCALE:
        return to == NVI_CS_RGB || to == NVI_CS_CMYK;
    case NVI_CS_RGB:
        return to == NVI_CS_GRAYSCALE || to == NVI_CS_CMYK;
    case NVI_CS_CMYK:
        return to == NVI_CS_GRAYSCALE || to == NVI_CS_RGB || to == NVI_CS_RGBK;
    default:
        return false;
    }
}

// The white level: the type's maximum, 1.0 for floating-point samples
// (which span 0 to 1 everywhere else in the pipeline).
template <class T>
constexpr float whiteOf()
{
    if constexpr (std::is_floating_point_v<T>) {
        return 1.0f;
    } else {
        // 255 and 65535 are both exact in a float, so casting the level back to T in convertColors
        // loses nothing.
        return static_cast<float>(std::numeric_limits<T>::max());
    }
}

// A formula's single-precision result as a sample: integers are rounded
// (floor(v + 0.5), taken in double precision) and kept inside [0, W];
// floating-point samples keep the value itself, with no integer round trip.
template <class T>
T toSample(float v)
{
    if constexpr (std::is_floating_point_v<T>) {
        // No clamp here: a formula that can leave the range 0 to 1 has to clamp its own result, as
        // CMYK to greyscale does.
        return static_cast<T>(v);
    } else {
        // In single precision 0.49999997 + 0.5 would round up to 1 and give sample 1; in double it
        // stays below 1 and gives 0. The clamp comes before the cast because converting an
        // out-of-range value to an unsigned integer is undefined: -3.2 becomes -3, then 0.
        const double rounded = std::floor(static_cast<double>(v) + 0.5);
        return static_cast<T>(std::clamp(rounded, 0.0, static_cast<double>(whiteOf<T>())));
    }
}

// One band's rows: the first sample and the row stride in samples.
template <class T>
struct Plane {
    T* data;
    std::size_t stride;
    // The plane does not own its memory. The offset is computed in size_t because stride is one,
    // so large bands do not overflow 32 bits.
    T& at(std::uint32_t c, std::uint32_t r) const { return data[r * stride + c]; }
};

// Input planes must not overlap output planes, since some branches write one output band before
// reading the next input band. Output planes may share memory with each other, as decodeStrip's
// scratch band does, because no result is computed from another output band. Alpha is stripped
// from both spaces first, so the formulas see colour bands only.
template <class T>
NVStatus convertColors(NVIColorSpace from, NVIColorSpace to, const Plane<T>* in, const Plane<T>* out,
                       std::uint32_t cols, std::uint32_t rows)
{
    from = getColorSpaceWithoutAlpha(from);
    to = getColorSpaceWithoutAlpha(to);
    constexpr float W = whiteOf<T>();
    constexpr T white = static_cast<T>(W);
    const auto each = [&](auto&& pixel) {
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < cols; ++c) {
                pixel(c, r);
            }
        }
    };
    if (from == NVI_CS_GRAYSCALE && to == NVI_CS_RGB) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const T gray = in[0].at(c, r);
            out[0].at(c, r) = out[1].at(c, r) = out[2].at(c, r) = gray;
        });
    } else if (from == NVI_CS_GRAYSCALE && to == NVI_CS_CMYK) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const T gray = in[0].at(c, r);
            out[0].at(c, r) = out[1].at(c, r) = out[2].at(c, r) = T(0);
            // All the darkness goes into black: grey 200 in 8 bits gives C = M = Y = 0 and K = 55.
            out[3].at(c, r) = static_cast<T>(white - gray);
        });
    } else if (from == NVI_CS_RGB && to == NVI_CS_GRAYSCALE) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const float R = in[0].at(c, r), G = in[1].at(c, r), B = in[2].at(c, r);
            // The weights add up to 1, so equal inputs keep their value and the result stays
            // within range. For R 100, G 200, B 50 it is 120 + 30 + 5 = 155.
            const float v = 0.6f * G + 0.3f * R + 0.1f * B;
            out[0].at(c, r) = toSample<T>(v);
        });
    } else if (from == NVI_CS_RGB && to == NVI_CS_CMYK) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const T cy = static_cast<T>(white - in[0].at(c, r));
            const T ma = static_cast<T>(white - in[1].at(c, r));
            const T ye = static_cast<T>(white - in[2].at(c, r));
            // The ink common to all three moves into black. Being the minimum, k can be subtracted
            // without going below zero: RGB 200, 100, 50 gives inks 55, 155, 205, so k = 55 and
            // the output is 0, 100, 150, 55. For integer samples this is exact, with no rounding.
            const T k = std::min({cy, ma, ye});
            out[0].at(c, r) = static_cast<T>(cy - k);
            out[1].at(c, r) = static_cast<T>(ma - k);
            out[2].at(c, r) = static_cast<T>(ye - k);
            out[3].at(c, r) = k;
        });
    } else if (from == NVI_CS_CMYK && to == NVI_CS_GRAYSCALE) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const float C = in[0].at(c, r), M = in[1].at(c, r), Y = in[2].at(c, r), K = in[3].at(c, r);
            // The colour inks' weight falls from 1 at K = 0 to one half at K = W. In 8 bits, C = M
            // = Y = 100 with K = 0 gives 255 - 100 = 155; all four at 255 give 0 - 127.5, which
            // the clamp below turns into 0.
            const float v = (W - K) - (0.6f * M + 0.3f * C + 0.1f * Y) * (1.0f - K / W + 1.0f) * 0.5f;
            // Heavy ink goes below zero; black, not a wrapped mid-grey.
            out[0].at(c, r) = toSample<T>(std::clamp(v, 0.0f, W));
        });
    } else if (from == NVI_CS_CMYK && to == NVI_CS_RGB) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const float K = in[3].at(c, r);
            const float f = 1.0f - K / W;
            for (int b = 0; b < 3; ++b) {
                const float X = in[b].at(c, r);
                // The mean of two estimates: W less the ink scaled by f plus black, and W less
                // half of the plain sum. In 8 bits, X = 100 with K = 0 gives (155 + 205) / 2 =
                // 180. Black alone does not reach zero: X = 0 with K = 255 gives 63.75, stored as
                // 64; only X = K = 255 gives 0.
                const float v = (W - (f * X + K)) * 0.5f + (W - (K + X) * 0.5f) * 0.5f;
                out[b].at(c, r) = toSample<T>(v);
            }
        });
    } else if (from == NVI_CS_CMYK && to == NVI_CS_RGBK) {
        each([&](std::uint32_t c, std::uint32_t r) {
            const float C = in[0].at(c, r), M = in[1].at(c, r), Y = in[2].at(c, r), K = in[3].at(c, r);
            // Black darkens each colour by half its value, and the fourth output is the ink shared
            // by C, M and Y, not the incoming K. In 8 bits, CMYK 100, 150, 200, 50 gives 180, 155,
            // 130 and 100.
            out[0].at(c, r) = toSample<T>(W - (K + C) * 0.5f);
            out[1].at(c, r) = toSample<T>(W - (K + M) * 0.5f);
            out[2].at(c, r) = toSample<T>(W - (K + Y) * 0.5f);
            out[3].at(c, r) = toSample<T>(std::min({C, M, Y}));
        });
    } else {
        return kUnsupportedTransform;
    }
    return NV_SUCCESS;
}

// Converts the colour bands of `in` into those of `out`, then copies the
// bands after the colour bands pairwise (alpha first) wherever the two do
// not already share memory.
template <class T>
NVStatus convertPlanes(NVIColorSpace from, NVIColorSpace to, const std::vector<Plane<T>>& in,
                       const std::vector<Plane<T>>& out, std::uint32_t cols, std::uint32_t rows)
{
    const std::uint16_t inColors = colorBandsOf(from);
    const std::uint16_t outColors = colorBandsOf(to);
    // convertColors indexes the planes without checking, so both lists must cover their colour
    // bands before it is called.
    if (in.size() < inColors || out.size() < outColors) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    if (const NVStatus status = convertColors<T>(from, to, in.data(), out.data(), cols, rows)) {
        return status;
    }
    // The two indices start at different places: from RGB with alpha to greyscale with alpha,
    // in[3] goes to out[1]. The loop stops at the shorter list, and surplus bands on either side
    // are left alone.
    for (std::size_t i = outColors, j = inColors; i < out.size() && j < in.size(); ++i, ++j) {
        if (out[i].data == in[j].data) {
            continue;
        }
        // Copied row by row because the stride may exceed cols; samples past cols are not touched.
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::memcpy(&out[i].at(0, r), &in[j].at(0, r), std::size_t(cols) * sizeof(T));
        }
    }
    return NV_SUCCESS;
}

// Turns the run-time data type into a template type: apply gets a zero sample whose value is of no
// interest, and recovers T from it with decltype. isSupported tests for the same three types, so a
// new type has to be added in both places.
template <class Apply>
NVStatus withConvertibleType(NVIDataType type, Apply&& apply)
{
    switch (type) {
    case NVI_UINT8:
        return apply(std::uint8_t{});
    case NVI_UINT16:
        return apply(std::uint16_t{});
    case NVI_FLOAT32:
        return apply(float{});
    default:
        return kUnsupportedDataType;
    }
}

// Converts one pixel's values (a background or no-data pixel).
NVStatus convertPixel(const NVIPixel& in, NVIPixel& out)
{
    // Treats each sample as a plane of one column and one row, so single pixels go through the
    // same formulas as strips. Both pixels must have the same data type because their samples are
    // read through the same T pointer.
    return withConvertibleType(out.getDataType(), [&](auto sample) -> NVStatus {
        using T = decltype(sample);
        if (in.getDataType() != out.getDataType()) {
            return kUnsupportedDataType;
        }
        std::vector<Plane<T>> inPlanes;
        std::vector<Plane<T>> outPlanes;
        // The input is converted from a copy, so that the pixels never share memory.
        NVIPixel copy(in);
        for (std::uint16_t b = 0; b < copy.getNumBands(); ++b) {
            inPlanes.push_back({static_cast<T*>(copy.getSample(b).getValueAddr()), 1});
        }
        for (std::uint16_t b = 0; b < out.getNumBands(); ++b) {
            outPlanes.push_back({static_cast<T*>(out.getSample(b).getValueAddr()), 1});
        }
        return convertPlanes<T>(in.getColorSpace(), out.getColorSpace(), inPlanes, outPlanes, 1, 1);
    });
}

// The null test comes first because a string_view must not be built from a null pointer.
bool isICCProfile(const char* type) { return type && std::string_view(type) == "iccprofile"; }

} // namespace

// Returns null when memory runs out. The caller owns the reference it gets and gives it up with
// release, as pushColorTransformer does on failure.
NVIColorTransformer* NVIColorTransformer::create() { return new (std::nothrow) NVIColorTransformer(); }

NVIColorTransformer::NVIColorTransformer() = default;

NVIColorTransformer::~NVIColorTransformer() = default;

bool NVIColorTransformer::isSupported(const NVIPixel& source, const NVIPixel& target)
{
    if (!isConvertible(source.getColorSpace(), target.getColorSpace())) {
        return false;
    }
    const NVIDataType type = source.getDataType();
    if (type != target.getDataType() || (type != NVI_UINT8 && type != NVI_UINT16 && type != NVI_FLOAT32)) {
        return false;
    }
    const std::uint16_t sourceColors = colorBandsOf(source.getColorSpace());
    const std::uint16_t targetColors = colorBandsOf(target.getColorSpace());
    if (source.getNumBands() < sourceColors || target.getNumBands() < targetColors) {
        return false;
    }
    // Bands beyond the colour bands, alpha included, are carried over one for one, so their number
    // must match: RGB with alpha (4 - 3) fits greyscale with alpha (2 - 1), but not plain
    // greyscale (1 - 1).
    return source.getNumBands() - sourceColors == target.getNumBands() - targetColors;
}

NVStatus NVIColorTransformer::initialize(NVIImageStage* source, const NVIPixel& target)
{
    if (!source) {
        return NV_NULL_POINTER;
    }
    const NVIPixel& sourceProps = source->getPixelProps();
    // Tested before init, so an unsupported pair is turned away before the stage takes on the
    // source.
    if (!isSupported(sourceProps, target)) {
        return kUnsupportedTransform;
    }
    if (const NVStatus status = init(source)) {
        return status;
    }
    if (const NVStatus status = storeMetadata(&source->getMetadata())) {
        return status;
    }
    NVIColorSpace colorSpace = target.getColorSpace();
    if (colorSpaceHasAlpha(colorSpace) && sourceProps.hasAlpha()) {
        // A premultiplied source stays premultiplied.
        colorSpace = colorSpaceWithAlphaOf(colorSpace, sourceProps.getColorSpace());
    }
    try {
        // Compared after the alpha form has been taken from the source, so a target that differs
        // from it only in premultiplication counts as equal and passes through.
        passThrough_ = colorSpace == sourceProps.getColorSpace() && target.getNumBands() == sourceProps.getNumBands();
        if (passThrough_) {
            if (const NVStatus status = setPixelProps(sourceProps)) {
                return status;
            }
            if (const NVStatus status = storeDynamicRange(source->getMinDynamicRange(), source->getMaxDynamicRange())) {
                return status;
            }
            if (const NVStatus status = storeBackgroundPixel(source->getBackgroundPixel())) {
                return status;
            }
            if (const NVStatus status = storeNoDataPixel(source->getNoDataPixel())) {
                return status;
            }
        } else {
            if (const NVStatus status =
                    setPixelProps(NVIPixel(colorSpace, target.getNumBands(), sourceProps.getDataType()))) {
                return status;
            }
            const NVIPixel& props = getPixelProps();
            // The stored pixel has to be in the output's colour space and band count, so it is
            // converted like the image itself. convertPixel takes the type and number of bands
            // from converted, which is why that is built from props. A source without a background
            // leaves none stored here.
            if (const NVIPixel* background = source->getBackgroundPixel()) {
                NVIPixel converted(props);
                if (const NVStatus status = convertPixel(*background, converted)) {
                    return status;
                }
                if (const NVStatus status = storeBackgroundPixel(&converted)) {
                    return status;
                }
            }
            if (const NVIPixel* noData = source->getNoDataPixel()) {
                NVIPixel converted(props);
                if (const NVStatus status = convertPixel(*noData, converted)) {
                    return status;
                }
                if (const NVStatus status = storeNoDataPixel(&converted)) {
                    return status;
                }
            }
            // Each output colour band takes the raw range of the source band
            // at its position (band 0 past the source's); alpha keeps the
            // source's alpha range, or the full range of the type.
            NVIPixel minimum(props);
            NVIPixel maximum(props);
            // Starting from the type's full range gives a usable range to any band that the steps
            // below leave out.
            minimum.setSampleValuesToMin();
            maximum.setSampleValuesToMax();
            const NVIPixel& sourceMin = source->getMinDynamicRange();
            const NVIPixel& sourceMax = source->getMaxDynamicRange();
            const std::uint16_t sourceColors = sourceProps.getNumBandsWithoutAlpha();
            const std::uint16_t outColors = props.getNumBandsWithoutAlpha();
            for (std::uint16_t i = 0; i < outColors; ++i) {
                // From greyscale to RGB, bands 1 and 2 lie past the source's single band, so all
                // three outputs take the range of band 0.
                const std::uint16_t from = i < sourceColors ? i : 0;
                if (from < sourceMin.getNumBands() && from < sourceMax.getNumBands()) {
                    minimum.getSample(i).setValueRaw(sourceMin.getSample(from).getValueAddr());
                    maximum.getSample(i).setValueRaw(sourceMax.getSample(from).getValueAddr());
                }
            }
            if (props.hasAlpha() && sourceProps.hasAlpha()) {
                // Alpha is taken to be the last band on each side, so its position can differ: 3
                // in RGB with alpha, 1 in greyscale with alpha.
                const std::uint16_t alpha = static_cast<std::uint16_t>(props.getNumBands() - 1);
                const std::uint16_t sourceAlpha = static_cast<std::uint16_t>(sourceProps.getNumBands() - 1);
                if (sourceAlpha < sourceMin.getNumBands() && sourceAlpha < sourceMax.getNumBands()) {
                    minimum.getSample(alpha).setValueRaw(sourceMin.getSample(sourceAlpha).getValueAddr());
                    maximum.getSample(alpha).setValueRaw(sourceMax.getSample(sourceAlpha).getValueAddr());
                }
            }
            if (const NVStatus status = storeDynamicRange(minimum, maximum)) {
                return status;
            }
        }
    } catch (...) {
        // Building pixels can throw; here any exception becomes a status instead of leaving
        // initialize.
        return statusFromException();
    }
    // The source's profile no longer describes the pixels.
    metadata_->removeRecordByTag(kICCProfileTag);
    return NV_SUCCESS;
}

NVIModificationFlags NVIColorTransformer::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    NVIModificationFlags flags = previous ? previous->getModifications(scene) : 0;
    if (!passThrough_) {
        flags |= NVI_MOD_TRANSFORMED_COLORSPACE;
        // Without an alpha band in the output, a flag about opaque alpha reported by the source
        // would describe a band that is gone.
        if (!getPixelProps().hasAlpha()) {
            flags &= ~NVI_MOD_OPAQUE_ALPHA;
        }
    }
    return flags;
}

NVStatus NVIColorTransformer::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const
{
    // Asking for the profile succeeds with an empty stream, so callers must test the stream and
    // not just the status. hasMetadataBlob answers false for the same name to stay in step.
    if (isICCProfile(type)) {
        stream.reset();
        return NV_SUCCESS;
    }
    return NVIImageFilter::getMetadataBlob(type, stream);
}

bool NVIColorTransformer::hasMetadataBlob(const char* type) const
{
    return isICCProfile(type) ? false : NVIImageFilter::hasMetadataBlob(type);
}

// The sample indices in pixelProps name output bands. Suppose RGB plus one extra band becomes CMYK
// plus that band. Asking for bands 4 and 1 gives working bands 0, 1, 2, 3, 4 and source bands 0,
// 1, 2, 3, the last from 4 - 4 + 3. Asking for band 4 alone gives working band 4 and source band
// 3, and no colour is converted.
NVStatus NVIColorTransformer::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    NVIImageStage* previous = getPreviousStage();
    if (passThrough_) {
        return previous->readBegin(pixelProps, scene);
    }
    // Dropped first, so that if this call fails before new lists exist, decodeStrip returns
    // NV_BAD_CONTEXT and does not work from an earlier request.
    workingPixel_.reset();
    sourceRequestPixel_.reset();
    const std::uint16_t outBands = getNumBandsOfColorSpace(getPixelProps().getColorSpace());
    const std::uint16_t inBands = getNumBandsOfColorSpace(previous->getPixelProps().getColorSpace());
    try {
        std::vector<bool> seen(getPixelProps().getNumBands(), false);
        bool anyColor = false;
        for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
            const std::uint16_t index = pixelProps.getSample(b).getIndex();
            if (index >= seen.size()) {
                return NVI_NUM_BANDS_IMPEDANCE;
            }
            // Each band is converted in place in the caller's buffer: a band
            // asked for twice would have two places.
            if (seen[index]) {
                return kDuplicateBands;
            }
            seen[index] = true;
            anyColor = anyColor || index < outBands;
        }
        std::vector<std::uint16_t> working;
        std::vector<std::uint16_t> request;
        // One requested colour band brings in the full set on both sides, because the formulas
        // read all source colours and write all output colours. These bands must come first and in
        // order: decodeStrip relies on their positions.
        if (anyColor) {
            for (std::uint16_t b = 0; b < outBands; ++b) {
                working.push_back(b);
            }
            for (std::uint16_t b = 0; b < inBands; ++b) {
                request.push_back(b);
            }
        }
        // Extra bands are added to both lists in the same order, which is how decodeStrip pairs
        // them again.
        for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
            const std::uint16_t index = pixelProps.getSample(b).getIndex();
            if (index >= outBands) {
                working.push_back(index);
                request.push_back(static_cast<std::uint16_t>(index - outBands + inBands));
            }
        }
        workingPixel_.reset(new (std::nothrow) NVIPixel(getPixelProps(), working.data(),
                                                        static_cast<std::uint16_t>(working.size())));
        sourceRequestPixel_.reset(new (std::nothrow) NVIPixel(previous->getPixelProps(), request.data(),
                                                              static_cast<std::uint16_t>(request.size())));
    } catch (...) {
        return statusFromException();
    }
    // The non-throwing new reports lack of memory as null, which the handler above does not see.
    if (!workingPixel_ || !sourceRequestPixel_) {
        return NV_OUT_OF_MEMORY;
    }
    return previous->readBegin(*sourceRequestPixel_, scene);
}

NVStatus NVIColorTransformer::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    NVIImageStage* previous = getPreviousStage();
    if (passThrough_) {
        return previous->readStrip(buffer, stripScene);
    }
    if (!workingPixel_ || !sourceRequestPixel_) {
        return NV_BAD_CONTEXT;
    }
    // Negative counts are raised to 0 before the cast; -1 would otherwise turn into 4294967295 and
    // the whole buffer width would be used.
    const auto cols = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0)),
                                              buffer.getNumCols());
    const auto rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0)),
                                              buffer.getNumRows());
    const NVIDataType type = getPixelProps().getDataType();
    const std::size_t sampleBytes = getDataTypeNumBytes(type);
    // Counted in samples and taken from the caller's buffer. The temporary and scratch bands use
    // the same stride, because the view given to the source has a single stride for all its bands.
    const std::size_t stride = buffer.getTotalNumCols();
    // The band pointers are later cast to the type of this stage's pixels, so a band of another
    // type must be refused before anything is written.
    for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
        if (buffer.getPixelProps().getSample(b).getDataType() != type) {
            return NVI_DATA_TYPE_IMPEDANCE;
        }
    }
    const std::uint16_t outBands = getNumBandsOfColorSpace(getPixelProps().getColorSpace());
    const std::uint16_t inBands = getNumBandsOfColorSpace(previous->getPixelProps().getColorSpace());
    const std::uint16_t workingCount = workingPixel_->getNumBands();
    // decodeBegin puts colour bands first, starting at index 0, while extra bands have an index of
    // at least outBands. A first index of 0 therefore means that colours were requested.
    const bool anyColor = workingCount > 0 && workingPixel_->getSample(0).getIndex() == 0 && outBands > 0;
    const std::size_t bandBytes = stride * rows * sampleBytes;

    // Working bands the caller did not ask for share one scratch band.
    std::vector<void*> working(workingCount, nullptr);
    std::unique_ptr<unsigned char[]> scratch;
    // If the output is RGB and the caller wants only band 1, working[1] points into the caller's
    // buffer while bands 0 and 2 both point to the scratch band. Their values overwrite each
    // other, which does no harm as they are not read afterwards.
    for (std::uint16_t w = 0; w < workingCount; ++w) {
        const std::int32_t band = buffer.getBandOfSampleIndex(workingPixel_->getSample(w).getIndex());
        if (band >= 0) {
            working[w] = buffer.getBandData(static_cast<std::uint16_t>(band));
            continue;
        }
        if (!scratch) {
            scratch.reset(new (std::nothrow) unsigned char[bandBytes ? bandBytes : 1]);
            if (!scratch) {
                return NV_OUT_OF_MEMORY;
            }
        }
        working[w] = scratch.get();
    }
    // The source's colour (and alpha) bands land in a temporary block; its
    // extra bands straight in the working bands they become.
    const std::uint16_t readCount = sourceRequestPixel_->getNumBands();
    // Keeping the source's colours apart from the output bands means that the conversion cannot
    // overwrite a sample it has yet to read.
    const std::uint16_t tempCount = anyColor ? inBands : 0;
    std::unique_ptr<unsigned char[]> temp;
    if (tempCount > 0) {
        temp.reset(new (std::nothrow) unsigned char[std::max<std::size_t>(bandBytes * tempCount, 1)]);
        if (!temp) {
            return NV_OUT_OF_MEMORY;
        }
    }
    std::vector<void*> read(readCount, nullptr);
    for (std::uint16_t i = 0; i < readCount; ++i) {
        if (i < tempCount) {
            read[i] = temp.get() + bandBytes * i;
        } else {
            // Finds the working band that matches an extra source band. From RGB to CMYK, i = 3
            // gives 3 - 3 + 4 = 4; with no colours requested, w equals i.
            const std::size_t w = std::size_t(i) - tempCount + (anyColor ? outBands : 0);
            if (w >= working.size()) {
                return NV_BAD_CONTEXT;
            }
            read[i] = working[w];
        }
    }
    try {
        NVISceneBuffer readView(*sourceRequestPixel_, cols, rows, read.data(), static_cast<std::uint32_t>(stride));
        if (const NVStatus status = previous->readStrip(readView, stripScene)) {
            return status;
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // With extra bands only, the source has already written them to their final place.
    if (!anyColor) {
        return NV_SUCCESS;
    }
    const NVIColorSpace from = previous->getPixelProps().getColorSpace();
    const NVIColorSpace to = getPixelProps().getColorSpace();
    return withConvertibleType(type, [&](auto sample) -> NVStatus {
        using T = decltype(sample);
        std::vector<Plane<T>> in;
        std::vector<Plane<T>> out;
        try {
            // Only the colour and alpha bands are passed on. The extra bands were read into place
            // above, so the copy loop in convertPlanes has at most alpha left to move.
            for (std::uint16_t i = 0; i < inBands; ++i) {
                in.push_back({static_cast<T*>(read[i]), stride});
            }
            for (std::uint16_t w = 0; w < outBands; ++w) {
                out.push_back({static_cast<T*>(working[w]), stride});
            }
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        return convertPlanes<T>(from, to, in, out, cols, rows);
    });
}

// After this, a converting stage answers decodeStrip with NV_BAD_CONTEXT until the next
// decodeBegin.
NVStatus NVIColorTransformer::decodeEnd()
{
    workingPixel_.reset();
    sourceRequestPixel_.reset();
    return getPreviousStage()->readEnd();
}

// Success does not mean that a conversion was added: head also stays as it was, with NV_SUCCESS,
// when it already has the colour space, when the band count is out of range or when the pair is
// not supported. A caller that depends on the result must look at head's colour space afterwards.
NVStatus pushColorTransformer(NVIImageStage*& head, NVIColorSpace colorSpace)
{
    if (!head) {
        return NV_NULL_POINTER;
    }
    const NVIPixel& props = head->getPixelProps();
    const NVIColorSpace target = colorSpaceWithAlphaOf(colorSpace, props.getColorSpace());
    if (target == props.getColorSpace()) {
        return NV_SUCCESS;
    }
    // Keeps the bands beyond colour and alpha: RGB with alpha and one extra band, going to CMYK
    // with alpha, gives 5 + 5 - 4 = 6. The sum is signed so that a negative result is caught by
    // the test below.
    const std::int32_t bands =
        std::int32_t(getNumBandsOfColorSpace(target)) + props.getNumBands() - getNumBandsOfColorSpace(props.getColorSpace());
    if (bands <= 0 || bands > std::numeric_limits<std::uint16_t>::max()) {
        return NV_SUCCESS;
    }
    // Declared outside the try block so that the handler can release a transformer that was
    // created before the exception.
    NVIColorTransformer* transformer = nullptr;
    try {
        const NVIPixel targetPixel(target, static_cast<std::uint16_t>(bands), props.getDataType());
        if (!NVIColorTransformer::isSupported(props, targetPixel)) {
            return NV_SUCCESS;
        }
        transformer = NVIColorTransformer::create();
        if (!transformer) {
            return NV_OUT_OF_MEMORY;
        }
        if (const NVStatus status = transformer->initialize(head, targetPixel)) {
            transformer->release();
            return status;
        }
    } catch (const NVUtilException& e) {
        if (transformer) {
            transformer->release();
        }
        return e.status;
    }
    // The transformer holds its own reference on the old head.
    head->release();
    head = transformer;
    return NV_SUCCESS;
}

} // namespace Norvane
