/*
 * Fills the lookup tables from which the block coder reads its significance and sign contexts.
 * Both init functions enumerate every possible index, unpack the neighbour bits and store the
 * resulting label, so they must run before a table is read.
 */
#include "orr/coding/ord_context_luts.h"

#include <algorithm>

std::uint8_t ord_sig_context_lut[3][512];
const std::uint8_t* ord_sig_context_lut_of_band[4];
std::uint8_t ord_sign_context_lut[256];

namespace {

// The label of a sample with h significant horizontal, v vertical and d
// diagonal neighbours in an LL or LH block; HL blocks exchange h and v.
int label_ll(int h, int v, int d)
{
    if (h == 2)
        return 8;
    if (h == 1)
        return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
    // Without horizontal neighbours, v = 1 or 2 gives label 3 or 4 whatever d is; only with v = 0
    // does d count, saturating at 2.
    return v >= 1 ? v + 2 : std::min(d, 2);
}

int label_hh(int h, int v, int d)
{
    if (d >= 3)
        return 8;
    if (d == 2)
        return h + v >= 1 ? 7 : 6;
    if (d == 1)
        return 3 + std::min(h + v, 2);
    return std::min(h + v, 2);
}

} // namespace

void ord_init_significance_context_luts()
{
    for (int i = 0; i < 512; ++i) {
        auto bit = [i](int n) { return (i >> n) & 1; };
        int h = bit(3) + bit(5);
        int v = bit(1) + bit(7);
        // Bit 4, the sample itself, enters no sum, so entries that differ only there are equal.
        int d = bit(0) + bit(2) + bit(6) + bit(8);
        ord_sig_context_lut[0][i] = static_cast<std::uint8_t>(label_ll(h, v, d));
        ord_sig_context_lut[1][i] = static_cast<std::uint8_t>(label_ll(v, h, d));
        ord_sig_context_lut[2][i] = static_cast<std::uint8_t>(label_hh(h, v, d));
    }
    ord_sig_context_lut_of_band[0] = ord_sig_context_lut[0];
    ord_sig_context_lut_of_band[1] = ord_sig_context_lut[1];
    ord_sig_context_lut_of_band[2] = ord_sig_context_lut[0];
    ord_sig_context_lut_of_band[3] = ord_sig_context_lut[2];
}

void ord_init_sign_context_lut()
{
    for (int i = 0; i < 256; ++i) {
        // +1 for a significant positive neighbour, -1 for a negative one.
        auto contribution = [i](int n) {
            int significant = (i >> (2 * n)) & 1;
            int negative = (i >> (2 * n + 1)) & 1;
            return significant ? (negative ? -1 : 1) : 0;
        };
        int vert = contribution(0) + contribution(3);
        int horz = contribution(1) + contribution(2);
        vert = std::clamp(vert, -1, 1);
        horz = std::clamp(horz, -1, 1);
        int x = 0;
        int k;
        // A pattern and its negation share one context and differ only in x: horz = -1, vert = 1
        // becomes horz = 1, vert = -1, giving k = 2, x = 1 and the entry 5.
        if (horz < 0) {
            horz = -horz;
            vert = -vert;
            x = 1;
        }
        if (horz != 0) {
            k = vert + 3;
        } else {
            if (vert < 0) {
                vert = -vert;
                x = 1;
            }
            k = vert;
        }
        ord_sign_context_lut[i] = static_cast<std::uint8_t>(k << 1 | x);
    }
}
