/*
 * Recognises marker codes in an input and loads the segment that follows into one reused buffer,
 * with its payload length. A read first tries a known segment that lies whole in the input's
 * buffer, then falls back to a byte-by-byte search that checks SOT, SOP, EOC and reserved codes
 * before accepting them. Bytes that turn out not to form a marker are put back where the caller
 * may want them as data. Passing over segments uses the same test as the quick path but copies no
 * payload.
 */
#include "orr/codestream/markers/ord_marker_reader.h"

#include <cstddef>
#include <cstring>

#include "orr/codestream/markers/ord_input.h"
#include "orr/messaging/orr_warning.h"
#include "orr/orr_message.h"

namespace {

struct ord_marker_name {
    std::uint16_t code;
    const char* name;
};

constexpr ord_marker_name MARKER_NAMES[] = {
    { ORR_SOC, "SOC" },
    { ORR_SIZ, "SIZ" },
    { ORR_COD, "COD" },
    { ORR_COC, "COC" },
    { ORR_TLM, "TLM" },
    { ORR_PLM, "PLM" },
    { ORR_PLT, "PLT" },
    { ORR_QCD, "QCD" },
    { ORR_QCC, "QCC" },
    { ORR_RGN, "RGN" },
    { ORR_POC, "POC" },
    { ORR_PPM, "PPM" },
    { ORR_PPT, "PPT" },
    { ORR_CRG, "CRG" },
    { ORR_COM, "COM" },
    { ORR_DFS, "DFS" },
    { ORR_ADS, "ADS" },
    { ORR_MCT, "MCT" },
    { ORR_MCC, "MCC" },
    { ORR_MCO, "MCO" },
    { ORR_CBD, "CBD" },
    { ORR_ATK, "ATK" },
    { ORR_SOT, "SOT" },
    { ORR_SOP, "SOP" },
    { ORR_EPH, "EPH" },
    { ORR_SOD, "SOD" },
    { ORR_EOC, "EOC" },
};

// Codes whose segments the parameter classes or the code-stream take.
bool is_known_segment(std::uint16_t code)
{
    switch (code) {
    case ORR_CAP:
    case ORR_SIZ:
    case ORR_COD:
    case ORR_COC:
    case ORR_TLM:
    case ORR_PLM:
    case ORR_PLT:
    case ORR_QCD:
    case ORR_QCC:
    case ORR_RGN:
    case ORR_POC:
    case ORR_PPM:
    case ORR_PPT:
    case ORR_CRG:
    case ORR_COM:
    case ORR_DFS:
    case ORR_ADS:
    case ORR_MCT:
    case ORR_MCC:
    case ORR_MCO:
    case ORR_CBD:
    case ORR_ATK:
        return true;
    default:
        return false;
    }
}

} // namespace

void print_marker_code(std::uint16_t code, orr_message& out)
{
    for (const auto& entry : MARKER_NAMES)
        if (entry.code == code) {
            out << "<" << entry.name << ">";
            return;
        }
    // The caller's number format is restored afterwards, so that later numbers in the same message
    // print as before.
    bool hex = out.get_hex_mode();
    out.set_hex_mode(true);
    out << "0x" << code;
    out.set_hex_mode(hex);
}

std::int64_t ord_marker_reader::pass_over(std::uint64_t keep, std::int64_t room)
{
    // The input reports no buffered bytes while it scans for markers, so scanning has to be off
    // before the loop asks.
    source_->disable_marker_scanning();
    std::int64_t passed = 0;
    // Only the start of a segment is held to the room. With 10 bytes of room and segments of 8
    // bytes each, the second starts at 8 and is passed too, and 16 is returned.
    while (room > passed && source_->buffered() >= 4) {
        const std::uint8_t* p = source_->buffered_bytes();
        const std::uint16_t code = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        const int length = p[2] << 8 | p[3];
        if (p[0] != 0xFF || !is_known_segment(code) || length < 2 || source_->buffered() < 2 + length)
            break;
        // COD, 0xFF52, is bit 18 of the mask. The range test keeps the shift below 64.
        if (code >= 0xFF40 && code < 0xFF80 && ((keep >> (code - 0xFF40)) & 1) != 0)
            break;
        // The code and length describe the last segment passed, but its payload is not copied, so
        // get_bytes does not belong to them.
        code_ = code;
        length_ = length - 2;
        source_->skip_buffered(2 + length);
        passed += 2 + length;
    }
    return passed;
}

