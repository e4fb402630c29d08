#pragma once
// The members of array and object options ("tile", "scene", "crop", ...)
// read as JSON numbers.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Norvane {

// An integer member: a JSON integer, a JSON float truncated toward zero, or
// a boolean as 0 or 1. A number outside the 32-bit range is the bag's
// conversion error for the key and the whole option value; any other JSON
// type is the JSON library's type error 302.
std::int32_t jsonInt32Member(const nlohmann::json& member, const std::string& key, const nlohmann::json& whole);

// A floating-point member: any JSON number; another type is the JSON
// library's type error 302.
double jsonDoubleMember(const nlohmann::json& member);

} // namespace Norvane
