#pragma once
// The bit writer of packet headers, the twin of `ord_header_in`: bits go out
// most significant first, and the byte after an 0xFF carries only 7 bits (its
// most significant bit stays 0) so that no marker code can appear inside a
// header. Without an output it only counts, which is how packet sizes are
// simulated for rate control.
#include <cstdint>

class orr_output;

class ord_header_out {
public:
    explicit ord_header_out(orr_output* target = nullptr) : out(target) {}

    void put_bit(int bit)
    {
        if (free_bits == 0)
            emit();
        free_bits--;
        byte = static_cast<std::uint8_t>(byte | ((bit & 1) << free_bits));
        pending = true;
    }
    // The low `n` bits of `value`, most significant first.
    void put_bits(std::uint32_t value, int n)
    {
        while (n > 0)
            put_bit(static_cast<int>((value >> --n) & 1));
    }
    // Pads the last byte with 0 bits; a header ending in 0xFF is followed by
    // a 0x00 byte, as a reader takes the byte after an 0xFF to be part of the
    // header. Returns the header's length in bytes.
    int finish();

    int get_bytes() const { return bytes; }

private:
    void emit();

    orr_output* out;
    std::uint8_t byte = 0;
    int free_bits = 8;
    bool pending = false;
    bool last_was_ff = false;
    int bytes = 0;
};
