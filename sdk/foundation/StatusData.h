#pragma once
// The per-thread record of the arguments of the last failure. The failing code
// fills it just before returning a status; getStatusMessage reads it on the
// same thread.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;

class StatusData {
public:
    // Writing side: never fails visibly.
    static void begin(NVStatus status);
    static void pushString(const char* text);
    static void pushString(const std::string& text);
    static void pushInt(std::int32_t value);
    static void pushUnsigned(std::uint32_t value);
    static void pushDouble(double value);
    static void pushFileSpec(const NVFileSpec& spec);
    static void setNote(NVStatus status, const char* text);
    static void setNote(NVStatus status, const std::string& text) { setNote(status, text.c_str()); }
    static void end() {}
    static void clear();

    // Reading side.
    static NVStatus beginReading(std::int32_t& code);
    // Hands out a copy allocated with new[]; the caller deletes it.
    static NVStatus nextArgument(char*& text);
    static NVStatus getNote(const char*& text);
    static NVStatus isAvailable();
    static NVStatus ensure();

    // A copy of this thread's record, to be put on another thread's when
    // work that failed on one thread is reported from another.
    struct Copy {
        bool present = false;
        std::int32_t code = -1;
        std::string note;
        std::vector<std::string> arguments;
    };
    static Copy copy() noexcept;
    static void restore(const Copy& saved) noexcept;
};

} // namespace Norvane
