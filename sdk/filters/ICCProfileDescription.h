#pragma once
// The description text of an ICC profile, as writers use to name the
// profile they embed.
#include <string>
#include <vector>

namespace Norvane {

class NVIOStreamInf;

// Reads the whole stream as an ICC profile and gives its description in
// language "en", country "US". False when the profile cannot be read or
// parsed, has no such description, or memory runs out; the text is then
// left as it was. The stream stays open, positioned after the profile.
bool getICCProfileDescription(NVIOStreamInf& stream, std::string& description);

// The whole stream opened as a Little CMS profile (a cmsHPROFILE, which the
// caller closes with cmsCloseProfile); null when a seek fails, the read
// comes up short, memory runs out or Little CMS refuses the bytes. With
// bytes given, the profile's bytes as read are kept there.
void* openICCProfile(NVIOStreamInf& stream, std::vector<unsigned char>* bytes = nullptr);

} // namespace Norvane
