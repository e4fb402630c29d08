#include "jpeg2000/J2KMainHeaderCheck.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "orr/messaging/orr_error.h"
#include "orr/orr_compressed_source.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"
#include "orr/params/orr_tile_param_faults.h"
#include "pipeline/RequestInterruptScope.h"

namespace Norvane {

namespace {

// The largest region-of-interest up-shift the decoder represents.
constexpr int kMaxRoiShift = 37;
// The most quality layers a code-stream may have.
constexpr int kMaxLayers = 16384;

// Marker segments of a tile-part header that replace main-header values.
enum Segment : unsigned {
    kCod = 1,
    kCoc = 2,
    kQcd = 4,
    kQcc = 8,
    kRgn = 16,
};

// One reason every tile using the main header's value would refuse, for
// the components whose value fails and that no tile has replaced yet.
struct Fault {
    std::string text;
    // The segments that replace the value: the tile-wide ones for every
    // component, the component ones for theirs.
    unsigned replacedBy = 0;
    std::vector<bool> components;
    int outstanding = 0;
};

class Faults {
public:
    explicit Faults(int components) : components_(components) {}

    void add(int component, unsigned replacedBy, const std::string& text)
    {
        for (Fault& f : faults_)
            if (f.text == text && f.replacedBy == replacedBy) {
                mark(f, component);
                return;
            }
        faults_.push_back(Fault{text, replacedBy, std::vector<bool>(std::size_t(components_), false), 0});
        mark(faults_.back(), component);
    }
    bool empty() const { return outstanding() == 0; }
    int outstanding() const
    {
        int n = 0;
        for (const Fault& f : faults_)
            n += f.outstanding;
        return n;
    }
    // A tile's own segment of kind `segment` (for `component`, or every
    // component for COD and QCD).
    void replace(Segment segment, int component)
    {
        for (Fault& f : faults_) {
            if ((f.replacedBy & segment) == 0 || f.outstanding == 0)
                continue;
            if (segment == kCod || segment == kQcd) {
                f.components.assign(f.components.size(), false);
                f.outstanding = 0;
            } else if (component >= 0 && component < components_ && f.components[std::size_t(component)]) {
                f.components[std::size_t(component)] = false;
                f.outstanding--;
            }
        }
    }
    // The first reason no tile replaced, or null.
    const std::string* unreplaced() const
    {
        for (const Fault& f : faults_)
            if (f.outstanding > 0)
                return &f.text;
        return nullptr;
    }

private:
    void mark(Fault& f, int component)
    {
        if (!f.components[std::size_t(component)]) {
            f.components[std::size_t(component)] = true;
            f.outstanding++;
        }
    }

