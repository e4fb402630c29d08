#pragma once
// Rate control: which of the coded bit-plane records of every subblock go
// into the file, so that it is lossless, meets a quality, or meets a byte
// budget (whole, or per group of bands). The encoder hands every subblock
// to it in coding order; it calls the plane writer's write-record or
// skip-record for each of the subblock's 32 x plane-count record positions.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "foundation/NVStatus.h"
#include "pyrion/writer/QV3RateModel.h"

namespace Norvane {

class NVIRunMask;
class QV3ImageInfo;
class QV3PlaneWriter;
class QV3Subblock;

class QV3OptAlg {
public:
    // a: the encoder's description; b: the settings' copy, which positions
    // the subblocks. Neither is owned, nor the writer.
    QV3OptAlg(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer, int passes);
    virtual ~QV3OptAlg();
    QV3OptAlg(const QV3OptAlg&) = delete;
    QV3OptAlg& operator=(const QV3OptAlg&) = delete;

    // bytesWritten: what the file holds before the plane data, taken off the
    // budget when the size includes headers.
    virtual NVStatus begin(std::int64_t bytesWritten);
    // A subblock in a pass before the last. partial: the area of interest
    // reaches it only partly, so what it leaves out is stripped first;
    // offset: the mask value is added to it first (see addsOffset).
    virtual NVStatus analyse(QV3Subblock& subblock, bool partial, bool offset);
    // A subblock that is not coded, in a pass before the last: its planes
    // still take their place in the coding order. Returns its plane count.
    virtual std::uint32_t analyseSkipped(const QV3Subblock& subblock);
    virtual void prepareLastPass();
    // A subblock in the last pass; the flags as for analyse.
    virtual NVStatus code(QV3Subblock& subblock, bool partial, bool offset) = 0;
    // A subblock that is not coded, in the last pass: its record positions
    // are skipped.
    virtual NVStatus codeSkipped(const QV3Subblock& subblock);
    virtual NVStatus finish() { return NV_SUCCESS; }
    // Called once at the start of every pass.
    virtual void resetCounter() { m_counter = 0; }

    void setTargetSize(std::int64_t size, bool includesHeaders);
    // With owns, the model is deleted with this object or when another one
    // replaces it.
    void setRateModel(QV3RateModel* model, bool owns);
    void setRateModel(std::unique_ptr<QV3RateModel> model) { setRateModel(model.release(), true); }
    const QV3RateModel* getRateModel() const { return m_model; }
    float recordDistortion(const QV3SubblockBitplane& record, const QV3BitplaneKey& key) const
    {
        return qv3RecordDistortion(record, key, m_model);
    }
    // The rate model's answers for a subblock of a band; false without one.
    bool isPartial(std::uint32_t band, std::uint32_t subblock) const
    {
        return m_model != nullptr && m_model->isPartial(band, subblock);
    }
    bool inArea(std::uint32_t band, std::uint32_t subblock) const
    {
        return m_model != nullptr && m_model->inArea(band, subblock);
    }
    // Bytes that the plane data spends besides the records of a group,
    // estimated from the image size for a budget.
    std::int64_t overheadEstimate(std::int64_t budget) const;

    // The value added to band 0 of the area (0: none) and the masks that
    // confine it, one per band of description B (not owned; null: the whole
    // coded region).
    void setMask(std::int32_t value, const NVIRunMask* bandMasks, std::uint32_t count)
    {
        m_maskValue = value;
        m_bandMasks = count > 0 ? bandMasks : nullptr;
        m_bandMaskCount = m_bandMasks != nullptr ? count : 0;
    }
    bool addsOffset(std::uint32_t band) const { return m_maskValue != 0 && band == 0; }
    // A band-0 subblock of the area: decoded as the coder left it, the mask
    // value added to the first plane's samples in the coded region under
    // band 0's mask, stripped of what the area leaves out and coded again
    // with this object's description.
    NVStatus reencodeWithOffset(QV3Subblock& subblock);
    // A subblock that the area reaches only partly: decoded as the coder
    // left it, stripped of what the area leaves out and coded again with
    // this object's description, never with more bit planes than before.
    NVStatus reencodeMasked(QV3Subblock& subblock);
    // Codes the rows into the subblock positioned with the description.
    NVStatus encodeSubblock(std::int32_t* const* rows, const QV3ImageInfo& info, bool skip, QV3Subblock& subblock);

