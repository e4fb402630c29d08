/*
 * Limits the GDAL image stage to the PNG driver, which it registers at most once per process.
 */
#include "PNGImageReader.h"

#include <mutex>
#include <new>

#include <gdal_frmts.h>

namespace Norvane {

namespace {

// The null ends the list; static storage lets it outlive every reader.
const char* const kPNGDriverOnly[] = {"PNG", nullptr};

} // namespace

PNGImageReader* PNGImageReader::create() { return new (std::nothrow) PNGImageReader(); }

PNGImageReader::PNGImageReader() { setAllowedDrivers(kPNGDriverOnly); }

PNGImageReader::~PNGImageReader() = default;

void PNGImageReader::registerDriver() {
    static std::once_flag registered;
    std::call_once(registered, [] { GDALRegister_PNG(); });
}

} // namespace Norvane
