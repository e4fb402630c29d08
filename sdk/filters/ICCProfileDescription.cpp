#include "filters/ICCProfileDescription.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include <lcms2.h>
#include <lcms2_plugin.h>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

namespace {

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;

// Little CMS sizes some tables from counts inside the profile before it
// reads them, so a few hundred bytes of embedded profile can ask for hundreds
// of megabytes. Profiles we open live in a context whose allocator refuses
// any single block larger than a real profile or transform ever needs.
constexpr cmsUInt32Number kLargestProfileAllocation = 32u << 20;

void* cappedMalloc(cmsContext, cmsUInt32Number size) {
    return size > kLargestProfileAllocation ? nullptr : std::malloc(size);
}

void cappedFree(cmsContext, void* block) { std::free(block); }

void* cappedRealloc(cmsContext, void* block, cmsUInt32Number size) {
    return size > kLargestProfileAllocation ? nullptr : std::realloc(block, size);
}

cmsContext profileContext() {
    static cmsPluginMemHandler handler = [] {
        cmsPluginMemHandler h{};
        h.base.Magic = cmsPluginMagicNumber;
        h.base.ExpectedVersion = 2000;
        h.base.Type = cmsPluginMemHandlerSig;
        h.base.Next = nullptr;
        h.MallocPtr = cappedMalloc;
        h.FreePtr = cappedFree;
        h.ReallocPtr = cappedRealloc;
        return h;
    }();
    // One context for the life of the process: profiles and the transforms
    // built from them refer to it, and its allocator keeps no state.
    static const cmsContext context = cmsCreateContext(&handler, nullptr);
    return context;
}

} // namespace

void* openICCProfile(NVIOStreamInf& stream, std::vector<unsigned char>* kept) {
    if (stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS)
        return nullptr;
    const std::int64_t size = stream.tell();
    if (stream.seek(0, NVIOStreamInf::Start) != NV_SUCCESS)
        return nullptr;
    if (size <= 0 || size > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    const auto length = static_cast<std::uint32_t>(size);
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[length]);
    if (!bytes || stream.read(bytes.get(), length) != length)
        return nullptr;
    const cmsContext context = profileContext();
    if (!context)
        return nullptr;
    void* profile = cmsOpenProfileFromMemTHR(context, bytes.get(), length);
    if (profile && kept) {
        try {
            kept->assign(bytes.get(), bytes.get() + length);
        } catch (const std::bad_alloc&) {
            cmsCloseProfile(profile);
            return nullptr;
        }
    }
    return profile;
}

bool getICCProfileDescription(NVIOStreamInf& stream, std::string& description) {
    const ProfileHandle profile(openICCProfile(stream));
    if (!profile)
        return false;
    const cmsUInt32Number size = cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", nullptr, 0);
    if (size == 0)
        return false;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text)
        return false;
    if (cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", text.get(), size) == 0)
        return false;
    text[size - 1] = '\0';
    try {
        description.assign(text.get());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace Norvane
