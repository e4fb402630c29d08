#pragma once
// Minimal DNG files written with libtiff, for the camera raw tests: no raw
// samples ship with the system's packages. The raw data is an RGGB colour
// filter array of 16-bit codes 0..1023 that a linearisation table maps onto a
// quadratic curve of 0..4095, with the DNG tags LibRaw needs to develop it
// (version, colour matrix, white balance, black and white levels).
#include <cstdint>
#include <string>

namespace Norvane::test {

struct DngOptions {
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::string make = "Norvane";
    std::string model = "Fixture One";
    // An EXIF directory (exposure time, ISO speed, capture date).
    bool exif = true;
    // The orientation the camera recorded.
    std::uint16_t orientation = 1;
    // The camera's white balance (AsShotNeutral).
    bool asShotNeutral = true;
    // An XMP packet (tag 700) when not empty.
    std::string xmp;
};

// True when the file was written.
bool writeDng(const std::string& path, const DngOptions& options = {});

} // namespace Norvane::test
