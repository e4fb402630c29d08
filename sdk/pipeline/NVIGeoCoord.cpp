/*
 * Implements an affine placement of image pixels in world coordinates, with its WKT text, and its
 * exchange with world files and image metadata. The stored six terms describe the full-resolution
 * image; the conversions and derived placements take a magnification and scale from these terms
 * without changing them. Both inverse conversions meet in one matrix inversion, and a scene's
 * placement builds on the placement at its magnification. World files are read and written in one
 * fixed order of numbers under the C numeric locale, so that text written here can be read back
 * whatever locale the program runs in.
 */
#include "pipeline/NVIGeoCoord.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVUtilException.h"
#include "foundation/ScopedCNumericLocale.h"

namespace Norvane {

// The text comes from strdup, which allocates with malloc, so it must go back through free and not
// delete.
void NVIGeoCoord::FreeText::operator()(char* p) const { std::free(p); }

// Null stays null, while an empty text becomes an owned empty string; the comparison operator
// tells the two apart.
std::unique_ptr<char, NVIGeoCoord::FreeText> NVIGeoCoord::copyText(const char* text) {
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    return std::unique_ptr<char, FreeText>(copy);
}

NVIGeoCoord::NVIGeoCoord(double x, double y, double xRes, double yRes, double xRot, double yRot, const char* wkt)
    : x_(x), y_(y), xRes_(xRes), yRes_(yRes), xRot_(xRot), yRot_(yRot), wkt_(copyText(wkt)) {}

NVIGeoCoord::NVIGeoCoord(const NVIGeoCoord& other)
    : x_(other.x_), y_(other.y_), xRes_(other.xRes_), yRes_(other.yRes_), xRot_(other.xRot_), yRot_(other.yRot_),
      wkt_(copyText(other.wkt_.get())) {}

NVIGeoCoord& NVIGeoCoord::operator=(const NVIGeoCoord& other) {
    if (this != &other) {
        // The text goes first because copying it can throw: the numbers are then still the old
        // ones and the object is unchanged.
        wkt_ = copyText(other.wkt_.get());
        set(other.x_, other.y_, other.xRes_, other.yRes_, other.xRot_, other.yRot_);
    }
    return *this;
}

void NVIGeoCoord::set(double x, double y, double xRes, double yRes, double xRot, double yRot) {
    x_ = x;
    y_ = y;
    xRes_ = xRes;
    yRes_ = yRes;
    xRot_ = xRot;
    yRot_ = yRot;
}

// The copy is made before the old text is released, so passing this object's own getWKT() pointer
// works.
void NVIGeoCoord::setWKT(const char* wkt) { wkt_ = copyText(wkt); }

// North-up means columns run towards growing x and rows towards falling y, hence the opposite
// signs tested for the two resolutions. The default 1 and -1 gives false.
bool NVIGeoCoord::isNonNorthUp() const { return xRot_ != 0.0 || yRot_ != 0.0 || xRes_ < 0.0 || yRes_ > 0.0; }

NVStatus NVIGeoCoord::pixelToGeo(double col, double row, double magnification, double& x, double& y) const {
    // One pixel at the magnification spans 1/magnification full-resolution pixels. With x 100, x
    // resolution 2 and no rotation, column 10 at 0.5 gives 100 + 20 * 2 = 140. The magnification
    // must not be zero.
    const double scale = 1.0 / magnification;
    x = x_ + (col * xRes_ + row * xRot_) * scale;
    y = y_ + (col * yRot_ + row * yRes_) * scale;
    return NV_SUCCESS;
}

// Inverts the 2x2 matrix of resolutions and rotations by its determinant, relative to the origin
// passed in, which lets the centred variant shift it. With resolutions 2 and -2 and no rotation,
// det is -4; a dx of 40 at magnification 0.5 gives column (-2 * 40) * (0.5 / -4) = 10.
NVStatus NVIGeoCoord::toPixel(double originX, double originY, double x, double y, double magnification,
                              double& col, double& row) const {
    const double det = yRes_ * xRes_ - xRot_ * yRot_;
    if (det == 0.0)
        return NV_FAILURE;
    const double dx = x - originX;
    const double dy = y - originY;
    col = (yRes_ * dx - xRot_ * dy) * (magnification / det);
    row = (magnification / det) * (dy * xRes_ - dx * yRot_);
    return NV_SUCCESS;
}

NVStatus NVIGeoCoord::geoToPixel(double x, double y, double magnification, double& col, double& row) const {
    return toPixel(x_, y_, x, y, magnification, col, row);
}

NVStatus NVIGeoCoord::pixelToGeoCentered(double col, double row, double magnification, double& x, double& y) const {
    // The shift, in full-resolution pixels, from the centre of full pixel 0 to the centre of
    // reduced pixel 0. At 0.5 a reduced pixel covers full pixels 0 and 1, whose common centre lies
    // at 0.5; at 1 the shift is 0.
    const double o = (1.0 / magnification - 1.0) / 2.0;
    const double scale = 1.0 / magnification;
    x = x_ + (xRes_ + xRot_) * o + (col * xRes_ + row * xRot_) * scale;
    y = y_ + (yRot_ + yRes_) * o + (col * yRot_ + row * yRes_) * scale;
    return NV_SUCCESS;
}

NVStatus NVIGeoCoord::geoToPixelCentered(double x, double y, double magnification, double& col, double& row) const {
    const double o = (1.0 / magnification - 1.0) / 2.0;
    return toPixel(x_ + (xRes_ + xRot_) * o, y_ + (yRot_ + yRes_) * o, x, y, magnification, col, row);
}

NVIGeoCoord NVIGeoCoord::getAtMagnification(double xMagnification, double yMagnification) const {
    NVIGeoCoord g(*this);
    const double ox = (1.0 / xMagnification - 1.0) / 2.0;
    const double oy = (1.0 / yMagnification - 1.0) / 2.0;
    // The x resolution and y rotation are steps per column and follow the x magnification; the
    // other two are steps per row and follow the y magnification. At 0.5, x 100 with x resolution
    // 2 and no rotation becomes x 101 with resolution 4.
    g.xRes_ = xRes_ / xMagnification;
    g.yRes_ = yRes_ / yMagnification;
    g.xRot_ = xRot_ / yMagnification;
    g.yRot_ = yRot_ / xMagnification;
    g.x_ = x_ + xRes_ * ox + xRot_ * oy;
    g.y_ = y_ + yRes_ * oy + yRot_ * ox;
    return g;
}

NVIGeoCoord NVIGeoCoord::getForScene(const NVIScene& scene) const {
    NVIGeoCoord g = getAtMagnification(scene.getMagnification(), scene.getMagnification());
    const double c = scene.getUpperLeftCol();
    const double r = scene.getUpperLeftRow();
    // The scene's corner counts pixels at its own magnification, so it is multiplied by the
    // already scaled terms.
    const double x = c * g.xRes_ + r * g.xRot_ + g.x_;
    const double y = c * g.yRot_ + r * g.yRes_ + g.y_;
    g.x_ = x;
    g.y_ = y;
    return g;
}

namespace {

// The suffix of the path's base name; empty when it has none.
const char* baseNameSuffix(const NVFileSpec& file) {
    const char* path = file.getUTF8String();
    if (!path)
        return "";
    const std::size_t stem = file.getLengthWithoutSuffix();
    return path[stem] == '.' ? path + stem + 1 : "";
}

NVFileSpec worldFileOf(const NVFileSpec& file, bool replaceSuffix) {
    if (!replaceSuffix)
        return file;
    char suffix[4];
    NVIGeoCoord::getWorldFileExtension(file, suffix);
    return file.replaceSuffix(suffix);
}

} // namespace

NVStatus NVIGeoCoord::getWorldFileExtension(const NVFileSpec& imageFile, char* out) {
    if (!out)
        return NVI_WORLD_FILE_NAME_ERROR;
    const char* suffix = baseNameSuffix(imageFile);
    const std::size_t length = std::strlen(suffix);
    if (length < 2) {
        std::strcpy(out, "xxx");
        return NV_SUCCESS;
    }
    const char first = suffix[0];
    const char last = suffix[length - 1];
    auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    // "tif" gives "tfw", "JPG" gives "JGW" and "Jpg" gives "Jgw". A digit is no capital, so "JP2"
    // gives "J2w".
    out[0] = first;
    out[1] = last;
    out[2] = capital(first) && capital(last) ? 'W' : 'w';
    out[3] = '\0';
    return NV_SUCCESS;
}

NVStatus NVIGeoCoord::readWorldFile(NVIOStreamInf& stream) {
    const std::int64_t size = getStreamSize(stream);
    // The length is later passed as a 32-bit count, and one more byte is needed for the terminator
    // that sscanf relies on.
    if (size < 0 || size >= (std::int64_t(1) << 31))
        return NVI_ERROR_READING_FILE;
    std::unique_ptr<char[]> text(new (std::nothrow) char[std::size_t(size) + 1]);
    if (!text)
        return NV_OUT_OF_MEMORY;
    if (stream.seek(0, NVIOStreamInf::Start) != NV_SUCCESS)
        return NVI_ERROR_READING_FILE;
    const auto wanted = static_cast<std::uint32_t>(size);
    if (stream.read(text.get(), wanted) != wanted) {
        const NVStatus error = stream.getLastError();
        // A short read may leave no error on the stream; it must still not be reported as success.
        return error != NV_SUCCESS ? error : NVI_ERROR_READING_FILE;
    }
    text[std::size_t(size)] = '\0';
    // Parsed into locals, so that a file with too few numbers leaves the placement as it was.
    double v[6];
    int parsed = 0;
    {
        // sscanf follows the locale's decimal separator; under one that uses a comma, "0.5" would
        // stop at the dot.
        ScopedCNumericLocale cLocale;
        parsed = std::sscanf(text.get(), "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    }
    if (parsed != 6)
        return NVI_ERROR_READING_FILE;
    xRes_ = v[0];
    yRot_ = v[1];
    xRot_ = v[2];
    yRes_ = v[3];
    x_ = v[4];
    y_ = v[5];
    return NV_SUCCESS;
}

NVStatus NVIGeoCoord::readWorldFile(const NVFileSpec& file, bool replaceSuffix, bool& found) {
    found = false;
    NVFileSpec worldFile = worldFileOf(file, replaceSuffix);
    if (replaceSuffix && !worldFile.exists()) {
        // World files made on case-insensitive systems may differ in case
        // from their image ("a.jpg" beside "a.JGW"): the all-lower and the
        // all-upper form are looked for next.
        char suffix[4];
        getWorldFileExtension(file, suffix);
        for (const bool upper : {false, true}) {
            char other[4];
            // Index 3 is the terminator, which passes through the case change unaltered and ends
            // the new suffix.
            for (int i = 0; i < 4; ++i)
                other[i] = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(suffix[i]))
                                                   : std::tolower(static_cast<unsigned char>(suffix[i])));
            const NVFileSpec candidate = file.replaceSuffix(other);
            if (candidate.exists()) {
                worldFile = candidate;
                break;
            }
        }
    }
    // Only a regular file (or a link to one) is a world file: opening a pipe
    // of that name would wait for a writer for ever.
    if (!worldFile.isRegularFile())
        return NV_SUCCESS;
    // Set before opening, so a file that exists but cannot be read gives found true together with
    // an error.
    found = true;
    NVIOFileStream* stream = openFileStream(worldFile, "rb");
    if (!stream)
        return NVI_ERROR_READING_FILE;
    const NVStatus status = readWorldFile(*stream);
    closeAndDeleteStream(stream);
    return status;
}

NVStatus NVIGeoCoord::writeWorldFile(const NVFileSpec& file, bool replaceSuffix) const {
    const NVFileSpec worldFile = worldFileOf(file, replaceSuffix);
    std::FILE* out = worldFile.fopen("w");
    if (!out)
        return NVI_ERROR_WRITING_FILE;
    bool written = true;
    {
        ScopedCNumericLocale cLocale;
        // The order must match the one readWorldFile assigns. The call stands left of "&& written"
        // so that an earlier failure is kept.
        for (double v : {xRes_, yRot_, xRot_, yRes_, x_, y_})
            written = std::fprintf(out, "%.15f\n", v) > 0 && written;
    }
    // Buffered output may reach the disk only here, so a failing close counts as a failed write.
    // It also has to run after an earlier failure, to release the file.
    written = std::fclose(out) == 0 && written;
    if (!written) {
        worldFile.deleteFile();
        return NVI_ERROR_WRITING_FILE;
    }
    return NV_SUCCESS;
}

namespace {

// The absolute limit serves origins near zero, the relative one large coordinates: around 5000000
// the sum is about 10000000, so differences up to about 0.0005 pass.
bool originEqual(double a, double b) {
    const double d = std::fabs(a - b);
    return d <= 1e-6 || d <= 5e-11 * std::fabs(a + b);
}

bool termEqual(double a, double b) {
    // Zero matches only zero, which also keeps the ratio below from dividing by zero. Other terms
    // may differ by about one part in a million, and opposite signs never match.
    if (a == 0.0 || b == 0.0)
        return a == b;
    return std::fabs(a / b - 1.0) <= 1e-6;
}

} // namespace

bool NVIGeoCoord::operator==(const NVIGeoCoord& other) const {
    // The text is compared byte by byte, so two spellings of the same coordinate system count as
    // different.
    const bool wktEqual = (!wkt_ && !other.wkt_) ||
                          (wkt_ && other.wkt_ && std::strcmp(wkt_.get(), other.wkt_.get()) == 0);
    return originEqual(x_, other.x_) && originEqual(y_, other.y_) && termEqual(xRes_, other.xRes_) &&
           termEqual(yRes_, other.yRes_) && termEqual(xRot_, other.xRot_) && termEqual(yRot_, other.yRot_) &&
           wktEqual;
}

NVStatus NVIGeoCoord::readMetadata(const NVIMetadataDatabase& database, bool& found) {
    const NVStatus status = NVIMetadataReadHelper(database).getGeoCoord(*this);
    // An absent record is an ordinary outcome here, so a caller has to check found as well as the
    // status.
    if (status == NV_METADATA_TAG_NOT_FOUND) {
        found = false;
        return NV_SUCCESS;
    }
    if (status == NV_SUCCESS)
        found = true;
    return status;
}

NVStatus NVIGeoCoord::writeMetadata(NVIMetadataDatabase& database) const {
    return NVIMetadataWriteHelper(database).setGeoCoord(*this);
}

} // namespace Norvane
