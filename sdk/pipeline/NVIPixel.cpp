/*
 * Builds, recolours, compares and fills pixels, each an owned array of samples plus a colour space
 * code. Apart from the default one, the constructors end in one of two builders:
 * buildFromSamples() copies samples and then tests the requested code against the colours it
 * found, while buildForColorSpace() makes new samples and colours them from the code. The counting
 * and colour-only methods take alpha to be the last band and stop before it. The check methods
 * return the first mismatch they meet, and setColorSpace() relabels samples without converting
 * their values.
 */
#include "pipeline/NVIPixel.h"

#include <new>

#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

// Covers 0x10000 for alpha and 0x20000 for premultiplied alpha, the two bits setColorSpace()
// tests; masking them off leaves the base colour space.
constexpr NVIColorSpace kAlphaBits = 0x30000;

// A colour of 32 or more has no bit in the set, which avoids an undefined shift; hasColors() then
// reports it as absent.
std::uint32_t colorBit(NVISampleColor color) { return color < 32 ? (1u << color) : 0u; }

bool hasColors(std::uint32_t set, std::initializer_list<NVISampleColor> colors) {
    for (NVISampleColor c : colors)
        if (!(set & colorBit(c)))
            return false;
    return true;
}

bool isAlphaColor(NVISampleColor c) { return c == NVI_COLOR_ALPHA || c == NVI_COLOR_PREMULTIPLIED_ALPHA; }

} // namespace

std::unique_ptr<NVISample[]> NVIPixel::allocateSamples(std::uint32_t count) {
    std::unique_ptr<NVISample[]> samples(new (std::nothrow) NVISample[count]);
    if (!samples)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    return samples;
}

NVIPixel::NVIPixel() : numBands_(0), colorSpace_(NVI_CS_UNKNOWN) {}

NVIPixel::NVIPixel(NVIColorSpace colorSpace, std::uint16_t numBands, NVIDataType dataType, const NVISample* samples)
    : numBands_(0), colorSpace_(colorSpace) {
    // Given samples bring their own data types, so dataType matters only in the other branch.
    if (samples)
        buildFromSamples(samples, numBands, nullptr, numBands);
    else
        buildForColorSpace(dataType, numBands);
}

NVIPixel::NVIPixel(const NVISample* samples, std::uint16_t count, NVIColorSpace colorSpace)
    : numBands_(0), colorSpace_(colorSpace) {
    buildFromSamples(samples, count, nullptr, count);
}

// The copy's code is worked out again from the sample colours rather than simply taken over, as
// for any pixel built from samples.
NVIPixel::NVIPixel(const NVIPixel& other) : numBands_(0), colorSpace_(other.colorSpace_) {
    buildFromSamples(other.samples_.get(), other.numBands_, nullptr, other.numBands_);
}

NVIPixel::NVIPixel(const NVIPixel& source, const std::uint16_t* positions, std::uint16_t count)
    : NVIPixel(source, positions, count, source.colorSpace_) {}

NVIPixel::NVIPixel(const NVIPixel& source, const std::uint16_t* positions, std::uint16_t count,
                   NVIColorSpace colorSpace)
    : numBands_(0), colorSpace_(colorSpace) {
    buildFromSamples(source.samples_.get(), source.numBands_, positions, count);
}

NVIPixel& NVIPixel::operator=(const NVIPixel& other) {
    if (this == &other)
        return *this;
    // Build into a copy first so that a failed allocation leaves this pixel intact.
    NVIPixel copy(other);
    samples_ = std::move(copy.samples_);
    numBands_ = copy.numBands_;
    colorSpace_ = copy.colorSpace_;
    return *this;
}

NVIPixel::~NVIPixel() = default;

bool NVIPixel::operator==(const NVIPixel& other) const {
    if (colorSpace_ != other.colorSpace_ || numBands_ != other.numBands_)
        return false;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (samples_[b] != other.samples_[b])
            return false;
    return true;
}

