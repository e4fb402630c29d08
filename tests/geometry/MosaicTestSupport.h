#pragma once
// A manager of synthetic members for the mosaic tests: each member is a
// FakeSource of a constant value placed by its own geo coordinate; the
// manager keeps the sources it made so tests can look at their reads.
#include <vector>

#include "FakeSource.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStageManager.h"
#include "pipeline/NVIMetadataWriteHelper.h"

namespace Norvane::geometry_test {

struct MemberSpec {
    std::uint32_t width;
    std::uint32_t height;
    NVIGeoCoord geo;
    double value;
};

class FakeManager final : public NVIImageStageManager {
public:
    explicit FakeManager(std::vector<MemberSpec> members, NVIPixel props = NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8))
        : members_(std::move(members)), props_(std::move(props)) {
        setNumImages(static_cast<std::uint32_t>(members_.size()));
        made_.resize(members_.size());
    }
    ~FakeManager() override {
        for (auto& list : made_)
            for (FakeSource* s : list)
                s->release();
        if (overviewMade_)
            overviewMade_->release();
    }

    NVStatus createImageStage(std::uint32_t index, NVIImageStage*& stage) override {
        if (failWithoutStage_) {
            stage = nullptr;
            return NV_SUCCESS;
        }
        stage = make(members_.at(index));
        static_cast<FakeSource*>(stage)->retain();
        made_[index].push_back(static_cast<FakeSource*>(stage));
        return NV_SUCCESS;
    }
    NVStatus createOverviewImage(NVIImageStage*& stage) override {
        stage = nullptr;
        if (!overview_)
            return NV_SUCCESS;
        overviewMade_ = make(*overview_);
        overviewMade_->retain();
        stage = overviewMade_;
        return NV_SUCCESS;
    }

    // Forgets the sources made so far (initialize makes one per member).
    void resetMade() {
        for (auto& list : made_) {
            for (FakeSource* s : list)
                s->release();
            list.clear();
        }
    }
    void setOverview(const MemberSpec& spec) { overview_ = std::make_unique<MemberSpec>(spec); }
    void setFailWithoutStage(bool flag) { failWithoutStage_ = flag; }
    // Sources made for a member so far.
    const std::vector<FakeSource*>& made(std::uint32_t index) const { return made_.at(index); }
    FakeSource* overviewMade() const { return overviewMade_; }
    // How many sources made for members someone else still holds.
    std::size_t heldCount() const {
        std::size_t held = 0;
        for (const auto& list : made_)
            for (FakeSource* s : list) {
                s->retain();
                held += s->release() > 1;
            }
        return held;
    }
    bool anyMemberHeld() const { return heldCount() > 0; }

private:
    FakeSource* make(const MemberSpec& spec) const {
        const double v = spec.value;
        FakeSource* s = FakeSource::create(spec.width, spec.height, props_,
                                           [v](double, double, std::uint16_t, double) { return v; });
        s->setGeoCoord(spec.geo);
        s->setRange(1.0 / 64, 1.0);
        NVIMetadataWriteHelper(*s->getMetadataDatabase())
            .setStringByName("IMAGE::INPUT_NAME", ("m" + std::to_string(int(v))).c_str());
        return s;
    }

    std::vector<MemberSpec> members_;
    NVIPixel props_;
    std::vector<std::vector<FakeSource*>> made_;
    std::unique_ptr<MemberSpec> overview_;
    FakeSource* overviewMade_ = nullptr;
    bool failWithoutStage_ = false;
};

// A member of unit pixels whose upper-left pixel centre is at (x, y) with y
// growing downwards in rows.
inline MemberSpec unitMember(std::uint32_t w, std::uint32_t h, double col, double row, double value) {
    return {w, h, NVIGeoCoord(col + 0.5, -row - 0.5, 1.0, -1.0, 0.0, 0.0), value};
}

} // namespace Norvane::geometry_test
