#pragma once
// The context-adaptive binary arithmetic coder of the subblock coder: the MQ
// coder of JPEG 2000 Part 1 with this format's initial context states,
// termination, trimming and reading past the end of a codeword.
#include <cstdint>
#include <vector>

namespace Norvane {

// One row of the probability state table.
struct QV3MQState {
    std::uint16_t qe;
    std::uint8_t nlps;
    std::uint8_t nmps;
    std::uint8_t switchMps;
};

extern const QV3MQState qv3MQStates[47];

// The 19 contexts: 0 to 8 significance, 9 to 13 sign, 14 to 16 refinement,
// 17 run-length and 18 uniform (the last two are never used here).
struct QV3ContextSet {
    static constexpr int kCount = 19;
    std::uint16_t qe[kCount];
    std::uint8_t state[kCount];
    std::uint8_t mps[kCount];

    // Context 0 at state 4, 17 at state 3, 18 at state 46, the rest at 0;
    // every more probable symbol 0.
    void init();
};

// The finished codeword of one bit plane.
class NVBacData {
public:
    virtual ~NVBacData() = default;
    std::uint32_t length() const { return static_cast<std::uint32_t>(bytes.size()); }
    std::vector<std::uint8_t> bytes;
};

// Codes count symbols (0 or 1), symbol i in context labels[i], and
// terminates the codeword. Throws NVUtilException(8) when out of memory.
void qv3EncodeBitplane(const std::uint8_t* symbols, const std::uint8_t* labels, std::uint32_t count,
                       QV3ContextSet& contexts, NVBacData& result);

// The same symbols before termination and trimming: the bytes the standard
// coder has emitted, followed by the standard flush. Exposed for testing
// against other implementations of the standard coder.
void qv3EncodeBitplaneStandardFlush(const std::uint8_t* symbols, const std::uint8_t* labels, std::uint32_t count,
                                    QV3ContextSet& contexts, std::vector<std::uint8_t>& bytes);

// Decodes one codeword symbol by symbol. Past the codeword's end it reads
// the alternating 0xFF 0x7F run that trimming removed, so it never reads
// outside the bytes given and never fails.
class QV3MQDecoder {
public:
    QV3MQDecoder(const std::uint8_t* bytes, std::uint32_t length) { start(bytes, length); }
    void start(const std::uint8_t* bytes, std::uint32_t length);

    inline int decode(QV3ContextSet& contexts, int label)
    {
        std::uint32_t qe = contexts.qe[label];
        m_a -= qe;
        int d;
        if ((m_c >> 16) < qe) {
            // The lower sub-interval, the LPS unless the intervals exchanged.
            if (m_a < qe) {
                d = contexts.mps[label];
                next(contexts, label, qv3MQStates[contexts.state[label]].nmps);
            } else {
                d = 1 - contexts.mps[label];
                switchOnLps(contexts, label);
            }
            m_a = qe;
            renormalize();
        } else {
            m_c -= qe << 16;
            if ((m_a & 0x8000) == 0) {
                if (m_a < qe) {
                    d = 1 - contexts.mps[label];
                    switchOnLps(contexts, label);
                } else {
                    d = contexts.mps[label];
                    next(contexts, label, qv3MQStates[contexts.state[label]].nmps);
                }
                renormalize();
            } else {
                d = contexts.mps[label];
            }
        }
        return d;
    }

private:
    static inline void next(QV3ContextSet& contexts, int label, std::uint8_t state)
    {
        contexts.state[label] = state;
        contexts.qe[label] = qv3MQStates[state].qe;
    }
    static inline void switchOnLps(QV3ContextSet& contexts, int label)
    {
        const QV3MQState& row = qv3MQStates[contexts.state[label]];
        if (row.switchMps != 0) {
            contexts.mps[label] = static_cast<std::uint8_t>(1 - contexts.mps[label]);
        }
        next(contexts, label, row.nlps);
    }
    inline void renormalize()
    {
        do {
            if (m_ct == 0) {
                byteIn();
            }
            m_a <<= 1;
            m_c <<= 1;
            --m_ct;
        } while ((m_a & 0x8000) == 0);
    }
    // The byte after the current one, real or virtual.
    inline std::uint32_t nextByte()
    {
        if (m_position < m_length) {
            return m_bytes[m_position++];
        }
        m_virtualFF = !m_virtualFF;
        return m_virtualFF ? 0xFFu : 0x7Fu;
    }
    inline void byteIn()
    {
        const bool afterFF = m_current == 0xFF;
        m_current = nextByte();
        if (afterFF) {
            m_c += m_current << 9;
            m_ct = 7;
        } else {
            m_c += m_current << 8;
            m_ct = 8;
        }
    }

    const std::uint8_t* m_bytes = nullptr;
    std::uint32_t m_length = 0;
    std::uint32_t m_position = 0;
    std::uint32_t m_current = 0;
    std::uint32_t m_a = 0;
    std::uint32_t m_c = 0;
    std::uint32_t m_ct = 0;
    // The virtual run alternates; this holds whether the last one was 0xFF.
    bool m_virtualFF = false;
};

} // namespace Norvane