void NVIPixel::buildFromSamples(const NVISample* source, std::uint32_t sourceCount, const std::uint16_t* positions,
                                std::uint32_t count) {
    samples_.reset();
    numBands_ = 0;
    // An empty pixel keeps the requested code, since there are no colours to test it against.
    if (count == 0 || !source)
        return;
    samples_ = allocateSamples(count);

    const NVIColorSpace requested = colorSpace_;
    const NVIColorSpace base = requested & ~kAlphaBits;
    // Bits 8 to 15 of the code give the number of colour bands; 0xFF is treated as none.
    std::uint32_t n = (base >> 8) & 0xFF;
    if (n == 0xFF)
        n = 0;

    std::uint32_t colors = 0;
    std::uint32_t leadingCopied = 0;
    bool alphaCopied = false;
    std::uint16_t copied = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t from = positions ? positions[i] : i;
        // Skipped positions leave no gap: {0, 7, 2} on a four-band source gives two bands, copied
        // from 0 and 2.
        if (from >= sourceCount)
            continue;
        samples_[copied++] = source[from];
        const NVISampleColor c = source[from].getColor();
        colors |= colorBit(c);
        alphaCopied = alphaCopied || isAlphaColor(c);
        if (from < n)
            ++leadingCopied;
    }
    numBands_ = copied;

    bool fits = false;
    // The named colours may sit at any position. The YIQ spaces have no sample colours of their
    // own, so they are judged by how many of the source's first n bands were copied: with n at 3,
    // positions {0, 1, 5} count two and do not fit.
    switch (base) {
    case NVI_CS_GRAYSCALE: fits = hasColors(colors, {NVI_COLOR_GRAY}); break;
    case NVI_CS_RGB: fits = hasColors(colors, {NVI_COLOR_RED, NVI_COLOR_GREEN, NVI_COLOR_BLUE}); break;
    case NVI_CS_CMY: fits = hasColors(colors, {NVI_COLOR_CYAN, NVI_COLOR_MAGENTA, NVI_COLOR_YELLOW}); break;
    case NVI_CS_RGBK:
        fits = hasColors(colors, {NVI_COLOR_RED, NVI_COLOR_GREEN, NVI_COLOR_BLUE, NVI_COLOR_BLACK});
        break;
    case NVI_CS_CMYK:
        fits = hasColors(colors, {NVI_COLOR_CYAN, NVI_COLOR_MAGENTA, NVI_COLOR_YELLOW, NVI_COLOR_BLACK});
        break;
    case NVI_CS_YIQ:
    case NVI_CS_YIQK: fits = leadingCopied >= n; break;
    case NVI_CS_UNKNOWN: fits = false; break;
    default: fits = true; break;
    }

    NVIColorSpace result = base;
    if (!fits) {
        // The order decides when several sets are present: a gray sample wins over a full red,
        // green and blue set. An RGB request that copied only red and green matches none of them
        // and becomes multispectral.
        if (hasColors(colors, {NVI_COLOR_GRAY}))
            result = NVI_CS_GRAYSCALE;
        else if (hasColors(colors, {NVI_COLOR_RED, NVI_COLOR_GREEN, NVI_COLOR_BLUE}))
            result = NVI_CS_RGB;
        else if (hasColors(colors, {NVI_COLOR_CYAN, NVI_COLOR_MAGENTA, NVI_COLOR_YELLOW}))
            result = NVI_CS_CMY;
        else
            result = NVI_CS_MULTISPECTRAL;
    }
    // Alpha bits survive only if an alpha sample was copied, and an alpha sample does not add bits
    // that were not requested.
    if (alphaCopied)
        result |= requested & kAlphaBits;
    colorSpace_ = result;
}

void NVIPixel::buildForColorSpace(NVIDataType dataType, std::uint16_t numBands) {
    samples_.reset();
    numBands_ = 0;
    if (numBands == 0)
        return;
    samples_ = allocateSamples(numBands);
    const bool alpha = colorSpaceHasAlpha(colorSpace_);
    // Alpha takes the last band: four bands with alpha give colours at 0 to 2 and alpha at 3.
    const std::uint16_t colorPositions = alpha ? numBands - 1 : numBands;
    for (std::uint16_t i = 0; i < colorPositions; ++i)
        samples_[i] = NVISample(i, getDefaultSampleColor(colorSpace_, i), dataType);
    if (alpha) {
        const std::uint16_t last = numBands - 1;
        samples_[last] = NVISample(last, colorSpaceIsPremultiplied(colorSpace_) ? NVI_COLOR_PREMULTIPLIED_ALPHA
                                                                                 : NVI_COLOR_ALPHA,
                                   dataType);
    }
    numBands_ = numBands;
}

std::uint16_t NVIPixel::getNumBandsWithoutAlpha() const {
    // The test for zero bands keeps an empty pixel with an alpha code from wrapping round to
    // 65535.
    return (hasAlpha() && numBands_ > 0) ? numBands_ - 1 : numBands_;
}

NVIDataType NVIPixel::getDataType() const {
    if (numBands_ == 0)
        return NVI_DATATYPE_UNKNOWN;
    const NVIDataType type = samples_[0].getDataType();
    // One differing band, alpha included, makes the pixel's type unknown.
    for (std::uint16_t b = 1; b < numBands_; ++b)
        if (samples_[b].getDataType() != type)
            return NVI_DATATYPE_UNKNOWN;
    return type;
}

