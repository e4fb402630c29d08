/*
 * Codes bit planes with the MQ arithmetic coder known from JPEG 2000 and sets up its decoder.
 * Symbols and their context labels run through MQEncoder, which narrows an interval kept in A and
 * C, adapts the context's state and emits bytes as C fills. Contexts belong to the caller and
 * carry their adaptation from one call to the next, while the coder itself starts afresh in each.
 * qv3EncodeBitplaneStandardFlush keeps the full ending; qv3EncodeBitplane cuts off tail bytes that
 * the decoder supplies by itself.
 */
#include "pyrion/coding/QV3ArithmeticCoder.h"

#include <bit>
#include <new>

#include "foundation/NVUtilException.h"

namespace Norvane {

// State 46 leads back to itself on either symbol and never switches the MPS, so a context put
// there keeps its estimate for good.
const QV3MQState qv3MQStates[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 6, 2, 0},   {0x1801, 9, 3, 0},   {0x0AC1, 12, 4, 0},  {0x0521, 29, 5, 0},
    {0x0221, 33, 38, 0}, {0x5601, 6, 7, 1},   {0x5401, 14, 8, 0},  {0x4801, 14, 9, 0},  {0x3801, 14, 10, 0},
    {0x3001, 17, 11, 0}, {0x2401, 18, 12, 0}, {0x1C01, 20, 13, 0}, {0x1601, 21, 29, 0}, {0x5601, 14, 15, 1},
    {0x5401, 14, 16, 0}, {0x5101, 15, 17, 0}, {0x4801, 16, 18, 0}, {0x3801, 17, 19, 0}, {0x3401, 18, 20, 0},
    {0x3001, 19, 21, 0}, {0x2801, 19, 22, 0}, {0x2401, 20, 23, 0}, {0x2201, 21, 24, 0}, {0x1C01, 22, 25, 0},
    {0x1801, 23, 26, 0}, {0x1601, 24, 27, 0}, {0x1401, 25, 28, 0}, {0x1201, 26, 29, 0}, {0x1101, 27, 30, 0},
    {0x0AC1, 28, 31, 0}, {0x09C1, 29, 32, 0}, {0x08A1, 30, 33, 0}, {0x0521, 31, 34, 0}, {0x0441, 32, 35, 0},
    {0x02A1, 33, 36, 0}, {0x0221, 34, 37, 0}, {0x0141, 35, 38, 0}, {0x0111, 36, 39, 0}, {0x0085, 37, 40, 0},
    {0x0049, 38, 41, 0}, {0x0025, 39, 42, 0}, {0x0015, 40, 43, 0}, {0x0009, 41, 44, 0}, {0x0005, 42, 45, 0},
    {0x0001, 43, 45, 0}, {0x5601, 46, 46, 0},
};

void QV3ContextSet::init()
{
    for (int i = 0; i < kCount; ++i) {
        state[i] = 0;
        mps[i] = 0;
    }
    state[0] = 4;
    state[17] = 3;
    state[18] = 46;
    // qe is a copy of the table value for the current state. Whoever changes state must change qe
    // with it, as the coder reads only the copy.
    for (int i = 0; i < kCount; ++i) {
        qe[i] = qv3MQStates[state[i]].qe;
    }
}

namespace {

// The standard encoder. Its output is a byte vector; the byte before the
// codeword that the standard reserves is not part of it.
class MQEncoder {
public:
    explicit MQEncoder(std::vector<std::uint8_t>& out) : m_out(out) {}

    // The likely symbol normally takes the upper part of the interval and the other one the lower
    // part of size qe. When a - qe falls below qe the two are exchanged, so that the likely symbol
    // keeps the larger part. From a = 0x8000 with qe = 0x5601, a becomes 0x29FF: the likely symbol
    // then takes 0x5601 and leaves C alone, the other takes 0x29FF and adds qe to C.
    void encode(int symbol, QV3ContextSet& contexts, int label)
    {
        const std::uint32_t qe = contexts.qe[label];
        const std::uint8_t state = contexts.state[label];
        if (symbol == contexts.mps[label]) {
            m_a -= qe;
            if ((m_a & 0x8000) == 0) {
                if (m_a < qe) {
                    m_a = qe;
                } else {
                    m_c += qe;
                }
                setState(contexts, label, qv3MQStates[state].nmps);
                renormalize();
            } else {
                m_c += qe;
            }
        } else {
            m_a -= qe;
            if (m_a < qe) {
                m_c += qe;
            } else {
                m_a = qe;
            }
            if (qv3MQStates[state].switchMps != 0) {
                contexts.mps[label] = static_cast<std::uint8_t>(1 - contexts.mps[label]);
            }
            setState(contexts, label, qv3MQStates[state].nlps);
            renormalize();
        }
    }

