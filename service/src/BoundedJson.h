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

namespace Norvane {

// Far above any job or option value (they nest three or four levels), far
// below what the stack takes.
constexpr std::size_t kMaxJsonDepth = 512;

// A JSON text or value nested deeper than kMaxJsonDepth; what() is
// "nested deeper than 512 levels".
class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep();
};

// The text parsed as one JSON value: the library's parse error for a text
// that is not JSON, JsonTooDeep as soon as an array or object opens deeper
// than the bound (nothing deeper is built).
nlohmann::json parseBoundedJson(const std::string& text);

// Whether arrays and objects nest deeper than the depth inside the value (a
// value that is no array or object has depth 0); found without recursion.
bool nestsDeeperThan(const nlohmann::json& value, std::size_t depth);

} // namespace Norvane