    int passCount() const { return m_passes; }
    const QV3ImageInfo& descriptionB() const { return m_infoB; }
    void setLastPass(bool last) { m_lastPass = last; }
    bool isLastPass() const { return m_lastPass; }
    std::int64_t budget() const { return m_budget; }

protected:
    // The truncation of plane p of the subblock (records taken over).
    std::unique_ptr<QV3PlaneTruncation> truncation(QV3Subblock& subblock, std::uint16_t plane, std::uint64_t sequence);
    static bool hasData(const QV3Subblock& subblock, std::uint16_t plane);
    static bool hasDataOrCoded(const QV3Subblock& subblock, std::uint16_t plane);
    void skipPlanes(std::uint64_t planes);
    // The re-encoding that the partial and offset flags ask for.
    NVStatus reencodeOnRequest(QV3Subblock& subblock, bool partial, bool offset);

    const QV3ImageInfo& m_infoA;
    const QV3ImageInfo& m_infoB;
    QV3PlaneWriter& m_writer;
    int m_passes;
    bool m_lastPass = false;
    QV3RateModel* m_model = nullptr;
    bool m_ownsModel = false;
    std::uint64_t m_planeTotal = 0; // N: subblock planes of the image
    std::uint64_t m_counter = 0;
    bool m_sizeIncludesHeaders = true;
    std::int64_t m_budget = INT64_MAX;
    std::vector<float> m_distortionTable;
    std::int32_t m_maskValue = 0;
    const NVIRunMask* m_bandMasks = nullptr;
    std::uint32_t m_bandMaskCount = 0;
};

// Every record the coder produced.
class QV3OptAlgLossless : public QV3OptAlg {
public:
    QV3OptAlgLossless(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer)
        : QV3OptAlg(a, b, writer, 1)
    {
    }
    NVStatus code(QV3Subblock& subblock, bool partial, bool offset) override;
};

// A quality between 0 and 1: per band and plane the bit planes whose
// weighted significance reaches a threshold set by the quality.
class QV3OptAlgQuality : public QV3OptAlg {
public:
    QV3OptAlgQuality(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer, double quality)
        : QV3OptAlg(a, b, writer, 1), m_quality(quality)
    {
    }
    NVStatus begin(std::int64_t bytesWritten) override;
    NVStatus code(QV3Subblock& subblock, bool partial, bool offset) override;
    // The last bit plane kept of band and plane (-1: none).
    int lastBitplane(std::uint32_t band, std::uint32_t plane) const;

private:
    double m_quality;
    std::vector<int> m_last;
};

// One pass to a byte budget: every plane's records are held until the end,
// then the best candidates by slope are taken while the budget lasts.
class QV3OptAlgOnePass : public QV3OptAlg {
public:
    QV3OptAlgOnePass(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer, std::int64_t size,
                     bool includesHeaders)
        : QV3OptAlg(a, b, writer, 1)
    {
        setTargetSize(size, includesHeaders);
    }
    NVStatus begin(std::int64_t bytesWritten) override;
    NVStatus code(QV3Subblock& subblock, bool partial, bool offset) override;
    // The slots of a subblock that is not coded stay empty; finish skips them.
    NVStatus codeSkipped(const QV3Subblock& subblock) override;
    // Throws nothing: a heap that cannot grow ends it with 8.
    NVStatus finish() override;

private:
    std::vector<std::unique_ptr<QV3PlaneTruncation>> m_slots;
};

// Two passes: the first gathers the bytes every slope threshold would keep,
// the second writes what the chosen threshold keeps.
class QV3OptAlgTwoPassBase : public QV3OptAlg {
public:
    QV3OptAlgTwoPassBase(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer)
        : QV3OptAlg(a, b, writer, 2)
    {
    }
    NVStatus begin(std::int64_t bytesWritten) override;
    NVStatus analyse(QV3Subblock& subblock, bool partial, bool offset) override;
    NVStatus code(QV3Subblock& subblock, bool partial, bool offset) override;

    // The first pass's share of a plane that has records with data, and the
    // last pass's: it writes the records that the plan keeps.
    virtual NVStatus collectPlane(QV3PlaneTruncation& plane) = 0;
    virtual NVStatus writePlane(QV3PlaneTruncation& plane) = 0;

