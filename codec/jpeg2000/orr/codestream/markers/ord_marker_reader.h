#pragma once
#include <cstdint>
#include <vector>

class ord_input;
class orr_message;

// Marker codes the code-stream core reads.
constexpr std::uint16_t ORR_SOC = 0xFF4F;
constexpr std::uint16_t ORR_CAP = 0xFF50;
constexpr std::uint16_t ORR_SIZ = 0xFF51;
constexpr std::uint16_t ORR_COD = 0xFF52;
constexpr std::uint16_t ORR_COC = 0xFF53;
constexpr std::uint16_t ORR_TLM = 0xFF55;
constexpr std::uint16_t ORR_PLM = 0xFF57;
constexpr std::uint16_t ORR_PLT = 0xFF58;
constexpr std::uint16_t ORR_QCD = 0xFF5C;
constexpr std::uint16_t ORR_QCC = 0xFF5D;
constexpr std::uint16_t ORR_RGN = 0xFF5E;
constexpr std::uint16_t ORR_POC = 0xFF5F;
constexpr std::uint16_t ORR_PPM = 0xFF60;
constexpr std::uint16_t ORR_PPT = 0xFF61;
constexpr std::uint16_t ORR_CRG = 0xFF63;
constexpr std::uint16_t ORR_COM = 0xFF64;
constexpr std::uint16_t ORR_DFS = 0xFF72;
constexpr std::uint16_t ORR_ADS = 0xFF73;
constexpr std::uint16_t ORR_MCT = 0xFF74;
constexpr std::uint16_t ORR_MCC = 0xFF75;
constexpr std::uint16_t ORR_MCO = 0xFF77;
constexpr std::uint16_t ORR_CBD = 0xFF78;
constexpr std::uint16_t ORR_ATK = 0xFF79;
constexpr std::uint16_t ORR_SOT = 0xFF90;
constexpr std::uint16_t ORR_SOP = 0xFF91;
constexpr std::uint16_t ORR_EPH = 0xFF92;
constexpr std::uint16_t ORR_SOD = 0xFF93;
constexpr std::uint16_t ORR_EOC = 0xFFD9;

// Writes "<NAME>" for the known codes, else "0x" and the code in hex.
void print_marker_code(std::uint16_t code, orr_message& out);

// Finds markers and reads marker segments from an input, applying the
// resilient, strict and default parsing rules.
class ord_marker_reader {
public:
    // `resilient` is the code-stream's mode flag, read at every call.
    ord_marker_reader(ord_input* source, const bool* resilient)
        : source_(source)
        , resilient_(resilient)
    {
    }

    // Finds the next marker and reads its segment, if it has one. On failure
    // the code and length are 0.
    bool read(bool exclude_stuff_bytes = false, bool skip_to_marker = false);
    // A reader that looks at segments ahead of the code-stream's own reading
    // warns of nothing: that reading warns of what it meets.
    void set_quiet() { quiet_ = true; }
    // Passes over, at once, whole segments of known codes that `keep` does
    // not name (bit i for the code 0xFF40 + i) as long as they lie in the
    // input's buffer and each starts within `room` bytes; they are consumed
    // as `read` would consume them. The bytes passed over.
    std::int64_t pass_over(std::uint64_t keep, std::int64_t room);

    std::uint16_t get_code() const { return code_; }
    // Forgets the current marker, so that a passed-over tile-part's SOT is
    // not taken again.
    void clear()
    {
        eoc_before_data_ = false;
        fail();
    }
    int get_length() const { return length_; }
    // True when the last read found the EOC marker that ends the data.
    bool found_final_eoc() const { return final_eoc_; }
    // True when the last read, resilient and not skipping to a marker,
    // stopped at an EOC marker that more bytes follow (left in the input):
    // whether it ends the code-stream is for the caller to say.
    bool found_eoc_before_data() const { return eoc_before_data_; }
    const std::uint8_t* get_bytes() const { return buffer_.data(); }

private:
    bool fail()
    {
        code_ = 0;
        length_ = 0;
        return false;
    }

    ord_input* source_;
    const bool* resilient_;
    std::uint16_t code_ = 0;
    int length_ = 0;
    bool final_eoc_ = false;
    bool eoc_before_data_ = false;
    std::vector<std::uint8_t> buffer_;
    bool warned_reserved_ = false;
    bool quiet_ = false;
};