    // encode() over a whole bit plane, with the registers in locals: the
    // context tables are bytes, which the compiler must otherwise assume
    // to alias the coder's own state after every update.
    void encodeAll(const std::uint8_t* symbols, const std::uint8_t* labels, std::uint32_t count,
                   QV3ContextSet& contexts)
    {
        std::uint32_t a = m_a;
        std::uint32_t c = m_c;
        std::uint32_t ct = m_ct;
        std::uint16_t* const qeOf = contexts.qe;
        std::uint8_t* const stateOf = contexts.state;
        std::uint8_t* const mpsOf = contexts.mps;
        for (std::uint32_t i = 0; i < count; ++i) {
            const int label = labels[i];
            const std::uint32_t qe = qeOf[label];
            a -= qe;
            if (symbols[i] == mpsOf[label]) {
                if ((a & 0x8000) != 0) {
                    c += qe;
                    // A is still at least 0x8000, so neither the state nor the registers need an
                    // update beyond C.
                    continue;
                }
                if (a < qe) {
                    a = qe;
                } else {
                    c += qe;
                }
                const std::uint8_t next = qv3MQStates[stateOf[label]].nmps;
                stateOf[label] = next;
                qeOf[label] = qv3MQStates[next].qe;
            } else {
                if (a < qe) {
                    c += qe;
                } else {
                    a = qe;
                }
                const QV3MQState& entry = qv3MQStates[stateOf[label]];
                if (entry.switchMps != 0) {
                    mpsOf[label] = static_cast<std::uint8_t>(1 - mpsOf[label]);
                }
                stateOf[label] = entry.nlps;
                qeOf[label] = qv3MQStates[entry.nlps].qe;
            }
            // A is below 0x8000 here; the 16 leading zeros above its range don't count. A = 0x29FF
            // has 18, so it shifts by 2 to 0xA7FC.
            std::uint32_t shift = static_cast<std::uint32_t>(std::countl_zero(a)) - 16;
            while (shift != 0) {
                const std::uint32_t step = shift < ct ? shift : ct;
                a <<= step;
                c <<= step;
                ct -= step;
                shift -= step;
                if (ct == 0) {
                    // byteOut() works on the members, so C goes back before the call, and C and
                    // the new count are fetched after it. A is not touched by it.
                    m_c = c;
                    byteOut();
                    c = m_c;
                    ct = m_ct;
                }
            }
        }
        // flush() continues from the members.
        m_a = a;
        m_c = c;
        m_ct = ct;
    }

    void flush()
    {
        setBits();
        // Shifting by the remaining count lines up the next byte; the second shift uses the count
        // that byteOut() has just set.
        m_c <<= m_ct;
        byteOut();
        m_c <<= m_ct;
        byteOut();
        // A final 0xFF is dropped, not written.
        if (m_b != 0xFF) {
            emitPending();
        }
    }

    std::uint32_t a() const { return m_a; }
    std::uint32_t c() const { return m_c; }
    std::uint32_t ct() const { return m_ct; }
    std::uint8_t b() const { return m_b; }

private:
    static void setState(QV3ContextSet& contexts, int label, std::uint8_t state)
    {
        contexts.state[label] = state;
        contexts.qe[label] = qv3MQStates[state].qe;
    }

    // Doubles A and C until A reaches 0x8000, a byte out whenever the
    // count runs out; the shifts up to the next byte go in one step.
    void renormalize()
    {
        std::uint32_t shift = static_cast<std::uint32_t>(std::countl_zero(m_a)) - 16;
        while (shift != 0) {
            const std::uint32_t s = shift < m_ct ? shift : m_ct;
            m_a <<= s;
            m_c <<= s;
            m_ct -= s;
            shift -= s;
            if (m_ct == 0) {
                byteOut();
            }
        }
    }

    void setBits()
    {
        // Fills the low bits of C with ones while staying below C + A, so the result still lies in
        // the interval. C = 0 with A = 0x8000 gives 0xFFFF, which is too large, and then 0x7FFF.
        const std::uint32_t temp = m_c + m_a;
        m_c |= 0xFFFF;
        if (m_c >= temp) {
            m_c -= 0x8000;
        }
    }

    // The pending byte B is written when the next one starts.
    void emitPending()
    {
        // The first pending byte is the reserved one before the codeword, so the first call writes
        // nothing.
        if (m_started) {
            m_out.push_back(m_b);
        }
        m_started = true;
    }

