#pragma once
// The forward 5/3 integer wavelet of the encoder: the exact inverse of the
// decoder's lifting steps, with the low band of every level clipped to the
// value window (what the clip cuts off goes to the level's residual band).
// It runs row by row as the source is read: each level keeps two row pairs
// and hands every finished low row to the next level at once, so memory is
// a few rows per level whatever the image height.
#include <cstdint>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

// One-dimensional forward step with whole-sample symmetric extension: n
// samples become (n + 1) / 2 low and n / 2 high coefficients.
void qv3Forward53Line(const std::int32_t* in, std::int32_t n, std::int32_t* low, std::int32_t* high);

// The window of 2^26 values around the middle of the value range.
void qv3ValueWindow(std::int32_t valueMinimum, std::int32_t valueMaximum, std::int32_t& low, std::int32_t& high);

// How many levels the low band stays inside the window; 206 for a constant
// image that fits it. Residual bands of the levels it covers are coded empty.
std::uint8_t qv3RangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high);

// One level of one plane. Its input rows arrive one at a time in input();
// each is transformed horizontally ([low | high] halves) and every even row
// after the first pair completes a vertical step: the low (VL) row of that
// step and the high (VH) row of the step before, which is handed on one
// step late. finish() ends the level: the mirrored last pair of an even
// height or the last low row of an odd one, then the last high row.
class FPipeSeg {
public:
    // What one step hands on; pointers stay valid until the next call.
    struct Output {
        const std::int32_t* low = nullptr;     // a VL row
        const std::int32_t* high = nullptr;    // the VH row of the step before
        const std::int32_t* lastHigh = nullptr; // the level's last VH row (finish only)
    };

    // 2012 when the rows cannot be allocated.
    NVStatus allocate(std::int32_t width);
    std::int32_t width() const { return m_width; }
    std::int32_t lowWidth() const { return (m_width + 1) / 2; }
    std::uint32_t rowsTaken() const { return m_rows; }
    // Where the next input row goes before step().
    std::int32_t* input() { return m_input.data(); }
    Output step();
    Output finish();

private:
    void horizontal(std::int32_t* target) const;
    void swapPairs();
    // VH into B.row0 from B.row0 and the even rows A.row1, even; then the low
    // row A.row1 from the high rows above and below.
    void vertical(const std::int32_t* even, const std::int32_t* highAbove);

    std::int32_t m_width = 0;
    std::uint32_t m_rows = 0;
    std::vector<std::int32_t> m_input;
    std::vector<std::int32_t> m_storage;
    // Pair A: (the last VH row, the even row that becomes VL); pair B: the
    // incoming (odd, even) rows.
    std::int32_t* m_a0 = nullptr;
    std::int32_t* m_a1 = nullptr;
    std::int32_t* m_b0 = nullptr;
    std::int32_t* m_b1 = nullptr;
};

// Where the bands' rows are written: a row of band k for plane p, as wide
// as the band. Called from the transform of one plane at a time; different
// planes may call it concurrently.
class QV3BandRowSink {
public:
    virtual ~QV3BandRowSink() = default;
    virtual std::int32_t* bandRow(std::uint32_t band, std::uint16_t plane, std::uint32_t row) = 0;
};

// The whole transform of one plane: one segment per level, image rows in
// at level 0, every level's rows out to the bands of its group (the finest
// level to the last group, the coarsest's clipped low band to band 0).
class FPipeChain {
public:
    // 2012 out of memory, 2009 for a width or level count out of range.
    NVStatus init(std::int32_t width, std::uint8_t levels, std::uint16_t plane, std::int32_t windowLow,
                  std::int32_t windowHigh, QV3BandRowSink& sink);
    // Where the next image row goes before pushImageRow().
    std::int32_t* imageRow();
    // Takes the image row and cascades what it finishes through the levels.
    void pushImageRow();
    // End of the image: drains every level, finest first.
    void finish();
    // Rows written to band k so far.
    std::uint32_t bandRows(std::uint32_t band) const { return m_bandRows[band]; }

private:
    void handOn(std::uint8_t level, const FPipeSeg::Output& out);
    void writeLow(std::uint8_t level, const std::int32_t* row);
    void writeHigh(std::uint8_t level, const std::int32_t* row);
    std::int32_t* nextBandRow(std::uint32_t band);

    std::vector<FPipeSeg> m_levels;
    std::vector<std::uint32_t> m_bandRows;
    std::vector<std::int32_t> m_direct; // the image row when there are no levels
    std::int32_t m_width = 0;
    std::uint8_t m_levelCount = 0;
    std::uint16_t m_plane = 0;
    std::int32_t m_windowLow = 0;
    std::int32_t m_windowHigh = 0;
    QV3BandRowSink* m_sink = nullptr;
};

} // namespace Norvane