bool ord_marker_reader::read(bool exclude_stuff_bytes, bool skip_to_marker)
{
    source_->disable_marker_scanning();
    final_eoc_ = false;
    eoc_before_data_ = false;
    // A segment of a known code that lies whole in the input's buffer is
    // taken at once, as the steps below would take it: headers of millions
    // of segments pass through here.
    if (!exclude_stuff_bytes && source_->buffered() >= 4) {
        const std::uint8_t* p = source_->buffered_bytes();
        const std::uint16_t code = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        const int length = p[2] << 8 | p[3];
        if (p[0] == 0xFF && is_known_segment(code) && length >= 2 && source_->buffered() >= 2 + length) {
            code_ = code;
            length_ = length - 2;
            // Growing to twice the need keeps reallocations rare when segments slowly get longer;
            // the buffer is not shrunk.
            if (static_cast<std::size_t>(length_) > buffer_.size())
                buffer_.resize(2 * static_cast<std::size_t>(length_));
            if (length_ > 0)
                std::memcpy(buffer_.data(), p + 4, static_cast<std::size_t>(length_));
            source_->skip_buffered(2 + length);
            return true;
        }
    }
    std::uint8_t b = 0;
    for (;;) {
        if (b != 0xFF && !source_->get(b))
            return fail();
        if (skip_to_marker) {
            while (b != 0xFF)
                if (!source_->get(b))
                    return fail();
        } else if (b != 0xFF) {
            // Without skipping, the first byte has to be 0xFF. Any other byte goes back, and the
            // input stands where it did before the call.
            source_->putback_byte(b);
            return fail();
        }
        std::uint8_t c;
        if (!source_->get(c))
            return fail();
        code_ = static_cast<std::uint16_t>(0xFF00 | c);
        // Packet data is bit-stuffed, so there a 0xFF is followed by a byte of at most 0x8F; only
        // higher values can be markers.
        bool accept = !exclude_stuff_bytes || c > 0x8F;
        bool forced = false;
        if (code_ == ORR_SOT || code_ == ORR_SOP) {
            std::uint8_t l[2];
            if (source_->read(l, 2) < 2)
                return fail();
            length_ = (l[0] << 8) | l[1];
            if (length_ != (code_ == ORR_SOP ? 4 : 10)) {
                // The two bytes may be data, or hold the start of a real marker, so they are put
                // back to be searched in their turn.
                source_->putback(static_cast<std::uint16_t>(length_));
                if (!quiet_) {
                    orr_warning w("Orrery Core Warning:\n");
                    w << (code_ == ORR_SOP ? "Skipping over corrupt SOP marker code!"
                                           : "Skipping over corrupt SOT marker code!");
                }
                accept = false;
            }
        } else if (code_ == ORR_EOC) {
            // A final EOC ends the stream silently.
            std::uint8_t extra;
            // One byte is read ahead to tell an EOC at the end of the data from one with more
            // bytes behind it.
            if (!source_->get(extra)) {
                final_eoc_ = true;
                return fail();
            }
            source_->putback_byte(extra);
            if (!*resilient_) {
                // Outside resilient mode the first EOC ends the code-stream whatever follows it,
                // so later reads get nothing.
                source_->set_exhausted();
                return fail();
            }
            if (skip_to_marker) {
                if (!quiet_) {
                    orr_warning w("Orrery Core Warning:\n");
                    w << "Disregarding non-terminal EOC marker.";
                }
            } else {
                eoc_before_data_ = true;
            }
            accept = false;
        } else if (accept && c >= 0x30 && c <= 0x3F) {
            accept = false;
            // Set so that the search goes on past a reserved code even when the caller did not ask
            // to skip to a marker.
            forced = true;
            if (!warned_reserved_ && !quiet_) {
                warned_reserved_ = true;
                orr_warning w("Orrery Core Warning:\n");
                w << "Encountered one or more marker codes in the range 0xFF30 to 0xFF3F.  These "
                     "are to be ignored.";
            }
        }
        // A rejected code is looked at again as ordinary data, except that a
        // reserved code is passed over as a whole.
        b = forced ? 0 : c;
        if (accept)
            break;
        if (!skip_to_marker && !forced) {
            // A rejected code is returned to the input whole, after any length bytes put back
            // above, so the caller can read it as data.
            source_->putback(code_);
            return fail();
        }
    }
    // These codes stand alone: no length field follows, so reading one would eat the bytes after
    // the marker.
    if (code_ == ORR_SOC || code_ == ORR_EPH || code_ == ORR_SOD || code_ == ORR_EOC) {
        length_ = 0;
        return true;
    }
    if (code_ != ORR_SOT && code_ != ORR_SOP) {
        if (!is_known_segment(code_) && !quiet_) {
            orr_warning w("Orrery Core Warning:\n");
            w << "Unrecognized/unimplemented marker code, ";
            print_marker_code(code_, w);
            w << ", found in code-stream.";
        }
        // Byte by byte: headers of millions of segments pass through here.
        std::uint8_t hi, lo;
        if (!source_->get(hi) || !source_->get(lo))
            return fail();
        length_ = (hi << 8) | lo;
    }
    // The field counts its own two bytes, so 12 means a payload of 10, and a value below 2 is
    // malformed.
    length_ -= 2;
    if (length_ < 0)
        return fail();
    if (static_cast<std::size_t>(length_) > buffer_.size())
        buffer_.resize(2 * static_cast<std::size_t>(length_));
    // A segment cut off by the end of the data fails as a whole; the bytes already read stay
    // consumed.
    if (source_->read(buffer_.data(), length_) < length_)
        return fail();
    return true;
}