    // The bytes the records may take in all (INT64_MAX: no bound), as begin
    // left them, and the share of it that the next prepareLastPass plans
    // for (0 < scale <= 1). Preparing again after the last pass has been
    // coded plans the last pass anew from the same first pass.
    virtual std::int64_t sizeBudget() const = 0;
    virtual void scaleSizeBudget(double scale) = 0;

protected:
    static std::int64_t scaled(std::int64_t budget, double scale);
    // The threshold key over the first 65530 keys of the order for a budget,
    // and the bytes of the keys before it.
    void threshold(const std::vector<std::int64_t>& histogram, std::int64_t budget, std::uint16_t& key,
                   std::int64_t& sum) const;

    std::vector<std::uint16_t> m_order; // keys by slope, largest first
    std::vector<std::uint32_t> m_rank;  // position of each key in the order
};

class QV3OptAlgTwoPass : public QV3OptAlgTwoPassBase {
public:
    QV3OptAlgTwoPass(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer, std::int64_t size,
                     bool includesHeaders)
        : QV3OptAlgTwoPassBase(a, b, writer)
    {
        setTargetSize(size, includesHeaders);
        m_fullBudget = m_budget;
    }
    NVStatus begin(std::int64_t bytesWritten) override;
    void prepareLastPass() override;
    NVStatus collectPlane(QV3PlaneTruncation& plane) override;
    NVStatus writePlane(QV3PlaneTruncation& plane) override;
    std::int64_t sizeBudget() const override { return m_fullBudget; }
    void scaleSizeBudget(double scale) override { m_budget = scaled(m_fullBudget, scale); }

private:
    struct Entry {
        std::uint16_t key;
        std::int64_t position;
    };
    std::int64_t m_fullBudget = INT64_MAX;
    std::vector<std::int64_t> m_histogram;
    std::vector<std::int64_t> m_planned; // the histogram with the gaps of the last pass
    std::vector<Entry> m_stack;
    std::size_t m_top = 0;
    std::uint16_t m_thresholdKey = 0;
    float m_thresholdValue = 0.0f;
    std::int64_t m_sum = 0;
    std::int64_t m_used = 0;
    std::int64_t m_lastQ = -1;
    std::int32_t m_lastR = 31;
    std::int64_t m_thresholdQ = -1;
    std::int32_t m_thresholdR = 31;
    bool m_flag = false;
};

// Two passes with a budget per group of planes (0 or less: lossless).
class QV3OptAlgTwoPassPerBand : public QV3OptAlgTwoPassBase {
public:
    QV3OptAlgTwoPassPerBand(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer)
        : QV3OptAlgTwoPassBase(a, b, writer)
    {
    }
    // 2009 for a plane whose group does not exist, 2012 out of memory.
    NVStatus setGroups(std::uint16_t count, const std::uint16_t* groupOfPlane, const std::int64_t* sizes);
    void prepareLastPass() override;
    NVStatus collectPlane(QV3PlaneTruncation& plane) override;
    NVStatus writePlane(QV3PlaneTruncation& plane) override;
    std::int64_t sizeBudget() const override;
    void scaleSizeBudget(double scale) override;

private:
    struct Group {
        std::int64_t full = INT64_MAX;
        std::int64_t budget = INT64_MAX;
        std::vector<std::int64_t> histogram;
        std::uint16_t key = 0;
        float value = 0.0f;
        std::int64_t sum = 0;
        std::int64_t used = 0;
    };
    std::vector<Group> m_groups;
    std::vector<std::uint16_t> m_groupOfPlane;
    std::int64_t m_reserve = 0;
};

// Passes the records on to a writer (or nowhere, only counting) and counts
// the bytes the plane data takes for them, the runs of skipped records
// included. A record that would take the plane data past its bound is
// skipped instead, with the rest of its plane, since a plane decodes only
// from its first record on. The bound keeps room (the reserve) for the run
// of skipped records that may close the plane data.
class QV3BoundedPlaneWriter : public QV3PlaneWriter {
public:
    QV3BoundedPlaneWriter() : QV3PlaneWriter(0, 0, 0, 0) {}
    // overhead: the bytes every record takes besides its data and length.
    // bound: INT64_MAX for none. Records are counted from here on.
    void start(QV3PlaneWriter* target, std::int64_t bound, std::uint32_t overhead, std::int64_t reserve);
    NVStatus begin() override { return NV_SUCCESS; }
    NVStatus finish() override { return NV_SUCCESS; }
    NVStatus writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane& record) override;
    void skipRecord() override;
    void skipRecords(std::uint32_t count) override;
    // The plane data's bytes so far, the closing run included.
    std::int64_t total() const { return m_spent + qv3CountBytes0(m_run); }
    // The bytes of every record offered, dropped or not.
    std::int64_t wanted() const { return m_wanted; }
    bool dropped() const { return m_dropped; }

private:
    void nextPosition();

