#include "orr/coding/ord_mq_encoder.h"

#include <algorithm>

#include "orr/coding/ord_mq_decoder.h"
#include "orr/coding/ord_mq_states.h"

ord_mq_enc_transition ord_mq_enc_transitions[94];

ord_mq_enc_context ord_mq_make_enc_context(int state, int mps)
{
    return {static_cast<std::uint32_t>(ord_mq_qe_values[state]) | static_cast<std::uint32_t>(mps) << 31,
            &ord_mq_enc_transitions[2 * state + mps]};
}

void ord_init_mq_encoder_states()
{
    for (int i = 0; i < 94; ++i) {
        int s = i >> 1;
        int m = i & 1;
        int switched = m ^ ((ord_mq_qe_values[s] == 0x5601 && s != 46) ? 1 : 0);
        ord_mq_enc_transitions[i].mps = ord_mq_make_enc_context(ord_mq_nmps[s], m);
        ord_mq_enc_transitions[i].lps = ord_mq_make_enc_context(ord_mq_nlps[s], switched);
    }
}

void ord_mq_encoder::start(std::uint8_t* segment, bool mq)
{
    mq_ = mq;
    final_ = false;
    length_ = 0;
    segment_ = segment;
    T = 0;
    if (mq) {
        A = 0x8000;
        C = 0;
        CT = 12;
        // The first byte out is the initial (zero) T and lands before the
        // segment; the byte there belongs to someone else.
        pos_ = segment - 1;
        saved_ = *pos_;
    } else {
        A = 0;
        C = 0;
        CT = 8;
        pos_ = segment;
    }
}

void ord_mq_encoder::byte_out()
{
    if (T != 0xFF) {
        // Propagate the carry; it stops here since a byte after 0xFF has a
        // spare top bit.
        T += C >> 27;
        C &= 0x7FFFFFF;
    }
    *pos_++ = static_cast<std::uint8_t>(T);
    if (T == 0xFF) {
        T = C >> 20;
        C &= 0xFFFFF;
        CT = 7;
    } else {
        T = C >> 19;
        C &= 0x7FFFF;
        CT = 8;
    }
}

void ord_mq_encoder::encode(int symbol, ord_mq_enc_context& ctx)
{
    std::uint32_t qe = ctx.word & 0x7FFFFFFFu;
    int mps = static_cast<int>(ctx.word >> 31);
    A -= qe;
    if (symbol == mps) {
        if (A & 0x8000) {
            C += qe;
            return;
        }
        if (A < qe)
            A = qe;
        else
            C += qe;
        ctx = ctx.transition->mps;
    } else {
        if (A < qe)
            C += qe;
        else
            A = qe;
        ctx = ctx.transition->lps;
    }
    renormalise();
}

void ord_mq_encoder::encode_run(int run)
{
    ord_mq_enc_context uniform = ord_mq_make_enc_context(46, 0);
    encode((run >> 1) & 1, uniform);
    encode(run & 1, uniform);
}

void ord_mq_encoder::raw_encode(int bit)
{
    T = T << 1 | static_cast<std::uint32_t>(bit);
    if (--CT == 0) {
        *pos_++ = static_cast<std::uint8_t>(T);
        CT = T == 0xFF ? 7 : 8;
        T = 0;
    }
}

void ord_mq_encoder::terminate(bool predictable)
{
    if (!mq_) {
        int width = (pos_ > segment_ && pos_[-1] == 0xFF) ? 7 : 8;
        if (predictable) {
            // Fill the open byte (or the byte owed after an 0xFF) with 0, 1,
            // 0, 1, ... as the decoder's termination check expects.
            if (CT < width || width == 7)
                for (int i = 0, n = CT; i < n; ++i)
                    raw_encode(i & 1);
            length_ = static_cast<int>(pos_ - segment_);
            final_ = true;
        } else {
            if (CT < width)
                for (int n = CT; n > 0; --n)
                    raw_encode(1);
            find_truncation(static_cast<int>(pos_ - segment_));
        }
        return;
    }

    const ord_mq_encoder before = *this;
    // Emit the code register down to the bits that pin the final interval.
    C <<= CT;
    for (int n = 12 - CT; n >= 1;) {
        byte_out();
        C <<= CT;
        n -= CT;
    }
    byte_out();
    // What is left in T lies below the bits that pin the interval; it is
    // written only as a continuation for the truncation search.
    *pos_ = static_cast<std::uint8_t>(T);
    if (predictable) {
        // A final 0xFF is implied by the 1-bits a decoder reads past the end.
        length_ = static_cast<int>(pos_ - segment_);
        if (length_ > 0 && segment_[length_ - 1] == 0xFF)
            --length_;
        final_ = true;
        segment_[-1] = saved_;
        return;
    }
    const int written = static_cast<int>(pos_ - segment_) + 1;
    *this = before;
    find_truncation(written);
    segment_[-1] = saved_;
}

int ord_mq_encoder::find_truncation(int limit)
{
    std::ptrdiff_t len;
    const std::ptrdiff_t p = pos_ - segment_;
    if (!mq_) {
        // A partly filled last byte counts.
        int width = (p > 0 && pos_[-1] == 0xFF) ? 7 : 8;
        len = std::min<std::ptrdiff_t>(p + (CT < width ? 1 : 0), limit);
    } else {
        // Values relative to the bytes before the write position, in units
        // of 2^-16 of the code register's last bit, so that the few bytes
        // that matter keep exact integer weights. The decoder reads 1-bits
        // past the end of a prefix: the prefix decodes every symbol coded so
        // far exactly when its value plus one unit of its last bit lies in
        // (bottom, top] of the current interval. (It can fall below the
        // bottom: a byte after 0xFF may carry into the 0xFF's last bit.)
        using wide = __int128;
        constexpr int scale = 16;
        auto byte = [this](std::ptrdiff_t i) -> wide { return i < 0 ? 0 : segment_[i]; };
        // Bits carried by byte i: 7 after an 0xFF, else 8 (the decoder starts
        // as if after a zero byte).
        auto width = [this](std::ptrdiff_t i) { return (i >= 1 && segment_[i - 1] == 0xFF) ? 7 : 8; };
        const wide bottom = (static_cast<wide>(T) << (27 + scale)) + (static_cast<wide>(C) << (CT + scale));
        const wide top = bottom + (static_cast<wide>(A) << (CT + scale));
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, p - 3);
        wide unit = static_cast<wide>(1) << (27 + scale); // last bit of byte p
        for (std::ptrdiff_t i = p; i >= first; --i)
            unit <<= width(i);
        wide prefix = 0;
        {
            wide w = unit;
            for (std::ptrdiff_t i = first; i < p; ++i) {
                w >>= width(i);
                prefix -= byte(i) * w;
            }
        }
        // The whole of what was written always decodes; a shorter prefix is
        // found within a few bytes of the write position or not at all.
        len = limit;
        for (std::ptrdiff_t L = first; L <= std::min<std::ptrdiff_t>(p + 8, limit); ++L) {
            if (prefix + unit > bottom && prefix + unit <= top) {
                len = L;
                break;
            }
            if (L == limit)
                break;
            unit >>= width(L);
            prefix += byte(L) * unit;
        }
    }
    // A trailing 0xFF, or 0xFF 0x7F, holds only 1-bits, which the decoder
    // supplies anyway.
    while (len > 0) {
        if (segment_[len - 1] == 0xFF)
            --len;
        else if (len >= 2 && segment_[len - 2] == 0xFF && segment_[len - 1] == 0x7F)
            len -= 2;
        else
            break;
    }
    length_ = static_cast<int>(len);
    final_ = true;
    return length_;
}
