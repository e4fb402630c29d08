#pragma once
// Small helpers of the Pyrion tests: memory streams over byte vectors and
// the bytes a stream holds.
#include <cstdint>
#include <memory>
#include <vector>

#include "NVIODynamicMemStream.h"

namespace Norvane::test {

using Bytes = std::vector<std::uint8_t>;

// An open growing memory stream holding the bytes, positioned at 0.
inline std::unique_ptr<NVIODynamicMemStream> streamOf(const Bytes& bytes = {})
{
    auto stream = std::make_unique<NVIODynamicMemStream>();
    stream->initialize(4096, 2.0f);
    stream->open();
    if (!bytes.empty()) {
        stream->write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        stream->seek(0, NVIOStreamInf::Start);
    }
    return stream;
}

inline Bytes bytesOf(const NVIODynamicMemStream& stream)
{
    return Bytes(stream.getData(), stream.getData() + stream.getSize());
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A memory stream that counts the reads made through it.
class CountingStream : public NVIODynamicMemStream {
public:
    std::uint32_t read(void* buffer, std::uint32_t count) override
    {
        ++reads;
        return NVIODynamicMemStream::read(buffer, count);
    }
    int reads = 0;
};

} // namespace Norvane::test
