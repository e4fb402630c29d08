/*
 * Decodes MQ symbols or raw bits from one segment at a time. start plants a marker behind the
 * segment and loads the registers, decode or raw_decode then takes symbols, and finish judges the
 * termination and puts the overwritten bytes back. Adaptation follows the transition table, which
 * has to be filled before the first decode.
 */
#include "orr/coding/ord_mq_decoder.h"

#include "orr/coding/ord_mq_states.h"

std::int32_t ord_mq_qe_values[47] = {
    0x5601, 0x3401, 0x1801, 0x0AC1, 0x0521, 0x0221, 0x5601, 0x5401, 0x4801, 0x3801, 0x3001, 0x2401,
    0x1C01, 0x1601, 0x5601, 0x5401, 0x5101, 0x4801, 0x3801, 0x3401, 0x3001, 0x2801, 0x2401, 0x2201,
    0x1C01, 0x1801, 0x1601, 0x1401, 0x1201, 0x1101, 0x0AC1, 0x09C1, 0x08A1, 0x0521, 0x0441, 0x02A1,
    0x0221, 0x0141, 0x0111, 0x0085, 0x0049, 0x0025, 0x0015, 0x0009, 0x0005, 0x0001, 0x5601};

ord_mq_transition ord_mq_dec_transitions[94];

void ord_init_mq_decoder_states()
{
    for (int i = 0; i < 94; ++i) {
        int s = i >> 1;
        int m = i & 1;
        // An LPS in a switching state also flips the MPS: entry 0 (state 0, MPS 0) gets state 1
        // with MPS 1 as its lps successor.
        int switched = m ^ ((ord_mq_qe_values[s] == 0x5601 && s != 46) ? 1 : 0);
        ord_mq_dec_transitions[i].mps = ord_mq_make_context(ord_mq_nmps[s], m);
        ord_mq_dec_transitions[i].lps = ord_mq_make_context(ord_mq_nlps[s], switched);
    }
}

void ord_mq_decoder::start(std::uint8_t* segment, int length, bool mq)
{
    mq_ = mq;
    length_ = length;
    segment_start = segment;
    read_pos = segment;
    saved_[0] = segment[length];
    saved_[1] = segment[length + 1];
    segment[length] = 0xFF;
    segment[length + 1] = 0xFF;
    CT = 0;
    T = 0;
    marker_count = 0;
    if (mq) {
        C = 0;
        // Bytes 0x12 0x34 give C = 0x1234 << 7 = 0x91A00 and CT = 1, one shift left before the
        // next byte is needed.
        fill_byte();
        C <<= CT;
        fill_byte();
        C <<= 7;
        CT -= 7;
        A = 0x800000;
    }
}

int ord_mq_decoder::decode(ord_mq_context& ctx)
{
    std::int32_t q = ctx.word & ~1;
    int m = ctx.word & 1;
    int symbol;
    A -= q;
    // The lower q of the interval belongs to the LPS, unless the remainder A is smaller than q;
    // then the two meanings are exchanged.
    if (C < q) {
        if (A < q) {
            symbol = m;
            ctx = ctx.transition->mps;
        } else {
            symbol = 1 - m;
            ctx = ctx.transition->lps;
        }
        A = q;
        renormalise();
    } else {
        C -= q;
        if (A >= 0x800000)
            return m;
        if (A < q) {
            symbol = 1 - m;
            ctx = ctx.transition->lps;
        } else {
            symbol = m;
            ctx = ctx.transition->mps;
        }
        renormalise();
    }
    return symbol;
}

int ord_mq_decoder::decode_run()
{
    // State 46 leads only to itself, so a fresh local context per call loses no adaptation.
    ord_mq_context uniform = ord_mq_make_context(46, 0);
    int high = decode(uniform);
    return high << 1 | decode(uniform);
}

int ord_mq_decoder::raw_decode()
{
    if (CT == 0) {
        if (T == 0xFF) {
            std::int32_t b = *read_pos;
            if (b < 0x90) {
                ++read_pos;
                T = b;
                CT = 7;
            } else {
                // T stays 0xFF and read_pos stays put, so each further refill hands out eight
                // 1-bits again.
                CT = 8;
            }
        } else {
            T = *read_pos++;
            CT = 8;
        }
    }
    --CT;
    return (T >> CT) & 1;
}

bool ord_mq_decoder::finish(bool check)
{
    bool ok = true;
    std::uint8_t* end = segment_start + length_;
    if (check) {
        if (mq_) {
            ok = false;
            if (read_pos > end) {
                ++marker_count;
                if (CT == 0) {
                    ++marker_count;
                    CT = 8;
                }
                ok = (marker_count == 2 || marker_count == 3) && (C >> (24 - CT)) == 0;
            }
        } else {
            // The CT unread bits must run 0, 1, 0, 1 from the top: with CT = 3 they must equal
            // 0x55 >> 5, binary 010.
            std::int32_t pattern = 0x55;
            if (read_pos < end && T == 0xFF && CT == 0) {
                T = *read_pos++;
                CT = 8;
                pattern = 0x2A;
            }
            // A segment may not end on 0xFF: the bit stuffed after it must
            // follow inside the segment.
            bool ends_on_ff = T == 0xFF && CT == 0;
            ok = read_pos == end && !ends_on_ff && (T & ((1 << CT) - 1)) == (pattern >> (8 - CT));
        }
    }
    end[0] = saved_[0];
    end[1] = saved_[1];
    segment_start = nullptr;
    read_pos = nullptr;
    return ok;
}
