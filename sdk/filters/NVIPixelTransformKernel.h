#pragma once
// What one pixel transform filter computes: a colour matrix, a lookup table
// per band, or an operation over a window of neighbouring pixels. A kernel is
// made for the pixel props of the stage it reads from, exists for 8- and
// 16-bit integer samples only, and is driven once per read: begin, apply for
// every strip, end. Alpha bands are never changed. Every kernel protects the
// source's no-data and background values (see NVISpecialValueMask).
//
// A kernel has one owner (not reference counted): its creator until it is
// handed to NVIPixelTransformFilter::initialize, then the filter.
#include <cstdint>
#include <limits>

#include <memory>
#include <new>
#include <vector>

#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBufferRows.h"
#include "foundation/NVStatus.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

class NVIImageStage;
class NVIScene;
class NVISceneBuffer;

class NVIPixelTransformKernel {
public:
    explicit NVIPixelTransformKernel(const NVIPixel& pixelProps);
    virtual ~NVIPixelTransformKernel();
    NVIPixelTransformKernel(const NVIPixelTransformKernel&) = delete;
    NVIPixelTransformKernel& operator=(const NVIPixelTransformKernel&) = delete;

    // True when the kernel leaves every pixel unchanged.
    virtual bool isIdentity() const = 0;
    // Columns and rows of neighbourhood needed on each side of a pixel.
    virtual void getMargins(std::int32_t& marginX, std::int32_t& marginY) const;
    // Prepares one read of the scene from the previous stage with the
    // request's pixel props (a band selection of the kernel's props).
    virtual NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& pixelProps) = 0;
    // Transforms one strip. Rectangles are in image coordinates at the read's
    // magnification: the source buffer's window holds sourceRect, the
    // destination buffer's window receives destinationRect. Point kernels
    // work in place on the destination. Throws NVUtilException(50008) when
    // its row tables cannot be built.
    virtual void apply(const NVIGeomRect& sourceRect, const NVISceneBuffer& source,
                       const NVIGeomRect& destinationRect, NVISceneBuffer& destination) = 0;
    // Frees what begin prepared.
    virtual void end() = 0;
    // Allocates the parameters and sets their defaults; called by creation.
    virtual NVStatus reset() = 0;

    const NVIPixel& getPixelProps() const { return pixelProps_; }

protected:
    // The position frame of the non-uniform kinds: the image's centre and
    // 1 / its diagonal at the scene's magnification.
    NVStatus setPositionFrame(const NVIImageStage& previous, const NVIScene& scene);

    NVIPixel pixelProps_;
    double positionScale_ = 0.0;
    double centreX_ = 0.0;
    double centreY_ = 0.0;
};

namespace PixelTransform {

// A computed value stored in a sample: the type's bounds at and beyond them,
// otherwise truncated toward zero (no rounding). NaN stores 0.
template <class T>
T storeTruncated(double value)
{
    constexpr double low = std::numeric_limits<T>::min();
    constexpr double high = std::numeric_limits<T>::max();
    if (value <= low) {
        return std::numeric_limits<T>::min();
    }
    if (value >= high) {
        return std::numeric_limits<T>::max();
    }
    if (value != value) {
        return T(0);
    }
    return static_cast<T>(value);
}

// The request's band i is the kernel's band index(i); bands of the request
// that the kernel does not know (an index at or beyond its bands without
// alpha) pass through.
inline std::uint16_t kernelBandOf(const NVIPixel& request, std::uint16_t band)
{
    return request.getSample(band).getIndex();
}

// For each band of the request without alpha, the kernel's entry for it, or
// null where the kernel has none (the band passes through); 8 when out of
// memory.
template <class Entry>
NVStatus entriesForRequest(const NVIPixel& request, std::vector<Entry>& entries, std::vector<const Entry*>& chosen)
{
    const std::uint16_t count = request.getNumBandsWithoutAlpha();
    try {
        chosen.assign(count, nullptr);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    for (std::uint16_t b = 0; b < count; ++b) {
        const std::uint16_t band = kernelBandOf(request, b);
        chosen[b] = band < entries.size() ? &entries[band] : nullptr;
    }
    return NV_SUCCESS;
}

// Row tables of a buffer for a kernel's inner loops; throws 50008 when they
// cannot be built.
template <class T>
void buildRows(NVISceneBufferRows<T>& rows, const NVISceneBuffer& buffer)
{
    if (const NVStatus status = rows.initialize(buffer)) {
        throw NVUtilException(status);
    }
}

// The kind's implementation for the sample type of the props, with its
// parameters reset; null for another data type (or bands of differing
// types) and when out of memory.
template <class Kind, template <class> class Imp>
Kind* createKernel(const NVIPixel& pixelProps)
{
    std::unique_ptr<Kind> kernel;
    try {
        switch (pixelProps.getDataType()) {
        case NVI_UINT8: kernel.reset(new (std::nothrow) Imp<std::uint8_t>(pixelProps)); break;
        case NVI_SINT8: kernel.reset(new (std::nothrow) Imp<std::int8_t>(pixelProps)); break;
        case NVI_UINT16: kernel.reset(new (std::nothrow) Imp<std::uint16_t>(pixelProps)); break;
        case NVI_SINT16: kernel.reset(new (std::nothrow) Imp<std::int16_t>(pixelProps)); break;
        default: return nullptr;
        }
    } catch (const NVUtilException&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!kernel || kernel->reset() != NV_SUCCESS) {
        return nullptr;
    }
    return kernel.release();
}

} // namespace PixelTransform

} // namespace Norvane
