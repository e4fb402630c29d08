#pragma once
// Assembles the marker segments one writer produces, then hands them to the
// output in one piece. Writers build their bytes whether or not there is an
// output, so that the size they report is always the size they would write;
// checks that the format leaves to the moment of writing run only when
// `writing()`.

#include <bit>
#include <cstdint>
#include <vector>

#include "orr/orr_output.h"

class ord_segment_writer {
public:
    explicit ord_segment_writer(orr_output* out) : out_(out) {}
    bool writing() const { return out_ != nullptr; }

    void u8(unsigned v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void u16(unsigned v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(std::uint32_t v)
    {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void put(unsigned v, int num_bytes)
    {
        for (int i = num_bytes - 1; i >= 0; --i)
            u8(v >> (8 * i));
    }

    // Starts a marker segment; its length field is filled by `end_segment`.
    void begin_segment(std::uint16_t marker)
    {
        u16(marker);
        length_at_ = bytes_.size();
        u16(0);
    }
    void end_segment()
    {
        std::size_t length = bytes_.size() - length_at_;
        bytes_[length_at_] = static_cast<std::uint8_t>(length >> 8);
        bytes_[length_at_ + 1] = static_cast<std::uint8_t>(length);
    }
    // Writes what was assembled (when there is an output); its size.
    int finish()
    {
        if (out_ && !bytes_.empty())
            out_->write(bytes_.data(), static_cast<int>(bytes_.size()));
        return static_cast<int>(bytes_.size());
    }

private:
    orr_output* out_;
    std::vector<std::uint8_t> bytes_;
    std::size_t length_at_ = 0;
};

// 2-bit codes packed four to a byte from the most significant bits down, the
// last byte padded with 0 bits.
template <typename F> void ord_write_packed_codes(ord_segment_writer& w, int count, F&& code_of)
{
    unsigned byte = 0;
    for (int i = 0; i < count; ++i) {
        byte |= static_cast<unsigned>(code_of(i) & 3) << (6 - 2 * (i & 3));
        if ((i & 3) == 3 || i == count - 1) {
            w.u8(byte);
            byte = 0;
        }
    }
}

// Attribute split codes as ADS and DFS segments store them.
constexpr int ORD_SPLIT_TO_SEGMENT[4] = {0, 2, 3, 1};
