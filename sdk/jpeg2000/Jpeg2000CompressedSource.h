#pragma once
// The codec's compressed byte source over a stream of the SDK: sequential and
// seekable, with offsets counted from the start of the stream.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"
#include "orr/orr_compressed_source.h"

namespace Norvane {

class Jpeg2000CompressedSource : public orr_compressed_source {
public:
    // The stream is not owned.
    explicit Jpeg2000CompressedSource(NVIOStreamInf* stream) : m_stream(stream) {}

    bool close() override { return true; }
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE; }
    int read(std::uint8_t* buf, int num_bytes) override;
    // The stream's answer: a seek that failed must not let the reader take
    // the bytes at the old position for those it asked for.
    bool seek(std::int64_t offset) override;
    std::int64_t get_pos() override;
    std::uint8_t* get_memory_span(std::int64_t& pos, const std::uint8_t*& end) override;
    bool select_tile_header(int, int) override { return false; }
    bool select_precinct(std::int64_t) override { return false; }

private:
    NVIOStreamInf* m_stream;
};

} // namespace Norvane
