/*
 * Allocation uses nothrow new, so running out of memory gives null, not an exception.
 */
#include "formats/tiff/TIFFImageReader.h"

#include <new>

namespace Norvane {

TIFFImageReader* TIFFImageReader::create() { return new (std::nothrow) TIFFImageReader(); }

TIFFImageReader::~TIFFImageReader() = default;

} // namespace Norvane