bool NVIPixel::isSigned() const { return isSignedDataType(getDataType()); }

std::uint32_t NVIPixel::getMaxBytesPerSample() const {
    std::uint32_t most = 0;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (samples_[b].getNumBytes() > most)
            most = samples_[b].getNumBytes();
    return most;
}

std::uint32_t NVIPixel::getNumBytes() const {
    std::uint32_t sum = 0;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        sum += samples_[b].getNumBytes();
    return sum;
}

std::uint32_t NVIPixel::getNumBytesWithoutAlpha() const {
    std::uint32_t sum = 0;
    for (std::uint16_t b = 0; b < getNumBandsWithoutAlpha(); ++b)
        sum += samples_[b].getNumBytes();
    return sum;
}

NVStatus NVIPixel::getSampleIndices(std::unique_ptr<std::uint16_t[]>& indices) const {
    // A pixel without bands still gets a one-element array, whose value is left unset.
    indices.reset(new (std::nothrow) std::uint16_t[numBands_ ? numBands_ : 1]);
    if (!indices)
        return NV_OUT_OF_MEMORY;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        indices[b] = samples_[b].getIndex();
    return NV_SUCCESS;
}

bool NVIPixel::hasNonColorBands() const {
    if (getColorSpaceWithoutAlpha() == NVI_CS_MULTISPECTRAL)
        return true;
    // Bands beyond the count held in the code carry no colour: five non-alpha bands against a
    // count of 3 give true.
    return getNumBandsWithoutAlpha() > ((colorSpace_ >> 8) & 0xFF);
}

// True for a pixel without bands, as is areSamplesAtTypeMax().
bool NVIPixel::areSamplesAtTypeMin() const {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (!samples_[b].isMinValue())
            return false;
    return true;
}

bool NVIPixel::areSamplesAtTypeMax() const {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (!samples_[b].isMaxValue())
            return false;
    return true;
}

void NVIPixel::setSampleValuesFromDouble(double value) {
    for (std::uint16_t b = 0; b < getNumBandsWithoutAlpha(); ++b)
        samples_[b].setValueFromDouble(value);
}

void NVIPixel::setAllSampleValuesFromDouble(double value) {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        samples_[b].setValueFromDouble(value);
}

void NVIPixel::setSampleValuesToMin() {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        samples_[b].setValueToTypeMin();
}

void NVIPixel::setSampleValuesToMax() {
    for (std::uint16_t b = 0; b < numBands_; ++b)
        samples_[b].setValueToTypeMax();
}

void NVIPixel::copyColorValues(const NVIPixel& other) {
    const std::uint16_t own = getNumBandsWithoutAlpha();
    const std::uint16_t theirs = other.getNumBandsWithoutAlpha();
    if (theirs == 0)
        return;
    // With three own bands and one in the other pixel, all three take its band 0. Own alpha is
    // never written here.
    for (std::uint16_t b = 0; b < own; ++b)
        samples_[b].setValueFromDouble(other.samples_[b < theirs ? b : theirs - 1].getValueAsDouble());
}

void NVIPixel::copyValues(const NVIPixel& other) {
    copyColorValues(other);
    if (hasAlpha() && other.hasAlpha() && numBands_ > 0 && other.numBands_ > 0)
        samples_[numBands_ - 1].setValueFromDouble(other.samples_[other.numBands_ - 1].getValueAsDouble());
}

NVStatus NVIPixel::checkSampleMap(const NVIPixel& target) const {
    for (std::uint16_t b = 0; b < numBands_; ++b) {
        // The sample's index, not its position b, selects the target band, so a pixel with
        // reordered bands is checked against the right ones.
        const std::uint16_t index = samples_[b].getIndex();
        if (index >= target.numBands_)
            return NVI_NUM_BANDS_IMPEDANCE;
        if (target.samples_[index].getDataType() != samples_[b].getDataType())
            return NVI_DATA_TYPE_IMPEDANCE;
    }
    return NV_SUCCESS;
}

namespace {

bool colorSpacesMatch(NVIColorSpace a, NVIColorSpace b) {
    // Two multispectral codes match even if their alpha bits differ; other codes must normally be
    // identical, alpha bits included.
    return a == b || ((a | b) & ~kAlphaBits) == NVI_CS_MULTISPECTRAL;
}

} // namespace

