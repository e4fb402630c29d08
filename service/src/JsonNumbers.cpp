/*
 * Turns single JSON members into C++ numbers, telling two failures apart: a wrong type goes to
 * notANumber, a number that does not fit goes to convertError with the key and the whole option.
 */
#include "JsonNumbers.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ParameterBag.h"

namespace Norvane {

using nlohmann::json;

namespace {

[[noreturn]] void notANumber(const json& member)
{
    throw json::type_error::create(302, "type must be number, but is " + std::string(member.type_name()), &member);
}

} // namespace

std::int32_t jsonInt32Member(const json& member, const std::string& key, const json& whole)
{
    switch (member.type()) {
    case json::value_t::number_integer: {
        const auto v = member.get<std::int64_t>();
        if (std::in_range<std::int32_t>(v)) {
            return static_cast<std::int32_t>(v);
        }
        break;
    }
    case json::value_t::number_unsigned: {
        const auto v = member.get<std::uint64_t>();
        // std::in_range compares by value across signedness, so 4294967295 is refused instead of
        // wrapping to -1.
        if (std::in_range<std::int32_t>(v)) {
            return static_cast<std::int32_t>(v);
        }
        break;
    }
    case json::value_t::number_float: {
        // The comparison also refuses NaN.
        const double v = std::trunc(member.get<double>());
        // Tested after truncation, so 2147483647.9 is accepted as 2147483647 while 2147483648.0 is
        // refused.
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(v);
        }
        break;
    }
    case json::value_t::boolean:
        return member.get<bool>() ? 1 : 0;
    default:
        notANumber(member);
    }
    ParameterBag::convertError(key, whole);
}

double jsonDoubleMember(const json& member)
{
    // Booleans fail this test, unlike in jsonInt32Member, where true reads as 1.
    if (!member.is_number()) {
        notANumber(member);
    }
    return member.get<double>();
}

} // namespace Norvane
