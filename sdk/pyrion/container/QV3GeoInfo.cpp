/*
 * Holds an image's georeferencing record and converts it to and from its stored form and
 * NVIGeoCoord. The record starts with a flag byte that tells which of four optional parts follow:
 * the coordinates, an extra value, a no-data pixel and a background pixel. read() and write() must
 * handle these parts in the same order, as nothing else marks where one begins. The two pixels are
 * owned copies, and their presence is what sets their flags on writing. Their colour space is not
 * stored, so read() has to be given the colour code.
 */
#include "pyrion/container/QV3GeoInfo.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

namespace {

std::unique_ptr<NVIPixel> copyPixel(const NVIPixel* pixel)
{
    if (pixel == nullptr) {
        return nullptr;
    }
    return std::make_unique<NVIPixel>(*pixel);
}

NVStatus readPixel(NVIOStreamInf& stream, std::uint32_t colorCode, std::unique_ptr<NVIPixel>& out)
{
    out.reset();
    // A stored pixel is a 16-bit band count, one type byte and then the samples, so three bands of
    // type 5 take 6 bytes. out is cleared at the start and set only when every band has been read.
    std::uint16_t bands = 0;
    std::uint8_t type = 0;
    if (!readBigEndian16(stream, bands) || !readByte(stream, type)) {
        return PYRION_READ_ERROR;
    }
    // Only 8- and 16-bit integer samples are stored; any other type would
    // leave the rest of the record unreadable.
    if (type < 5 || type > 8) {
        return PYRION_FORMAT_ERROR;
    }
    std::unique_ptr<NVIPixel> pixel;
    try {
        pixel = std::make_unique<NVIPixel>(qv3ColorSpaceFromColorCode(colorCode), bands, qv3DataTypeFromSampleType(type));
    } catch (const NVUtilException&) {
        return PYRION_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t b = 0; b < bands; ++b) {
        // Types 5 and 6 take one byte per band, unsigned and signed; 7 and 8 take two. Signed
        // samples are read as raw bits and then cast, so the byte 0xFF is 255 for type 5 and -1
        // for type 6.
        if (type <= 6) {
            std::uint8_t v = 0;
            if (!readByte(stream, v)) {
                return PYRION_READ_ERROR;
            }
            if (type == 5) {
                pixel->setBandValue<std::uint8_t>(b, v);
            } else {
                pixel->setBandValue<std::int8_t>(b, static_cast<std::int8_t>(v));
            }
        } else {
            std::uint16_t v = 0;
            if (!readBigEndian16(stream, v)) {
                return PYRION_READ_ERROR;
            }
            if (type == 7) {
                pixel->setBandValue<std::uint16_t>(b, v);
            } else {
                pixel->setBandValue<std::int16_t>(b, static_cast<std::int16_t>(v));
            }
        }
    }
    out = std::move(pixel);
    return NV_SUCCESS;
}

bool writePixel(NVIOStreamInf& stream, const NVIPixel& pixel)
{
    // The type is checked before anything of the pixel is written. A pixel with samples other than
    // 8- or 16-bit integers makes the write fail, matching what readPixel accepts.
    const std::uint32_t type = qv3SampleTypeFromDataType(pixel.getDataType());
    if (type < 5 || type > 8) {
        return false;
    }
    if (!writeBigEndian16(stream, pixel.getNumBands()) || !writeByte(stream, static_cast<std::uint8_t>(type))) {
        return false;
    }
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b) {
        bool ok = false;
        switch (type) {
        case 5: ok = writeByte(stream, pixel.getBandValue<std::uint8_t>(b)); break;
        case 6: ok = writeByte(stream, static_cast<std::uint8_t>(pixel.getBandValue<std::int8_t>(b))); break;
        case 7: ok = writeBigEndian16(stream, pixel.getBandValue<std::uint16_t>(b)); break;
        default: ok = writeBigEndian16(stream, static_cast<std::uint16_t>(pixel.getBandValue<std::int16_t>(b))); break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

QV3GeoInfo::QV3GeoInfo(const QV3GeoInfo& other) { copyConstruct(other); }

QV3GeoInfo& QV3GeoInfo::operator=(const QV3GeoInfo& other)
{
    if (this != &other) {
        copyConstruct(other);
    }
    return *this;
}

void QV3GeoInfo::copyConstruct(const QV3GeoInfo& other)
{
    // The pixels come first because only they allocate: if memory runs out, the plain fields below
    // have not been changed yet. The failure leaves as an NVUtilException, since constructors and
    // assignment have no status to return.
    try {
        m_noData = copyPixel(other.m_noData.get());
        m_background = copyPixel(other.m_background.get());
    } catch (const std::bad_alloc&) {
        throw NVUtilException(8);
    }
    hasGeo = other.hasGeo;
    x0 = other.x0;
    y0 = other.y0;
    x1 = other.x1;
    y1 = other.y1;
    xRes = other.xRes;
    yRes = other.yRes;
    hasExtraValue = other.hasExtraValue;
    extraValue = other.extraValue;
}

void QV3GeoInfo::clearPixels()
{
    m_noData.reset();
    m_background.reset();
}

NVStatus QV3GeoInfo::setNoDataPixel(const NVIPixel* pixel)
{
    try {
        // A null argument removes the pixel. The copy is finished before the assignment, so a
        // failure keeps the old one.
        m_noData = copyPixel(pixel);
    } catch (...) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus QV3GeoInfo::setBackgroundPixel(const NVIPixel* pixel)
{
    try {
        m_background = copyPixel(pixel);
    } catch (...) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

void QV3GeoInfo::setFromGeoCoord(const NVIGeoCoord& geo, std::int32_t width, std::int32_t height)
{
    hasGeo = 1;
    xRes = geo.getXRes();
    yRes = geo.getYRes();
    geo.pixelToGeo(0.0, 0.0, 1.0, x0, y0);
    // The second corner is the last pixel, not one past it: a width of 1000 uses column 999.
    // toGeoCoord relies on this and divides by width - 1.
    geo.pixelToGeo(width - 1.0, height - 1.0, 1.0, x1, y1);
}

void QV3GeoInfo::toGeoCoord(std::int32_t width, std::int32_t height, NVIGeoCoord& geo) const
{
    double xRot = 0.0;
    double yRot = 0.0;
    // Without rotation, x1 - x0 equals (width - 1) * xRes, so this quotient is 1 and the error 0.
    // The error is the relative amount by which the corners disagree with the stated resolution;
    // the y line does the same with the height.
    const double xError = std::fabs((x1 - x0) / xRes / (width - 1.0) - 1.0);
    const double yError = std::fabs((y1 - y0) / yRes / (height - 1.0) - 1.0);
    // The limit of 0.0625 / width allows the corners to be off by about a sixteenth of a pixel
    // over the whole image, so rounding does not turn into a rotation. If either axis exceeds its
    // limit, both terms are computed.
    if (xError > std::max(0.0625 / width, std::ldexp(1.0, -48)) ||
        yError > std::max(0.0625 / height, std::ldexp(1.0, -48))) {
        // What the resolution does not explain is spread over the other axis. With width 1001,
        // height 501, xRes 2 and x1 - x0 = 2100, the columns explain 2000 and the remaining 100
        // over 500 rows gives xRot 0.2.
        xRot = (x1 - x0 - (width - 1.0) * xRes) / (height - 1.0);
        yRot = (y1 - y0 - (height - 1.0) * yRes) / (width - 1.0);
    }
    geo = NVIGeoCoord(x0, y0, xRes, yRes, xRot, yRot);
}

NVStatus QV3GeoInfo::read(NVIOStreamInf& stream, std::uint32_t colorCode)
{
    std::uint8_t flags = 0;
    if (!readByte(stream, flags)) {
        return PYRION_READ_ERROR;
    }
    // Only the low four bits have a meaning here. A higher bit could announce data that this
    // reader cannot skip, so the record is refused.
    if (flags > 15) {
        return PYRION_FORMAT_ERROR;
    }
    // A part whose flag is clear is not read, and its member keeps the value it had. A flag byte
    // of 5 means coordinates and a no-data pixel: 1 + 48 bytes, then the pixel.
    hasGeo = flags & 1;
    hasExtraValue = (flags >> 1) & 1;
    if (hasGeo != 0) {
        if (!readFloat64BE(stream, x0) || !readFloat64BE(stream, y0) || !readFloat64BE(stream, x1) ||
            !readFloat64BE(stream, y1) || !readFloat64BE(stream, xRes) || !readFloat64BE(stream, yRes)) {
            return PYRION_READ_ERROR;
        }
    }
    if (hasExtraValue != 0) {
        std::uint32_t v = 0;
        if (!readBigEndian32(stream, v)) {
            return PYRION_READ_ERROR;
        }
        extraValue = static_cast<std::int32_t>(v);
    }
    if ((flags & 4) != 0) {
        const NVStatus status = readPixel(stream, colorCode, m_noData);
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    if ((flags & 8) != 0) {
        return readPixel(stream, colorCode, m_background);
    }
    return NV_SUCCESS;
}

NVStatus QV3GeoInfo::write(NVIOStreamInf& stream) const
{
    // The flags come from the current state, so a pixel that was set or removed needs no separate
    // marker. hasGeo and hasExtraValue count as set for any non-zero value.
    const std::uint8_t flags = static_cast<std::uint8_t>((hasGeo != 0 ? 1 : 0) | (hasExtraValue != 0 ? 2 : 0) |
                                                         (m_noData ? 4 : 0) | (m_background ? 8 : 0));
    if (!writeByte(stream, flags)) {
        return PYRION_WRITE_ERROR;
    }
    if (hasGeo != 0 && (!writeFloat64BE(stream, x0) || !writeFloat64BE(stream, y0) || !writeFloat64BE(stream, x1) ||
                        !writeFloat64BE(stream, y1) || !writeFloat64BE(stream, xRes) || !writeFloat64BE(stream, yRes))) {
        return PYRION_WRITE_ERROR;
    }
    if (hasExtraValue != 0 && !writeBigEndian32(stream, static_cast<std::uint32_t>(extraValue))) {
        return PYRION_WRITE_ERROR;
    }
    // An unsupported sample type shows up only here, after the flags and earlier parts have gone
    // out, so a failed write can leave a partial record in the stream.
    if (m_noData && !writePixel(stream, *m_noData)) {
        return PYRION_WRITE_ERROR;
    }
    if (m_background && !writePixel(stream, *m_background)) {
        return PYRION_WRITE_ERROR;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