    QV3PlaneWriter* m_target = nullptr;
    std::int64_t m_bound = INT64_MAX;
    std::uint32_t m_overhead = 0;
    std::int64_t m_reserve = 0;
    std::int64_t m_spent = 0;
    std::int64_t m_wanted = 0;
    std::uint64_t m_run = 0;
    std::uint64_t m_position = 0;
    bool m_dropping = false;
    bool m_dropped = false;
};

// An area of interest: a whole-image algorithm and an area algorithm run
// side by side, each into a writer that only captures; every subblock gets
// the area's records when the area reaches it and the whole image's
// otherwise.
//
// With a byte budget for both, the plane data stays within the sum of the
// two: a subblock that the area reaches only partly is coded once more from
// both versions after the budgets have been spent, so rehearsal passes code
// everything as the last pass would and only count the bytes, and each one
// that comes out too large lowers both budgets in proportion. The last pass
// plans with the largest share that fitted, and never writes a record that
// would take the plane data past the sum.
class QV3OptAlgROI : public QV3OptAlg {
public:
    QV3OptAlgROI(const QV3ImageInfo& a, const QV3ImageInfo& b, QV3PlaneWriter& writer);
    ~QV3OptAlgROI() override;

    QV3PlaneWriter& wholeWriter();
    QV3PlaneWriter& areaWriter();
    // The two algorithms, built on wholeWriter() and areaWriter().
    void adopt(std::unique_ptr<QV3OptAlg> whole, std::unique_ptr<QV3OptAlg> area, const QV3ImageInfo& areaInfo);

    NVStatus begin(std::int64_t bytesWritten) override;
    NVStatus analyse(QV3Subblock& subblock, bool partial, bool offset) override;
    // Both halves; the real writer skips the subblock's positions.
    std::uint32_t analyseSkipped(const QV3Subblock& subblock) override;
    void prepareLastPass() override;
    NVStatus code(QV3Subblock& subblock, bool partial, bool offset) override;
    NVStatus codeSkipped(const QV3Subblock& subblock) override;
    NVStatus finish() override;
    // Counts the passes: the ones between the first and the last rehearse.
    void resetCounter() override;

    // Passes that rehearse the last one when both halves have a byte budget
    // (the pass driver replays them from its spool).
    static constexpr int kRehearsals = 3;

private:
    class CaptureWriter;
    // The subblock as the last pass writes it, into out; flags: those the
    // area object received.
    NVStatus emit(QV3Subblock& subblock, bool partial, bool offset, QV3PlaneWriter& out);
    NVStatus emitSkipped(const QV3Subblock& subblock, QV3PlaneWriter& out);
    // Both halves planned for the share of their budgets.
    void planLastPass(double share);
    void startBounded(QV3PlaneWriter* target);
    std::int64_t closingRunBytes() const;
    void endRehearsal();
    // Whether the area reaches the subblock, and the flags that the area
    // algorithm gets with it.
    bool areaFlags(const QV3Subblock& subblock, bool& partial, bool& offset) const;

    std::unique_ptr<CaptureWriter> m_wholeCapture;
    std::unique_ptr<CaptureWriter> m_areaCapture;
    std::unique_ptr<QV3OptAlg> m_whole;
    std::unique_ptr<QV3OptAlg> m_area;
    const QV3ImageInfo* m_areaInfo = nullptr;
    NVStatus mergePartial(const QV3Subblock& subblock);

    std::unique_ptr<QV3BoundedPlaneWriter> m_bounded;
    bool m_sized = false;          // both halves have a byte budget
    std::int64_t m_bound = INT64_MAX; // of the plane data; INT64_MAX: none
    int m_pass = 0;                // the pass under way, from 1
    bool m_rehearsing = false;     // a rehearsal pass is counting
    double m_share = 1.0;          // of both budgets, for the next plan
    bool m_searching = true;
    // The largest share that fitted and the smallest that did not (0: none),
    // each with the bytes its records asked for, and the failure before.
    double m_fitted = 0.0;
    double m_fittedWanted = 0.0;
    double m_failedShare = 0.0;
    double m_failedWanted = 0.0;
    double m_lastShare = 0.0;
    double m_lastWanted = 0.0;

    QV3Subblock m_copy;
    QV3Subblock m_merged;
    std::vector<std::int32_t> m_wholeSamples;
    std::vector<std::int32_t> m_areaSamples;
};

} // namespace Norvane
