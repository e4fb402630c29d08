#pragma once
// A base for the tests' mask sources: each defines getSceneMask, and the
// invalid pixels are the rest of the scene's columns; the source is neither
// empty nor complete and keeps no masks.
#include <cstdint>

#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIRunList.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVIScene.h"

namespace Norvane::test {

class TestMaskSource : public NVIMaskSource {
public:
    NVStatus getSceneInvalidMask(const NVIScene& scene, NVIRunMask& mask) override
    {
        NVIRunMask valid;
        if (const NVStatus status = getSceneMask(scene, valid))
            return status;
        const auto rows = static_cast<std::uint32_t>(scene.getNumRows());
        const std::int32_t columns = scene.getNumCols();
        if (const NVStatus status = mask.reset(rows))
            return status;
        for (std::uint32_t r = 0; r < rows; ++r) {
            NVIRunListBuilder builder;
            std::int32_t next = 0;
            if (const NVIRunList* runs = valid.getRow(r)) {
                for (const NVIRunPair& run : *runs) {
                    // Runs reaching outside the scene count within it only.
                    const std::int32_t first = run.first < 0 ? 0 : run.first;
                    const std::int32_t last = run.last < columns ? run.last : columns - 1;
                    if (first > last)
                        continue;
                    if (first > next)
                        builder.appendRun(next, first - 1);
                    next = last + 1;
                }
            }
            if (next < columns)
                builder.appendRun(next, columns - 1);
            mask.setRow(r, builder.makeRunList());
        }
        return NV_SUCCESS;
    }
    bool isEmpty() const override { return false; }
    bool isComplete() const override { return false; }
    void releaseMasks() override {}
};

} // namespace Norvane::test
