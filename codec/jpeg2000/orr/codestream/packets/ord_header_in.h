#pragma once
// The bit reader of packet headers. After a byte of 0xFF the next byte
// carries only 7 bits (its most significant bit is a stuffed 0), so that no
// marker code can appear inside a header.
#include <cstdint>

class ord_input;

// Raised when the input runs out in the middle of a packet header.
struct ord_header_exhausted {
};

// Raised for a packet header that cannot be right: 13 a segment length or
// Lblock out of range (or too many passes), 21 an inclusion tag value other
// than the packet's layer, 74 more than 74 missing bit-planes.
struct ord_header_fault {
    int code;
};

class ord_header_in {
public:
    // With `zeros_past_end` a source that runs out yields zero bits (packed
    // headers that end short are read on so) and `ran_out` says it did;
    // otherwise it raises `ord_header_exhausted`.
    explicit ord_header_in(ord_input* source, bool zeros_past_end = false)
        : in(source)
        , zero_fill(zeros_past_end)
    {
    }

    int get_bit()
    {
        if (bits_left == 0)
            refill();
        bits_left--;
        return (byte >> bits_left) & 1;
    }
    // The next `n` bits, most significant first; of a read longer than 32
    // bits only the last 32 remain.
    std::uint32_t get_bits(int n);

    // Header bytes consumed so far.
    int get_bytes_used() const { return bytes_used; }
    // True when the last byte consumed was 0xFF: the header then owns the
    // stuffed byte that follows it too.
    bool last_byte_was_ff() const { return bytes_used > 0 && byte == 0xFF; }
    // True once a bit past the end of the source has been read as zero.
    bool ran_out() const { return past_end; }

private:
    void refill();

    ord_input* in;
    std::uint8_t byte = 0;
    int bits_left = 0;
    int bytes_used = 0;
    bool zero_fill = false;
    bool past_end = false;
};