    int components_;
    std::vector<Fault> faults_;
};

// The main header's values, component by component, that a tile refuses
// when it is decoded with them (the reasons are the decoder's own texts).
void findFaults(orr_params* siz, int components, Faults& faults)
{
    orr_params* cods = siz != nullptr ? siz->access_cluster("COD") : nullptr;
    orr_params* qcds = siz != nullptr ? siz->access_cluster("QCD") : nullptr;
    orr_params* rgns = siz != nullptr ? siz->access_cluster("RGN") : nullptr;
    int layers = 0;
    if (cods != nullptr && cods->get_int(Clayers, 0, 0, layers) && layers > kMaxLayers)
        for (int c = 0; c < components; c++)
            faults.add(c, kCod,
                       "Illegal number of quality layers, " + std::to_string(layers) +
                           "; legal code-streams may have no more than 16384 quality layers.  Code-stream is likely "
                           "corrupt.");
    for (int c = 0; c < components; c++) {
        orr_params* cod = cods != nullptr ? cods->access_instance(-1, c, 0, true) : nullptr;
        int levels = 0, kernels = 0, atk = 0, blkY = 0, blkX = 0, modes = 0;
        bool reversible = false, usePrecincts = false;
        if (cod == nullptr || !cod->get_int(Clevels, 0, 0, levels) || !cod->get_bool(Creversible, 0, 0, reversible) ||
            !cod->get_int(Ckernels, 0, 0, kernels) || !cod->get_bool(Cuse_precincts, 0, 0, usePrecincts) ||
            !cod->get_int(Cblk, 0, 0, blkY) || !cod->get_int(Cblk, 0, 1, blkX) ||
            !cod->get_int(Cmodes, 0, 0, modes) || !cod->get_int(Catk, 0, 0, atk)) {
            faults.add(c, kCod | kCoc,
                       ORR_FAULT_NO_CODING_ATTRIBUTES);
            continue;
        }
        // Above resolution 0 each subband of the standard's decomposition
        // halves its resolution's precinct both ways, so a precinct of one
        // sample there leaves no code-block. Other decomposition structures
        // (which split a level one way only) are left to the decoder.
        bool dyadic = true;
        for (int d = 0; d < levels && dyadic; d++) {
            int word = 3;
            dyadic = !cod->get_int(Cdecomp, d, 0, word) || word == 3;
        }
        for (int r = 1; usePrecincts && dyadic && r <= levels; r++) {
            int py = 0, px = 0;
            if (cod->get_int(Cprecincts, levels - r, 0, py) && cod->get_int(Cprecincts, levels - r, 1, px) &&
                (py == 1 || px == 1)) {
                faults.add(c, kCod | kCoc,
                           ORR_FAULT_PRECINCTS_TOO_SMALL);
                break;
            }
        }
        orr_params* qcd = qcds != nullptr ? qcds->access_instance(-1, c, 0, true) : nullptr;
        int range = 0;
        bool derived = false;
        float step = 0.0f;
        // One value per subband (three per level and the lowest band) of
        // the standard's decomposition, or the first alone when derived;
        // other structures have other counts, left to the decoder.
        const int last = dyadic && levels >= 0 ? 3 * levels : 0;
        // Quantisation is judged with the coding values it goes with: a tile
        // that changes either is judged when it is decoded.
        const char* quantisation = nullptr;
        if (reversible) {
            if (qcd == nullptr || !qcd->get_int(Qabs_ranges, last, 0, range, true, false))
                quantisation = ORR_FAULT_FEW_RANGING_EXPONENTS;
        } else if (qcd == nullptr || !qcd->get_bool(Qderived, 0, 0, derived) ||
                   (derived && !qcd->get_float(Qabs_steps, 0, 0, step))) {
            quantisation = ORR_FAULT_NO_IRREVERSIBLE_QUANTISATION;
        } else if (!derived && !qcd->get_float(Qabs_steps, last, 0, step, true, false)) {
            quantisation = ORR_FAULT_FEW_STEP_SIZES;
        }
        if (quantisation != nullptr)
            faults.add(c, kCod | kCoc | kQcd | kQcc, quantisation);
        orr_params* rgn = rgns != nullptr ? rgns->access_instance(-1, c, 0, true) : nullptr;
        int shift = 0;
        if (rgn != nullptr && rgn->get_int(Rshift, 0, 0, shift) && (shift < 0 || shift > kMaxRoiShift))
            faults.add(c, kRgn,
                       ORR_FAULT_ROI_SHIFT_LEAD + std::to_string(shift) + ORR_FAULT_ROI_SHIFT_TAIL);
    }
}

// Reads `n` bytes at `pos` of the code-stream; false when they are not all
// there.
bool readAt(orr_compressed_source& src, std::int64_t pos, std::uint8_t* buf, int n)
{
    if (!src.seek(pos))
        return false;
    for (int got = 0; got < n;) {
        const int r = src.read(buf + got, n - got);
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

unsigned be(const std::uint8_t* b, int bytes)
{
    unsigned v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | b[i];
    return v;
}

// Walks the first tile-part header of every tile (a tile's later tile-parts
// cannot change its coding values) and takes off `faults` what they replace,
// until none is left, the tile-parts end or cannot be followed (a damaged
// stream is told by its decode). The request's status when it stopped.
NVStatus walkTileParts(orr_compressed_source& src, int components, Faults& faults)
{
    std::uint8_t b[12];
    if (!readAt(src, 0, b, 2) || be(b, 2) != 0xFF4F)
        return NV_SUCCESS;
    const int componentBytes = components < 257 ? 1 : 2;
    std::int64_t pos = 2;
    std::uint32_t steps = 0;
    // Each step reads a segment header and moves on by at least its 4
    // bytes: the walk is bounded by the code-stream's length.
    const auto stopped = [&steps]() -> NVStatus {
        return (++steps & 255) == 0 ? RequestInterruptScope::check() : NV_SUCCESS;
    };
    for (;;) {
        if (!readAt(src, pos, b, 4) || b[0] != 0xFF)
            return NV_SUCCESS;
        if (be(b, 2) == 0xFF90)
            break;
        const unsigned length = be(b + 2, 2);
        if (length < 2)
            return NV_SUCCESS;
        pos += 2 + length;
        if (const NVStatus status = stopped())
            return status;
    }
    while (!faults.empty()) {
        if (!readAt(src, pos, b, 12) || be(b, 2) != 0xFF90 || be(b + 2, 2) != 10)
            return NV_SUCCESS;
        const std::int64_t partLength = be(b + 6, 4);
        if (partLength != 0 && partLength < 14)
            return NV_SUCCESS;
        if (b[10] == 0) {
            for (std::int64_t at = pos + 12; partLength == 0 || at < pos + partLength;) {
                std::uint8_t s[6];
                if (!readAt(src, at, s, 4) || s[0] != 0xFF)
                    return NV_SUCCESS;
                const unsigned marker = be(s, 2);
                if (marker == 0xFF93)
                    break;
                const unsigned length = be(s + 2, 2);
                if (length < 2)
                    return NV_SUCCESS;
                int component = -1;
                if ((marker == 0xFF53 || marker == 0xFF5D || marker == 0xFF5E) &&
                    length >= unsigned(2 + componentBytes) && readAt(src, at + 4, s + 4, componentBytes))
                    component = int(be(s + 4, componentBytes));
                switch (marker) {
                case 0xFF52: faults.replace(kCod, -1); break;
                case 0xFF53: faults.replace(kCoc, component); break;
                case 0xFF5C: faults.replace(kQcd, -1); break;
                case 0xFF5D: faults.replace(kQcc, component); break;
                case 0xFF5E: faults.replace(kRgn, component); break;
                default: break;
                }
                at += 2 + length;
                if (const NVStatus status = stopped())
                    return status;
            }
        }
        if (partLength == 0)
            return NV_SUCCESS; // the last tile-part runs to the end
        pos += partLength;
        if (const NVStatus status = stopped())
            return status;
    }
    return NV_SUCCESS;
}

[[noreturn]] void refuse(const std::string& text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << text.c_str();
    }
    std::abort(); // the error's end throws; never reached
}

} // namespace

NVStatus checkMainHeader(orr_params* siz, int components, Jpeg2000ReaderSource& source, int index)
{
    if (components < 1)
        return NV_SUCCESS;
    Faults faults(components);
    findFaults(siz, components, faults);
    if (faults.empty())
        return NV_SUCCESS;
    NVStatus stopped = NV_SUCCESS;
    const NVStatus walked = source.walkCodestream(index, [&](orr_compressed_source& src) {
        stopped = walkTileParts(src, components, faults);
        return NV_SUCCESS;
    });
    if (stopped != NV_SUCCESS)
        return stopped;
    // A stream whose tile-parts cannot be looked at is judged tile by tile
    // when it is decoded.
    if (walked != NV_SUCCESS)
        return NV_SUCCESS;
    if (const std::string* text = faults.unreplaced())
        refuse(*text);
    return NV_SUCCESS;
}

} // namespace Norvane
