#pragma once
// The MQ arithmetic encoder of the block coder, with its raw ("bypass") bit
// writer, segment termination and the search for the shortest prefix of a
// segment that still decodes a given number of coding passes.
//
// Registers are those of the standard's encoder: A in the 16-bit scale, C the
// code register with bit 27 the carry into the pending byte T. T is written at
// the write position by the next byte out; an MQ segment's first byte out
// lands on the byte before the segment, which is saved at `start` and written
// back by `terminate`.

#include <cstddef>
#include <cstdint>

struct ord_mq_enc_transition;

struct ord_mq_enc_context {
    // Qe(state) | MPS << 31.
    std::uint32_t word;
    // Entry 2*state + MPS of `ord_mq_enc_transitions`.
    const ord_mq_enc_transition* transition;
};

struct ord_mq_enc_transition {
    ord_mq_enc_context mps; // after an MPS renormalisation
    ord_mq_enc_context lps; // after an LPS
};

// Indexed by 2*state + MPS.
extern ord_mq_enc_transition ord_mq_enc_transitions[94];

void ord_init_mq_encoder_states();

ord_mq_enc_context ord_mq_make_enc_context(int state, int mps);

class ord_mq_encoder {
public:
    // Starts a segment at `segment` (MQ or raw).
    void start(std::uint8_t* segment, bool mq);
    void encode(int symbol, ord_mq_enc_context& ctx);
    // Two symbols of the uniform context, the high bit of `run` (0 to 3) first.
    void encode_run(int run);
    void raw_encode(int bit);
    // Ends the segment. A predictable termination (the ERTERM switch) leaves
    // bytes that pass the decoder's termination check; otherwise the segment
    // is cut to its shortest usable length.
    void terminate(bool predictable);
    // For a segment whose following bytes are all written, the first `limit`
    // of which decode every symbol coded so far: the shortest length from the
    // segment start at which a decoder, reading 1-bits past the end, decodes
    // them too. Marks the length final.
    int find_truncation(int limit);

    // Moves the pointers after the buffer has moved by `delta` bytes.
    void rebase(std::ptrdiff_t delta)
    {
        segment_ += delta;
        pos_ += delta;
    }

    bool is_mq() const { return mq_; }
    bool is_final() const { return final_; }
    // The segment's length once final.
    int length() const { return length_; }
    std::uint8_t* segment() const { return segment_; }
    // Bytes out so far (an estimate of the length while coding goes on).
    int bytes_so_far() const { return static_cast<int>(pos_ - segment_) + 1; }

    std::uint32_t A = 0;
    std::uint32_t C = 0;
    std::int32_t CT = 0;
    std::uint32_t T = 0;

private:
    void byte_out();
    void renormalise()
    {
        do {
            A <<= 1;
            C <<= 1;
            if (--CT == 0)
                byte_out();
        } while (A < 0x8000);
    }

    std::uint8_t* segment_ = nullptr;
    std::uint8_t* pos_ = nullptr;
    std::uint8_t saved_ = 0;
    bool mq_ = true;
    bool final_ = false;
    int length_ = 0;
};
