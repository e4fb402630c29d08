#pragma once
// The MQ arithmetic decoder of the block coder, its raw ("bypass") bit reader
// and the end-of-segment termination checks.
//
// The registers are scaled so that the probability estimate Qe can be kept
// pre-shifted in the context word: A is the 16-bit interval register times
// 2^8 and C holds the upper 24 bits of the 32-bit code register. A context is
// a (word, transition) pair; changing state copies one of the two successor
// contexts of the transition entry, so no NMPS/NLPS/SWITCH table is consulted
// while decoding.

#include <cstddef>
#include <cstdint>

struct ord_mq_transition;

struct ord_mq_context {
    // Qe(state) << 8 | MPS.
    std::int32_t word;
    // Entry 2*state + MPS of `ord_mq_dec_transitions`.
    const ord_mq_transition* transition;
};

struct ord_mq_transition {
    ord_mq_context mps; // after an MPS renormalisation
    ord_mq_context lps; // after an LPS

    // mps for 0, lps for 1, chosen by address so that no branch is taken.
    const ord_mq_context& successor(int lps_taken) const
    {
        return *reinterpret_cast<const ord_mq_context*>(reinterpret_cast<const char*>(this) +
                                                          lps_taken * sizeof(ord_mq_context));
    }
};
static_assert(offsetof(ord_mq_transition, lps) == sizeof(ord_mq_context), "the successors lie side by side");

// The 47 Qe values, in the state order of the standard's probability table.
extern std::int32_t ord_mq_qe_values[47];
// Indexed by 2*state + MPS.
extern ord_mq_transition ord_mq_dec_transitions[94];

void ord_init_mq_decoder_states();

// The context of `state` (0 to 46) with the given MPS.
inline ord_mq_context ord_mq_make_context(int state, int mps)
{
    return {ord_mq_qe_values[state] << 8 | mps, &ord_mq_dec_transitions[2 * state + mps]};
}

class ord_mq_decoder {
public:
    // Binds a segment of `length` bytes at `start`. The two bytes after the
    // segment are saved and overwritten with 0xFF so that every read past the
    // end meets a marker: the buffer must have two writable bytes there.
    void start(std::uint8_t* segment, int length, bool mq);
    // Restores the two bytes that `start` overwrote and unbinds the segment;
    // returns whether the segment is correctly terminated (always true when no
    // check is asked for). Must be called before the next segment of the same
    // buffer is started.
    bool finish(bool check);

    int decode(ord_mq_context& ctx);
    // Two symbols of the uniform context, the first as the high bit.
    int decode_run();
    int raw_decode();

    bool is_mq() const { return mq_; }
    // The first byte past the segment (the first planted 0xFF).
    std::uint8_t* segment_end() const { return segment_start + length_; }

    // The registers. Public because the coding passes keep an inline copy of
    // the decoding arithmetic on local copies of them.
    std::int32_t A = 0;
    std::int32_t C = 0;
    std::int32_t CT = 0;
    std::int32_t T = 0;
    std::uint8_t* segment_start = nullptr;
    std::uint8_t* read_pos = nullptr;
    std::int32_t marker_count = 0;

    // The standard's BYTEIN in this scale. A marker (0xFF followed by 0x90 or
    // more) is never consumed: 1-bits are fed instead.
    void fill_byte()
    {
        if (T == 0xFF) {
            std::int32_t b = *read_pos;
            if (b < 0x90) {
                ++read_pos;
                add_to_c(b << 1);
                CT = 7;
                T = b;
            } else {
                add_to_c(0xFF);
                CT = 8;
                ++marker_count;
            }
        } else {
            T = *read_pos++;
            add_to_c(T);
            CT = 8;
        }
    }

    // Corrupt data can drive C to any 32-bit pattern; the register wraps as
    // the standard's fixed-width register does.
    void add_to_c(std::int32_t v)
    {
        C = static_cast<std::int32_t>(static_cast<std::uint32_t>(C) + static_cast<std::uint32_t>(v));
    }

private:
    void renormalise()
    {
        do {
            if (CT == 0)
                fill_byte();
            A <<= 1;
            C = static_cast<std::int32_t>(static_cast<std::uint32_t>(C) << 1);
            --CT;
        } while (A < 0x800000);
    }

    bool mq_ = false;
    std::int32_t length_ = 0;
    std::uint8_t saved_[2] = {0, 0};
};
