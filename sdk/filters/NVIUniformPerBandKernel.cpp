/*
 * Maps the samples of each band through a precomputed table of its own. The setters fill tables_,
 * indexed by kernel band; setLinear() first turns its offset and scale into input bounds and then
 * goes through setLevels(). begin() lines the tables up with the request's bands as pointers in
 * requestTables_, which apply() follows and end() drops. reset() must have sized tables_ before a
 * setter can take effect.
 */
#include "filters/NVIUniformPerBandKernel.h"

#include <limits>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "filters/NVILevelsTable.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/KernelPasses.h"

namespace Norvane {

template <class T>
class NVIUniformPerBandKernel::Imp : public NVIUniformPerBandKernel {
public:
    explicit Imp(const NVIPixel& pixelProps) : NVIUniformPerBandKernel(pixelProps) {}

    NVStatus reset() override
    {
        try {
            tables_.assign(pixelProps_.getNumBandsWithoutAlpha(), NVILevelsTable<T>());
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        return NV_SUCCESS;
    }

    bool isIdentity() const override
    {
        for (const NVILevelsTable<T>& table : tables_) {
            if (!table.isIdentity()) {
                return false;
            }
        }
        return true;
    }

    void setLevels(std::uint16_t band, double inLow, double inHigh, double gamma, double outLow,
                   double outHigh) override
    {
        // A band without a table is ignored, which also covers setLinear().
        if (band < tables_.size()) {
            tables_[band].setLevels(inLow, inHigh, gamma, outLow, outHigh);
        }
    }

    void setLinear(std::uint16_t band, double offset, double scale, double gamma) override
    {
        constexpr double low = std::numeric_limits<T>::min();
        constexpr double high = std::numeric_limits<T>::max();
        double inLow = 0.0;
        double inHigh = 0.0;
        // For UINT8 with offset 10 and scale 2 the bounds are -5 and 122.5. An input of 20 then
        // lies 25 / 127.5 of the way along, and at gamma 1 maps to 50 = 2 x 20 + 10.
        linearInputBounds(low, high, offset, scale, inLow, inHigh);
        setLevels(band, inLow, inHigh, gamma, low, high);
    }

    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request) override
    {
        if (const NVStatus status = setPositionFrame(previous, scene)) {
            return status;
        }
        if (const NVStatus status = PixelTransform::entriesForRequest(request, tables_, requestTables_)) {
            return status;
        }
        return pass_.begin(previous, scene, request);
    }

    void apply(const NVIGeomRect&, const NVISceneBuffer&, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        const auto transformRow = [&](NVISceneBufferRows<T>& rows, std::uint32_t r, std::uint32_t cols) {
            for (std::uint16_t b = 0; b < requestTables_.size(); ++b) {
                // A null entry means the request's band has no table, and its samples stay
                // unchanged.
                if (const NVILevelsTable<T>* table = requestTables_[b]) {
                    T* line = rows.getRow(b, r);
                    // Each result depends on its own sample alone, so the row can be overwritten
                    // as it is read.
                    pass_.eachPixel(r, cols, [&](std::uint32_t c) { line[c] = table->lookup(line[c]); });
                }
            }
        };
        pass_.apply(destinationRect, destination, transformRow);
    }

    void end() override
    {
        requestTables_.clear();
        pass_.end();
    }

private:
    std::vector<NVILevelsTable<T>> tables_;
    // These point into tables_ and own nothing. Reassigning tables_, as reset() does, invalidates
    // them, so it must not happen between begin() and end().
    std::vector<const NVILevelsTable<T>*> requestTables_;
    PixelTransform::PointKernelPass<T> pass_;
};

NVIUniformPerBandKernel* NVIUniformPerBandKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVIUniformPerBandKernel, Imp>(pixelProps);
}

void NVIUniformPerBandKernel::linearInputBounds(double typeMin, double typeMax, double offset, double scale,
                                                double& inLow, double& inHigh)
{
    // Inverts v x scale + offset to find the inputs that land on the type's minimum and maximum. A
    // negative scale gives inLow above inHigh.
    inLow = (typeMin - offset) / scale;
    inHigh = (typeMax - offset) / scale;
}

void NVIUniformPerBandKernel::stretchToTypeRange(double typeMin, double typeMax, double low, double high,
                                                 double& offset, double& scale)
{
    // Solves scale x low + offset = typeMin and scale x high + offset = typeMax; low and high must
    // differ. For UINT8 with low 50 and high 200, scale is 1.7 and offset is -85, so 50 maps to 0
    // and 200 to 255.
    offset = (typeMin * high - typeMax * low) / (high - low);
    scale = (typeMax - typeMin) / (high - low);
}

} // namespace Norvane
