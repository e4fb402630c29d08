#include "orr/codestream/packets/ord_header_in.h"

#include "orr/codestream/markers/ord_input.h"

void ord_header_in::refill()
{
    int count = (byte == 0xFF) ? 7 : 8;
    std::uint8_t next;
    if (!in->get(next)) {
        if (zero_fill) {
            // Not a byte of the header: it is not counted, and being 0 it
            // stuffs nothing into the next one.
            past_end = true;
            byte = 0;
            bits_left = count;
            return;
        }
        bits_left = 0;
        throw ord_header_exhausted {};
    }
    byte = next;
    bits_left = count;
    bytes_used++;
}

std::uint32_t ord_header_in::get_bits(int n)
{
    std::uint32_t value = 0;
    while (n > 0) {
        if (bits_left == 0)
            refill();
        int k = (n < bits_left) ? n : bits_left;
        bits_left -= k;
        value = (value << k) | ((static_cast<std::uint32_t>(byte) >> bits_left) & ((1u << k) - 1));
        n -= k;
    }
    return value;
}
