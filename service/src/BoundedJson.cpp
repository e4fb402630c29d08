#include "BoundedJson.h"

#include <utility>
#include <vector>

#include "foundation/StringConversion.h"

namespace Norvane {

using nlohmann::json;

namespace {

// Member names and quoted values come from outside and may be megabytes
// long; a message keeps their start and end, with room for its cause.
constexpr std::size_t kMaxQuotedNameBytes = 64;
constexpr std::size_t kMaxQuotedNumberBytes = 64;
constexpr std::size_t kMaxQuotedTextBytes = 256;

// "'scene.mag' holds " or "it holds " for a value that is no member.
std::string holder(const std::string& member)
{
    if (member.empty()) {
        return "it holds ";
    }
    return "'" + shortenedForMessage(member, kMaxQuotedNameBytes) + "' holds ";
}

// The keys of the objects open while the parser reads, innermost last; an
// array adds an empty step, so that a number inside it is named after the
// member that holds the array.
class MemberTrail {
public:
    void open() { keys_.emplace_back(); }
    void close()
    {
        if (!keys_.empty()) {
            keys_.pop_back();
        }
    }
    void key(const std::string& name)
    {
        if (!keys_.empty()) {
            keys_.back() = name;
        }
    }
    std::string name() const
    {
        std::string out;
        for (const std::string& key : keys_) {
            if (!key.empty()) {
                out += out.empty() ? key : "." + key;
            }
        }
        return out;
    }

private:
    std::vector<std::string> keys_;
};

// The number the library quotes in its overflow text ("... parsing '1e400'").
std::string quotedNumber(const std::string& what)
{
    const std::size_t first = what.find('\'');
    const std::size_t last = what.rfind('\'');
    return first < last ? what.substr(first + 1, last - first - 1) : std::string();
}

} // namespace

JsonTooDeep::JsonTooDeep()
    : JsonRefused(NV_FAILURE, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels")
{
}

JsonTextHoldsNul::JsonTextHoldsNul(const std::string& member, const std::string& text)
    : JsonRefused(NV_BAD_PARAMETER, holder(member) + "a NUL character: " +
                         shortenedForMessage(json(text).dump(-1, ' ', false, json::error_handler_t::replace),
                                             kMaxQuotedTextBytes))
{
}

json parseBoundedJson(const std::string& text)
{
    MemberTrail trail;
    // The library hands its callback the number of arrays and objects that
    // enclose the one being opened.
    const json::parser_callback_t bound = [&trail](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
                throw JsonTooDeep();
            }
            trail.open();
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end: trail.close(); break;
        case json::parse_event_t::key: trail.key(parsed.get_ref<const std::string&>()); break;
        case json::parse_event_t::value: break;
        }
        return true;
    };
    try {
        return json::parse(text, bound);
    } catch (const json::out_of_range& e) {
        // The library's text quotes the whole number, megabytes of digits
        // for a long one, and not the member it belongs to.
        throw JsonNumberOutOfRange(holder(trail.name()) + "a number out of range: " +
                                   shortenedForMessage(quotedNumber(e.what()), kMaxQuotedNumberBytes));
    }
}

void refuseNulTexts(const json& value)
{
    // Each value seen, with the step that holds it and its key there; names
    // are put together only for the text refused, so that long keys over
    // many members cost nothing.
    struct Step {
        const json* value;
        std::size_t holder;
        const std::string* key;
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<Step> steps{{&value, kNone, nullptr}};
    std::vector<std::size_t> open{0};
    while (!open.empty()) {
        const std::size_t at = open.back();
        open.pop_back();
        const json& current = *steps[at].value;
        if (current.is_string()) {
            const std::string& text = current.get_ref<const std::string&>();
            if (text.find('\0') == std::string::npos) {
                continue;
            }
            std::vector<const std::string*> keys;
            for (std::size_t s = at; s != kNone; s = steps[s].holder) {
                if (steps[s].key) {
                    keys.push_back(steps[s].key);
                }
            }
            std::string name;
            for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
                name += name.empty() ? **k : "." + **k;
            }
            throw JsonTextHoldsNul(name, text);
        }
        if (current.is_object()) {
            for (auto it = current.begin(); it != current.end(); ++it) {
                steps.push_back({&it.value(), at, &it.key()});
                open.push_back(steps.size() - 1);
            }
        } else if (current.is_array()) {
            for (const json& element : current) {
                steps.push_back({&element, at, nullptr});
                open.push_back(steps.size() - 1);
            }
        }
    }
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
