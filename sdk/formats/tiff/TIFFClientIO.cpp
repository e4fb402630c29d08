/*
 * Lets libtiff read and write through an NVIOStreamInf and turns its error callbacks into status
 * codes with text. openTIFFClient passes the context to libtiff as the client handle, and the
 * client functions get their stream from it. A failed write or seek leaves its errno in the
 * context, where onError picks it up for the message. The error then waits in the record until
 * take reports and clears it. Context and record are held by pointer, so both must outlive the
 * TIFF handle.
 */
#include "formats/tiff/TIFFClientIO.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <xtiffio.h>

#include "foundation/NVIOStreamInf.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"

namespace Norvane {

namespace {

// Largest buffer onError tries for one message, terminator included.
constexpr std::size_t kMaxMessageBytes = 1048576;

// The GeoTIFF tags as libgeotiff describes them to libtiff; tags a handle
// knows already are left as they are.
const TIFFFieldInfo kGeoTIFFFields[] = {
    {TIFFTAG_GEOPIXELSCALE, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoPixelScale")},
    {TIFFTAG_INTERGRAPH_MATRIX, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("Intergraph TransformationMatrix")},
    {TIFFTAG_GEOTRANSMATRIX, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoTransformationMatrix")},
    {TIFFTAG_GEOTIEPOINTS, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoTiePoints")},
    {TIFFTAG_GEOKEYDIRECTORY, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectory")},
    {TIFFTAG_GEODOUBLEPARAMS, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoDoubleParams")},
    {TIFFTAG_GEOASCIIPARAMS, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoASCIIParams")},
};

// The stream may be null, so callers test it before use.
NVIOStreamInf* streamOf(thandle_t handle)
{
    return static_cast<TIFFClientContext*>(handle)->stream;
}

tmsize_t clientRead(thandle_t handle, void* buffer, tmsize_t size)
{
    NVIOStreamInf* stream = streamOf(handle);
    if (!stream || size < 0) {
        return -1;
    }
    tmsize_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < size) {
        // The stream takes 32-bit counts while libtiff's sizes can be larger, so a request is
        // split: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const auto chunk = static_cast<std::uint32_t>(std::min<tmsize_t>(size - done, 0x40000000));
        const std::uint32_t got = stream->read(bytes + done, chunk);
        done += got;
        // A short read ends the loop, and libtiff gets the number of bytes that did arrive.
        if (got < chunk) {
            break;
        }
    }
    return done;
}

tmsize_t clientWrite(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* context = static_cast<TIFFClientContext*>(handle);
    // Returning 0 makes libtiff see a short write, which it treats as a failure.
    if (!context->writable || !context->stream || size < 0) {
        return 0;
    }
    tmsize_t done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < size) {
        const auto chunk = static_cast<std::uint32_t>(std::min<tmsize_t>(size - done, 0x40000000));
        // Cleared first so that an errno left by some earlier call is not reported as the reason
        // for this write.
        errno = 0;
        const std::uint32_t put = context->stream->write(bytes + done, chunk);
        done += put;
        if (put < chunk) {
            context->failedErrno = errno;
            break;
        }
    }
    return done;
}

// Returns the position reached, or -1 as an unsigned value on failure. A whence other than
// SEEK_CUR or SEEK_END counts from the start. A relative move of -8 arrives as 0xFFFFFFFFFFFFFFF8
// and becomes -8 again through the cast.
toff_t clientSeek(thandle_t handle, toff_t offset, int whence)
{
    NVIOStreamInf* stream = streamOf(handle);
    if (!stream) {
        return static_cast<toff_t>(-1);
    }
    NVIOStreamInf::SeekOrigin origin = NVIOStreamInf::Start;
    if (whence == SEEK_CUR) {
        origin = NVIOStreamInf::Current;
    } else if (whence == SEEK_END) {
        origin = NVIOStreamInf::End;
    }
    // libtiff passes relative moves as unsigned two's complement.
    const auto signedOffset = static_cast<std::int64_t>(offset);
    // A seek writes out what the stream still buffers, and fails as a write.
    errno = 0;
    if (stream->seek(signedOffset, origin) != NV_SUCCESS) {
        static_cast<TIFFClientContext*>(handle)->failedErrno = errno;
        return static_cast<toff_t>(-1);
    }
    const std::int64_t position = stream->tell();
    return position < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(position);
}

// Closes the stream only when the context asks for it; otherwise it stays open for its owner after
// the TIFF handle is gone.
int clientClose(thandle_t handle)
{
    auto* context = static_cast<TIFFClientContext*>(handle);
    if (context->closeStreamOnClose && context->stream && context->stream->isOpen()) {
        return context->stream->close() == NV_SUCCESS ? 0 : -1;
    }
    return 0;
}

// Measures by seeking to the end and then restores the old position, since libtiff does not expect
// a size query to move the file pointer.
toff_t clientSize(thandle_t handle)
{
    NVIOStreamInf* stream = streamOf(handle);
    if (!stream) {
        return static_cast<toff_t>(-1);
    }
    const std::int64_t position = stream->tell();
    if (position < 0 || stream->seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return static_cast<toff_t>(-1);
    }
    const std::int64_t size = stream->tell();
    if (stream->seek(position, NVIOStreamInf::Start) != NV_SUCCESS || size < 0) {
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(size);
}

// Zero tells libtiff that mapping is not available, so it goes through clientRead instead.
int clientMap(thandle_t, void**, toff_t*)
{
    return 0;
}

void clientUnmap(thandle_t, void*, toff_t) {}

} // namespace

void TIFFErrorRecord::clear()
{
    m_pending = NV_SUCCESS;
    m_hasMessage = false;
    m_message.clear();
}

// Hands over the pending error once: it is copied to the status data and cleared, so a second call
// returns success until another error arrives.
NVStatus TIFFErrorRecord::take()
{
    const NVStatus status = m_pending;
    if (status == NV_SUCCESS) {
        return status;
    }
    StatusData::begin(status);
    if (m_hasMessage) {
        StatusData::pushString(m_message);
    }
    StatusData::end();
    clear();
    return status;
}

// Keeps the latest error only, replacing one not yet taken. Each path returns 1, which tells
// libtiff the error is handled and keeps it from the process-wide handler.
int TIFFErrorRecord::onError(TIFF* tiff, void* user, const char* module, const char* format, va_list args)
{
    auto* record = static_cast<TIFFErrorRecord*>(user);
    if (!record) {
        return 1;
    }
    // Set before any formatting, so the error stands even if its text cannot be built.
    record->m_pending = record->m_code;
    record->m_hasMessage = false;
    const char* name = module ? module : "";
    const char* text = format ? format : "";
    // libtiff says only that a write failed; the system says why.
    std::string cause;
    if (auto* context = tiff ? static_cast<TIFFClientContext*>(TIFFClientdata(tiff)) : nullptr;
        context && context->failedErrno != 0) {
        try {
            char reason[256];
            cause = std::string(": ") + formatSystemReason(context->failedErrno, reason, sizeof reason);
        } catch (...) {
        }
        // Used up by this message, so a later error unrelated to the failed write does not repeat
        // the reason.
        context->failedErrno = 0;
    }
    // The buffer grows until the text fits; a text longer than the limit
    // is dropped and the status stands without it.
    std::size_t capacity = 32 * (std::strlen(name) + std::strlen(text) + 3);
    while (capacity <= kMaxMessageBytes) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
        if (!buffer) {
            record->m_pending = NV_OUT_OF_MEMORY;
            return 1;
        }
        const int prefix = std::snprintf(buffer.get(), capacity, "%s: ", name);
        if (prefix < 0) {
            return 1;
        }
        if (std::size_t(prefix) < capacity) {
            va_list copy;
            // vsnprintf consumes its argument list, and a larger buffer means formatting again, so
            // each round works on a copy.
            va_copy(copy, args);
            const int length = std::vsnprintf(buffer.get() + prefix, capacity - std::size_t(prefix), text, copy);
            va_end(copy);
            if (length < 0) {
                return 1;
            }
            // Strictly less leaves room for the terminator: in 1056 bytes a text of 1055 fits,
            // while one of 1056 would lose its last character and takes another round.
            if (std::size_t(prefix) + std::size_t(length) < capacity) {
                try {
                    record->m_message.assign(buffer.get());
                    record->m_message += cause;
                    record->m_hasMessage = true;
                } catch (...) {
                    record->m_pending = NV_OUT_OF_MEMORY;
                }
                return 1;
            }
        }
        capacity *= 2;
    }
    return 1;
}

// Warnings are dropped, and the 1 keeps libtiff from passing them to its process-wide handler.
int TIFFErrorRecord::onWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Returns null when the options cannot be allocated or libtiff rejects the file; in the second
// case the record holds any error libtiff raised.
TIFF* openTIFFClient(const char* name, const char* mode, TIFFClientContext& context, TIFFErrorRecord& record,
                     std::int64_t maxSingleAllocation)
{
    // libtiff takes over the settings while opening, so the options can be freed on return even
    // though the handle lives on.
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                             &TIFFOpenOptionsFree);
    if (!options) {
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(maxSingleAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &TIFFErrorRecord::onError, &record);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &TIFFErrorRecord::onWarning, &record);
    TIFF* tiff = TIFFClientOpenExt(name, mode, &context, &clientRead, &clientWrite, &clientSeek, &clientClose,
                                   &clientSize, &clientMap, &clientUnmap, options.get());
    if (tiff) {
        // The GeoTIFF tags are made known to this handle only: libgeotiff's
        // process-wide tag extender is installed behind an unguarded flag,
        // which GDAL's own TIFF driver may be setting on another thread.
        TIFFMergeFieldInfo(tiff, kGeoTIFFFields, sizeof kGeoTIFFFields / sizeof kGeoTIFFFields[0]);
    }
    return tiff;
}

} // namespace Norvane
