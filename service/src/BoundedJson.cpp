#include "BoundedJson.h"

#include <type_traits>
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

// A member's name as messages write it between quotes: a NUL it holds (in
// a payload that may hold them) is written as \u0000, so that the message
// is not cut short there.
std::string quotedName(const std::string& member)
{
    std::string name = shortenedForMessage(member, kMaxQuotedNameBytes);
    for (std::size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at)) {
        name.replace(at, 1, "\\u0000");
    }
    return "'" + name + "'";
}

// "'scene.mag' holds " or "it holds " for a value that is no member.
std::string holder(const std::string& member)
{
    if (member.empty()) {
        return "it holds ";
    }
    return quotedName(member) + " holds ";
}

// A text quoted as JSON, its invalid UTF-8 replaced, cut to its start and end.
std::string quotedText(const std::string& text)
{
    return shortenedForMessage(json(text).dump(-1, ' ', false, json::error_handler_t::replace), kMaxQuotedTextBytes);
}

// The keys of the objects open while the parser reads, innermost last; an
// array adds an empty step, so that a number inside it is named after the
// member that holds the array.
class MemberTrail {
public:
    std::size_t depth() const { return keys_.size(); }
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

// Builds the value with the library's own builder (the one its parse
// function uses), bounding the nesting as arrays and objects open and naming
// the member of a number no option can hold, quoted as it was sent and cut
// short. Such a number is one past a double's range, which the library
// refuses quoting all its digits and not the member, or an integer past the
// 64-bit range, which the library takes as a double: that holds it only
// roughly, and a message quoting it would show another number than the one
// sent ("-9.223372036854776e+18").
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit BoundedDomParser(json& root) : Base(root) {}

    bool start_object(std::size_t length)
    {
        open();
        return Base::start_object(length);
    }
    bool start_array(std::size_t length)
    {
        open();
        return Base::start_array(length);
    }
    bool end_object()
    {
        trail_.close();
        return Base::end_object();
    }
    bool end_array()
    {
        trail_.close();
        return Base::end_array();
    }
    bool key(string_t& name)
    {
        trail_.key(name);
        return Base::key(name);
    }
    // The library reads a number as floating point only when it is written
    // with a fraction or an exponent, or when it is an integer no 64-bit
    // type holds.
    bool number_float(number_float_t value, const string_t& sent)
    {
        if (sent.find_first_of(".eE") == string_t::npos) {
            throw outOfRange(sent);
        }
        return Base::number_float(value, sent);
    }
    // The library's only range error while parsing text is a number past a
    // double's range; the token is the number as sent.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error)
    {
        if constexpr (std::is_same_v<Exception, json::out_of_range>) {
            throw outOfRange(token);
        }
        return Base::parse_error(position, token, error);
    }

private:
    void open()
    {
        if (trail_.depth() >= kMaxJsonDepth) {
            throw JsonTooDeep();
        }
        trail_.open();
    }
    JsonNumberOutOfRange outOfRange(const std::string& sent) const
    {
        return JsonNumberOutOfRange(holder(trail_.name()) + "a number out of range: " +
                                    shortenedForMessage(sent, kMaxQuotedNumberBytes));
    }

    MemberTrail trail_;
};

} // namespace

JsonTooDeep::JsonTooDeep()
    : JsonRefused(NV_FAILURE, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels")
{
}

JsonTextHoldsNul::JsonTextHoldsNul(const std::string& member, const std::string& text)
    : JsonRefused(NV_BAD_PARAMETER, holder(member) + "a NUL character: " + quotedText(text))
{
}

JsonNameHoldsNul::JsonNameHoldsNul(const std::string& object, const std::string& name)
    : JsonRefused(NV_BAD_PARAMETER, "a member name" + (object.empty() ? std::string() : " in " + quotedName(object)) +
                                        " holds a NUL character: " + quotedText(name))
{
}

json parseBoundedJson(const std::string& text)
{
    json value;
    BoundedDomParser parser(value);
    json::sax_parse(text, &parser);
    return value;
}

void refuseNulTexts(const json& value)
{
    // Each value seen, with the step that holds it and its key there; names
    // are put together only for the text or name refused, so that long keys
    // over many members cost nothing.
    struct Step {
        const json* value;
        std::size_t holder;
        const std::string* key;
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<Step> steps{{&value, kNone, nullptr}};
    // "watermark.filepath" for the step of that member; the keys it passes
    // hold no NUL, since each is looked at before the value under it.
    const auto nameOf = [&steps](std::size_t step) {
        std::vector<const std::string*> keys;
        for (std::size_t s = step; s != kNone; s = steps[s].holder) {
            if (steps[s].key) {
                keys.push_back(steps[s].key);
            }
        }
        std::string name;
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            name += name.empty() ? **k : "." + **k;
        }
        return name;
    };
    std::vector<std::size_t> open{0};
    while (!open.empty()) {
        const std::size_t at = open.back();
        open.pop_back();
        const json& current = *steps[at].value;
        if (current.is_string()) {
            const std::string& text = current.get_ref<const std::string&>();
            if (text.find('\0') != std::string::npos) {
                throw JsonTextHoldsNul(nameOf(at), text);
            }
        } else if (current.is_object()) {
            // A name cut short at its NUL would read as another member's.
            for (auto it = current.begin(); it != current.end(); ++it) {
                if (it.key().find('\0') != std::string::npos) {
                    throw JsonNameHoldsNul(nameOf(at), it.key());
                }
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
