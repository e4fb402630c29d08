#pragma once
// Test support of the codec suites: a sink that records what it is given,
// code-streams made at test time by the OpenJPEG tools, and the marker
// segments of a main header.

#include <cstdint>
#include <string>
#include <vector>

#include "orr/orr_message.h"
#include "orr/orr_output.h"

namespace codec_test {

// Records each call as one entry: "start", "text:<text>", "wide:<text>",
// "flush:0" or "flush:1".
class RecordingSink : public orr_message {
public:
    void put_text(const char16_t* text) override;
    void put_text(const char* text) override;
    void flush(bool end_of_message) override;
    void start_message() override;

    // The narrow texts since the last clear, joined.
    std::string text() const;
    void clear() { events.clear(); }

    std::vector<std::string> events;
};

// Installs a sink as the calling thread's error and warning sink for its
// lifetime.
class ScopedSinks {
public:
    explicit ScopedSinks(orr_message* errors, orr_message* warnings = nullptr);
    ~ScopedSinks();
};

// An output that keeps what it is given.
class ByteOutput : public orr_output {
public:
    ~ByteOutput() override { flush(); }
    void flush() { flush_buf(); }
    // Everything given so far.
    const std::vector<std::uint8_t>& get()
    {
        flush_buf();
        return bytes;
    }
    std::vector<std::uint8_t> bytes;

protected:
    void flush_buf() override
    {
        bytes.insert(bytes.end(), buffer_, next_buf_);
        next_buf_ = buffer_;
    }
};

// Runs `body` and returns the error text it raised, or "<no error>". The
// thrown value must be the integer -1.
template <typename F> std::string errorText(F&& body);

// Destroys a code-stream, engine or other object with `exists()` and
// `destroy()` at the end of the scope, so a test that leaves by an error
// throw still releases it. Destroying it by hand before is fine.
template <typename T> class DestroyGuard {
public:
    explicit DestroyGuard(T& object)
        : object_(object)
    {
    }
    ~DestroyGuard()
    {
        if (object_.exists())
            object_.destroy();
    }
    DestroyGuard(const DestroyGuard&) = delete;
    DestroyGuard& operator=(const DestroyGuard&) = delete;

private:
    T& object_;
};

// A folder below the build folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An 8-bit (or up to 16-bit, written as PGM/PPM with maxval 2^bits-1)
// gradient-and-noise test image with 1 or 3 components.
void writePnm(const std::string& path, int width, int height, int components, int bits = 8);
// A one-component PGX image of `bits` bits (signed when asked).
void writePgx(const std::string& path, int width, int height, int bits, bool is_signed);
// Raw interleaved-by-component samples for opj_compress -F (each component
// sub-sampled by its own factors, 8 bits or less one byte a sample, else two
// bytes big-endian).
void writeRaw(const std::string& path, int width, int height, int bits, const std::vector<std::pair<int, int>>& sampling);

// Runs a command through the shell; the exit status.
int run(const std::string& command);
// Runs a command and returns its standard output.
std::string capture(const std::string& command);
std::vector<std::uint8_t> readFile(const std::string& path);

// Compresses `input` with opj_compress and the given options into a raw
// code-stream; empty (with a test failure) when the tool fails.
std::vector<std::uint8_t> opjCompress(const TempDir& dir, const std::string& input, const std::string& options);
// opj_dump's report of a code-stream file.
std::string opjDump(const std::string& path);

struct MarkerSegment {
    std::uint16_t code;
    std::vector<std::uint8_t> body; // after the length field
};
// The marker segments of a main header, from the one after SOC up to the
// first SOT (or the end).
std::vector<MarkerSegment> mainHeaderSegments(const std::vector<std::uint8_t>& stream);

struct TilePartHeader {
    int tile;
    int tpart;
    std::vector<MarkerSegment> segments; // between SOT and SOD
};
// The headers of every tile-part, found by following the tile-part lengths.
std::vector<TilePartHeader> tilePartHeaders(const std::vector<std::uint8_t>& stream);

} // namespace codec_test

#include <exception>

template <typename F> std::string codec_test::errorText(F&& body)
{
    RecordingSink sink;
    ScopedSinks sinks(&sink);
    try {
        body();
    } catch (int value) {
        if (value != -1)
            return "<thrown " + std::to_string(value) + ">";
        return sink.text();
    }
    return "<no error>";
}