    void byteOut()
    {
        // After 0xFF only 7 new bits follow. The byte is taken one bit higher, which leaves its
        // top bit to catch a carry, so a 0xFF is never incremented.
        if (m_b == 0xFF) {
            emitPending();
            m_b = static_cast<std::uint8_t>(m_c >> 20);
            m_c &= 0xFFFFF;
            m_ct = 7;
            return;
        }
        if (m_c < 0x8000000) {
            emitPending();
            m_b = static_cast<std::uint8_t>(m_c >> 19);
            m_c &= 0x7FFFF;
            m_ct = 8;
            return;
        }
        // C has reached bit 27, a carry into the pending byte. This is why a byte is held back
        // until the next one starts.
        ++m_b;
        if (m_b == 0xFF) {
            // The carry is already in B and must be cleared, since the shift by 20 would bring it
            // into the new byte.
            m_c &= 0x7FFFFFF;
            emitPending();
            m_b = static_cast<std::uint8_t>(m_c >> 20);
            m_c &= 0xFFFFF;
            m_ct = 7;
        } else {
            emitPending();
            // Here the carry lands in bit 8 after the shift, and the cast to a byte drops it.
            m_b = static_cast<std::uint8_t>(m_c >> 19);
            m_c &= 0x7FFFF;
            m_ct = 8;
        }
    }

    std::vector<std::uint8_t>& m_out;
    std::uint32_t m_a = 0x8000;
    std::uint32_t m_c = 0;
    // Twelve shifts bring bit 15, the top of A, to bit 27, just above the byte that byteOut()
    // takes.
    std::uint32_t m_ct = 12;
    std::uint8_t m_b = 0;
    bool m_started = false;
};

} // namespace

void qv3EncodeBitplaneStandardFlush(const std::uint8_t* symbols, const std::uint8_t* labels, std::uint32_t count,
                                    QV3ContextSet& contexts, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    MQEncoder encoder(bytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        encoder.encode(symbols[i], contexts, labels[i]);
    }
    encoder.flush();
}

void qv3EncodeBitplane(const std::uint8_t* symbols, const std::uint8_t* labels, std::uint32_t count,
                       QV3ContextSet& contexts, NVBacData& result)
{
    try {
        std::vector<std::uint8_t>& out = result.bytes;
        out.clear();
        // The coder writes through a working buffer of count + 4 bytes (at
        // least 14) that is moved to the result whenever it fills; trimming
        // only reaches the bytes still in it.
        const std::size_t window = count < 10 ? 14 : static_cast<std::size_t>(count) + 4;
        out.reserve(window);
        MQEncoder encoder(out);
        encoder.encodeAll(symbols, labels, count, contexts);
        // Read before flush(), which changes the registers; they are needed if trimming leaves
        // nothing.
        const std::uint32_t c = encoder.c();
        const std::uint32_t ct = encoder.ct();
        const bool pendingNonZero = encoder.b() != 0;
        encoder.flush();

        // Only bytes past the last full window may be trimmed: with a window of 14 and 30 bytes,
        // moved is 28 and two bytes are open to it. A 0x7F goes only if the 0xFF before it is
        // among them.
        const std::size_t moved = (out.size() / window) * window;
        while (out.size() > moved &&
               (out.back() == 0xFF || (out.back() == 0x7F && out.size() >= moved + 2 && out[out.size() - 2] == 0xFF))) {
            out.pop_back();
        }
        // The result has at least one byte. With no symbols at all the flush gives 0xFF 0x7F, both
        // are trimmed, and C = 0 leads to a single 0x00.
        if (out.empty()) {
            const std::uint8_t byte =
                pendingNonZero ? 0xFF : static_cast<std::uint8_t>((static_cast<std::uint64_t>(c) << ct) >> 19);
            out.push_back(byte);
            if (byte == 0xFF) {
                out.push_back(0x7F);
            }
        }
    } catch (const std::bad_alloc&) {
        throw NVUtilException(8);
    }
}

} // namespace Norvane

namespace Norvane {

void QV3MQDecoder::start(const std::uint8_t* bytes, std::uint32_t length)
{
    // The bytes are not copied and must stay valid while decoding goes on. A null pointer counts
    // as empty input.
    m_bytes = bytes;
    m_length = bytes != nullptr ? length : 0;
    m_position = 0;
    // The virtual run continues the trimmed tail: 0x7F first after a real
    // 0xFF, else 0xFF.
    m_virtualFF = m_length != 0 && m_bytes[m_length - 1] == 0xFF;
    // Comes after the virtual run is set up, because empty input draws even its first byte from
    // there.
    m_current = nextByte();
    m_c = m_current << 16;
    byteIn();
    m_c <<= 7;
    m_ct -= 7;
    m_a = 0x8000;
}

} // namespace Norvane
