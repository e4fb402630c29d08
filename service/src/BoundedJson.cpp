#include "BoundedJson.h"

#include <utility>
#include <vector>

namespace Norvane {

using nlohmann::json;

JsonTooDeep::JsonTooDeep() : std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

json parseBoundedJson(const std::string& text)
{
    // The library hands its callback the number of arrays and objects that
    // enclose the one being opened.
    const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            throw JsonTooDeep();
        }
        return true;
    };
    return json::parse(text, bound);
}

bool nestsDeeperThan(const json& value, std::size_t depth)
{
    // Each array or object still to look into, with its own depth.
    std::vector<std::pair<const json*, std::size_t>> open;
    if (value.is_structured()) {
        open.emplace_back(&value, 1);
    }
    while (!open.empty()) {
        const auto [container, level] = open.back();
        open.pop_back();
        if (level > depth) {
            return true;
        }
        for (const json& member : *container) {
            if (member.is_structured()) {
                open.emplace_back(&member, level + 1);
            }
        }
    }
    return false;
}

} // namespace Norvane
