#pragma once
// Two byte sinks of the codec over an SDK stream (not owned): the compressed
// target that box writing uses, able to step back and patch a box's length
// field, and a buffered codec output.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_output.h"

namespace Norvane {

class J2KCompressedTarget : public orr_compressed_target {
public:
    explicit J2KCompressedTarget(NVIOStreamInf* stream) : m_stream(stream) {}
    // Nothing to close: the stream belongs to the caller.
    bool close() override { return true; }
    // Steps the stream back `backtrack` bytes from where it stands; false for
    // a negative step, one past the stream's start, or a rewrite already open.
    bool open_rewrite(std::int64_t backtrack) override;
    // Returns to where the stream stood at open_rewrite; false without one.
    bool close_rewrite() override;
    // True when all bytes were written.
    bool write(const std::uint8_t* buf, int num_bytes) override;

private:
    NVIOStreamInf* m_stream;
    std::int64_t m_rewindPosition = -1;
};

class orr_output_stream : public orr_output {
public:
    explicit orr_output_stream(NVIOStreamInf* stream) : m_stream(stream) {}
    ~orr_output_stream() override;
    using orr_output::write;
    // A NUL-terminated text without its NUL.
    void write(const char* text);
    // Writes out what is buffered and seeks the stream to its start.
    void rewind();

protected:
    void flush_buf() override;

private:
    NVIOStreamInf* m_stream;
};

} // namespace Norvane
