#pragma once
// JSON texts the worker takes from outside (a job, the parent's commands,
// the options of the command line) and the values that reach its parameter
// bags are bounded in nesting: the library parses without recursion, but
// copying, comparing and writing a value recurse once per level, so a few
// hundred kilobytes of brackets would overrun the stack.
#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/NVStatus.h"

namespace Norvane {

// Far above any job or option value (they nest three or four levels), far
// below what the stack takes.
constexpr std::size_t kMaxJsonDepth = 512;

// What keeps a JSON text from outside from being taken, with the status
// code its refusal carries.
class JsonRefused : public std::runtime_error {
public:
    JsonRefused(NVStatus code, const std::string& what) : std::runtime_error(what), code_(code) {}
    NVStatus code() const noexcept { return code_; }

private:
    NVStatus code_;
};

// A JSON text or value nested deeper than kMaxJsonDepth (code 1); what() is
// "nested deeper than 512 levels".
class JsonTooDeep : public JsonRefused {
public:
    JsonTooDeep();
};

// A number beyond what the library holds (past a double's range, however
// many digits it is written with, or an integer past the 64-bit range);
// what() names the member that holds it and quotes the number as sent, cut
// short: "'size' holds a number out of range: 1e400" (code 3).
class JsonNumberOutOfRange : public JsonRefused {
public:
    explicit JsonNumberOutOfRange(const std::string& what) : JsonRefused(NV_BAD_PARAMETER, what) {}
};

// A text holding a NUL character, which would cut a path (or any option
// text) short at the NUL and name another file; what() names the member and
// quotes the text cut short, the NUL written as \u0000 (code 3).
class JsonTextHoldsNul : public JsonRefused {
public:
    // The member's name: its key, the keys of the objects it lies in before
    // it ("watermark.filepath"), or empty for a text that is no member.
    JsonTextHoldsNul(const std::string& member, const std::string& text);
};

// A member's name holding a NUL character: what() names the object it lies
// in, if any, and quotes the name cut short, the NUL written as \u0000:
// "a member name in 'watermark' holds a NUL character: "file\u0000path""
// (code 3).
class JsonNameHoldsNul : public JsonRefused {
public:
    JsonNameHoldsNul(const std::string& object, const std::string& name);
};

// The text parsed as one JSON value: the library's parse error for a text
// that is not JSON, JsonTooDeep as soon as an array or object opens deeper
// than the bound (nothing deeper is built), JsonNumberOutOfRange for a
// number past a double's range and for an integer past the 64-bit range
// (which the library would hold only roughly, as a double).
nlohmann::json parseBoundedJson(const std::string& text);

// JsonTextHoldsNul for the first text inside the value (a member's value or
// an array's element, at any depth) that holds a NUL, JsonNameHoldsNul for
// the first member name that does; found without recursion.
void refuseNulTexts(const nlohmann::json& value);

// Whether arrays and objects nest deeper than the depth inside the value (a
// value that is no array or object has depth 0); found without recursion.
bool nestsDeeperThan(const nlohmann::json& value, std::size_t depth);

} // namespace Norvane