NVStatus NVIPixel::checkCompatible(const NVIPixel& other, bool compareColorSpaces) const {
    if (numBands_ != other.numBands_)
        return NVI_NUM_BANDS_IMPEDANCE;
    // The band counts already agree here, which also lets the loop below index both arrays with b.
    if (compareColorSpaces && !colorSpacesMatch(colorSpace_, other.colorSpace_))
        return NVI_COLOR_SPACE_IMPEDANCE;
    for (std::uint16_t b = 0; b < numBands_; ++b)
        if (samples_[b].getDataType() != other.samples_[b].getDataType())
            return NVI_DATA_TYPE_IMPEDANCE;
    return NV_SUCCESS;
}

NVStatus NVIPixel::checkCompatibleIgnoringAlpha(const NVIPixel& other) const {
    const std::uint16_t colorBands = getNumBandsWithoutAlpha();
    if (colorBands != other.getNumBandsWithoutAlpha())
        return NVI_NUM_BANDS_IMPEDANCE;
    // Alpha bits are stripped from both codes, so a pixel with alpha can match one without; the
    // loop likewise leaves the alpha band out.
    if (!colorSpacesMatch(colorSpace_ & ~kAlphaBits, other.colorSpace_ & ~kAlphaBits))
        return NVI_COLOR_SPACE_IMPEDANCE;
    for (std::uint16_t b = 0; b < colorBands; ++b)
        if (samples_[b].getDataType() != other.samples_[b].getDataType())
            return NVI_DATA_TYPE_IMPEDANCE;
    return NV_SUCCESS;
}

// On an error colorSpace_ keeps its old value, but some samples may already be recoloured; a
// caller that needs all or nothing works on a copy, as applyColorSpace() does.
NVStatus NVIPixel::setColorSpace(NVIColorSpace code) {
    // The last band is recoloured only when the alpha bits change. Dropping alpha turns it into an
    // ordinary band of no particular colour, and the premultiplied bit wins if both are set.
    if (((code ^ colorSpace_) & kAlphaBits) && numBands_ > 0) {
        NVISampleColor last = NVI_COLOR_OTHER;
        if (code & 0x20000)
            last = NVI_COLOR_PREMULTIPLIED_ALPHA;
        else if (code & 0x10000)
            last = NVI_COLOR_ALPHA;
        samples_[numBands_ - 1].setColor(last);
    }
    const NVIColorSpace base = code & ~kAlphaBits;
    // Multispectral asks for no particular colours, so any band count is accepted and the colour
    // bands keep their labels.
    if (base != NVI_CS_MULTISPECTRAL) {
        std::uint32_t available = numBands_;
        if (colorSpaceHasAlpha(code) && available > 0)
            --available;
        const std::uint32_t needed = (base >> 8) & 0xFF;
        // This also guards the fixed positions written below. With 3 needed, a three-band pixel
        // asked for alpha has only 2 available and is refused.
        if (available < needed)
            return NVI_NUM_BANDS_IMPEDANCE;
        switch (base) {
        case NVI_CS_GRAYSCALE:
        case NVI_CS_PALETTE:
            samples_[0].setColor(NVI_COLOR_GRAY);
            break;
        case NVI_CS_RGB:
        case NVI_CS_RGBK:
            samples_[0].setColor(NVI_COLOR_RED);
            samples_[1].setColor(NVI_COLOR_GREEN);
            samples_[2].setColor(NVI_COLOR_BLUE);
            break;
        case NVI_CS_CMY:
        case NVI_CS_CMYK:
            samples_[0].setColor(NVI_COLOR_CYAN);
            samples_[1].setColor(NVI_COLOR_MAGENTA);
            samples_[2].setColor(NVI_COLOR_YELLOW);
            break;
        case NVI_CS_YIQ:
        case NVI_CS_YIQK:
            for (int i = 0; i < 3; ++i)
                samples_[i].setColor(NVI_COLOR_OTHER);
            break;
        default:
            return NVI_UNSUPPORTED_COLOR_SPACE;
        }
        if (base == NVI_CS_RGBK || base == NVI_CS_CMYK || base == NVI_CS_YIQK)
            samples_[3].setColor(NVI_COLOR_BLACK);
        // Bands the old space named but the new one does not use lose their label: going from CMYK
        // to RGB without alpha on four bands, band 3 stops being black. Bands past the old space's
        // count are left alone, as are all extra bands if it was multispectral.
        if ((colorSpace_ & ~kAlphaBits) != NVI_CS_MULTISPECTRAL) {
            const std::uint32_t current = getNumBandsOfColorSpace(colorSpace_);
            if (available > current)
                available = current;
            for (std::uint32_t i = needed; i < available; ++i)
                samples_[i].setColor(NVI_COLOR_OTHER);
        }
    }
    colorSpace_ = code;
    return NV_SUCCESS;
}

} // namespace Norvane
