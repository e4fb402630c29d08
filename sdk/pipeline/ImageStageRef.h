#pragma once
// The worker's handle on the head of a pipeline: one counted reference on the
// head stage and the memory that the reader under it costs.
#include <cstdint>
#include <utility>

#include "pipeline/NVIImageStage.h"

namespace Norvane {

// Releases what a bare counted pointer holds and leaves the slot null.
template <typename T>
void releaseAndClear(T*& slot)
{
    T* held = slot;
    slot = nullptr;
    if (held) {
        held->release();
    }
}

struct ImageStageRef {
    ImageStageRef() = default;
    ImageStageRef(const ImageStageRef&) = delete;
    ImageStageRef& operator=(const ImageStageRef&) = delete;
    ImageStageRef(ImageStageRef&& other) noexcept
        : stage(std::exchange(other.stage, nullptr)), imageMemory(other.imageMemory), readerMemory(other.readerMemory)
    {
    }
    ImageStageRef& operator=(ImageStageRef&& other) noexcept
    {
        if (this != &other) {
            clear();
            stage = std::exchange(other.stage, nullptr);
            imageMemory = other.imageMemory;
            readerMemory = other.readerMemory;
        }
        return *this;
    }
    ~ImageStageRef() { clear(); }

    // Retains the new head before the old one is released, so resetting to
    // the stage already held (or to a filter over it) is safe.
    void reset(NVIImageStage* newStage)
    {
        if (newStage) {
            newStage->retain();
        }
        NVIImageStage* old = stage;
        stage = newStage;
        if (old) {
            old->release();
        }
    }

    void clear() { releaseAndClear(stage); }

    NVIImageStage* stage = nullptr;
    // Bytes that all reader copies of the same file share.
    std::uint64_t imageMemory = 0;
    // Bytes that one reader copy costs.
    std::uint64_t readerMemory = 0;
};

} // namespace Norvane
