#include "ParameterBag.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "BoundedJson.h"
#include "foundation/Error.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVStatus.h"
#include "OptionWords.h"

namespace Norvane {

using nlohmann::json;
using ValueType = json::value_t;

namespace {

// Option texts come from requests and may hold any bytes: messages and log
// lines replace invalid UTF-8 instead of failing on it.
std::string jsonText(const json& value, int indent = -1, char indentChar = ' ')
{
    return value.dump(indent, indentChar, false, json::error_handler_t::replace);
}

void checkKey(const std::string& key)
{
    if (key.empty()) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("the key must be set");
    }
}

// A member is copied into the bag, written to the log and compared, each
// recursing once per level: one nested beyond the bound is refused before.
// Its text is not quoted, since writing it is what must not happen.
void checkDepth(const std::string& key, const json& member)
{
    if (nestsDeeperThan(member, kMaxJsonDepth - 1)) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not parse %s : %s", key.c_str(), JsonTooDeep().what());
    }
}

// Text numbers are read as the C library reads them: leading white space,
// an optional sign, digits; whatever follows is left to the caller. Each
// scanner returns where reading stopped (the start when nothing was read)
// and whether the number lies inside the range of its result type.
const char* scanSigned(const char* begin, long long& out, bool& inRange)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(begin, &end, 10);
    inRange = errno != ERANGE;
    return end;
}

const char* scanUnsigned(const char* begin, unsigned long long& out, bool& inRange)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(begin, &end, 10);
    // strtoull negates a '-' number in unsigned arithmetic; a negative
    // number is out of range for an unsigned option.
    const char* sign = begin;
    while (std::isspace(static_cast<unsigned char>(*sign))) {
        ++sign;
    }
    inRange = errno != ERANGE && !(*sign == '-' && out != 0);
    return end;
}

template <class T>
T toInteger(const std::string& key, const json& value)
{
    switch (value.type()) {
    case ValueType::number_integer: {
        const auto v = value.get<std::int64_t>();
        if (std::in_range<T>(v)) {
            return static_cast<T>(v);
        }
        break;
    }
    case ValueType::number_unsigned: {
        const auto v = value.get<std::uint64_t>();
        if (std::in_range<T>(v)) {
            return static_cast<T>(v);
        }
        break;
    }
    case ValueType::string: {
        const char* begin = value.get_ref<const std::string&>().c_str();
        bool inRange = false;
        if constexpr (std::is_signed_v<T>) {
            long long v = 0;
            if (scanSigned(begin, v, inRange) != begin && inRange && std::in_range<T>(v)) {
                return static_cast<T>(v);
            }
        } else {
            unsigned long long v = 0;
            if (scanUnsigned(begin, v, inRange) != begin && inRange && std::in_range<T>(v)) {
                return static_cast<T>(v);
            }
        }
        break;
    }
    default:
        break;
    }
    ParameterBag::convertError(key, value);
}

template <class T>
T toFloating(const std::string& key, const json& value)
{
    switch (value.type()) {
    case ValueType::number_integer:
        return static_cast<T>(value.get<std::int64_t>());
    case ValueType::number_unsigned:
        return static_cast<T>(value.get<std::uint64_t>());
    case ValueType::number_float: {
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::fabs(v) <= static_cast<double>(std::numeric_limits<T>::max())) {
            return static_cast<T>(v);
        }
        break;
    }
    case ValueType::string: {
        const char* begin = value.get_ref<const std::string&>().c_str();
        char* end = nullptr;
        errno = 0;
        T v;
        if constexpr (std::is_same_v<T, float>) {
            v = std::strtof(begin, &end);
        } else {
            v = std::strtod(begin, &end);
        }
        // Overflow is out of range; underflow to zero or a subnormal is
        // only lost precision. Written infinities are the function's own forms.
        const bool overflow = errno == ERANGE && std::isinf(v);
        if (end != begin && !overflow) {
            return v;
        }
        break;
    }
    default:
        break;
    }
    ParameterBag::convertError(key, value);
}

struct NamedCode {
    const char* name;
    std::uint32_t code;
};

constexpr NamedCode kColorSpaceNames[] = {
    {"same", NVI_CS_UNKNOWN}, {"GRAYSCALE", NVI_CS_GRAYSCALE}, {"RGB", NVI_CS_RGB},
    {"CMYK", NVI_CS_CMYK},    {"MULTISPECTRAL", NVI_CS_MULTISPECTRAL},
};

constexpr NamedCode kDataTypeNames[] = {
    {"same", NVI_DATATYPE_UNKNOWN}, {"U8", NVI_UINT8},   {"S8", NVI_SINT8},
    {"U16", NVI_UINT16},            {"S16", NVI_SINT16}, {"F32", NVI_FLOAT32},
};

constexpr NamedCode kResampleNames[] = {
    {"NEAREST", static_cast<std::uint32_t>(ResampleMethod::NEAREST)},
    {"BILINEAR", static_cast<std::uint32_t>(ResampleMethod::BILINEAR)},
    {"BICUBIC", static_cast<std::uint32_t>(ResampleMethod::BICUBIC)},
};

template <std::size_t N>
std::uint32_t toNamedCode(const std::string& key, const json& value, const NamedCode (&names)[N])
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        for (const NamedCode& entry : names) {
            if (Utils::equalsIgnoreCase(text, entry.name)) {
                return entry.code;
            }
        }
    }
    ParameterBag::convertError(key, value);
}

// "1,2,3": unsigned decimal numbers, each followed by ',' to go on; reading
// stops at the first place without digits, and the text must end there.
Int16List int16ListFromText(const std::string& key, const json& value)
{
    const std::string& text = value.get_ref<const std::string&>();
    const char* p = text.c_str();
    const char* const textEnd = text.c_str() + text.size();
    Int16List list;
    for (;;) {
        unsigned long long v = 0;
        bool inRange = false;
        const char* next = scanUnsigned(p, v, inRange);
        if (next == p) {
            break;
        }
        if (!inRange || !std::in_range<std::int16_t>(v)) {
            ParameterBag::convertError(key, value);
        }
        list.push_back(static_cast<std::int16_t>(v));
        p = next;
        if (*p != ',') {
            break;
        }
        ++p;
    }
    if (p != textEnd) {
        ParameterBag::convertError(key, value);
    }
    return list;
}

Int16List int16ListFromArray(const std::string& key, const json& value)
{
    Int16List list;
    list.reserve(value.size());
    for (const json& element : value) {
        switch (element.type()) {
        case ValueType::number_integer: {
            const auto v = element.get<std::int64_t>();
            if (!std::in_range<std::int16_t>(v)) {
                ParameterBag::convertError(key, value);
            }
            list.push_back(static_cast<std::int16_t>(v));
            break;
        }
        case ValueType::number_unsigned: {
            const auto v = element.get<std::uint64_t>();
            if (!std::in_range<std::int16_t>(v)) {
                ParameterBag::convertError(key, value);
            }
            list.push_back(static_cast<std::int16_t>(v));
            break;
        }
        case ValueType::number_float: {
            // The fraction is dropped; the comparison also refuses NaN.
            const double v = std::trunc(element.get<double>());
            if (!(v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max())) {
                ParameterBag::convertError(key, value);
            }
            list.push_back(static_cast<std::int16_t>(v));
            break;
        }
        case ValueType::boolean:
            list.push_back(element.get<bool>() ? 1 : 0);
            break;
        default:
            // Any other element is the JSON library's own type error.
            list.push_back(element.get<std::int16_t>());
            break;
        }
    }
    return list;
}

} // namespace

ParameterBag::ParameterBag(const ParameterBag* parent) : parent_(parent) {}

const json& ParameterBag::getValue(const std::string& key) const
{
    checkKey(key);
    for (const ParameterBag* bag = this; bag; bag = bag->parent_) {
        if (const json* value = bag->findOwn(key)) {
            return *value;
        }
    }
    static const json absent;
    return absent;
}

const json* ParameterBag::findOwn(const std::string& key) const
{
    std::shared_lock lock(mutex_);
    const auto it = members_.find(key);
    return it == members_.end() ? nullptr : it->second.get();
}

void ParameterBag::insert(const std::string& key, const json& value)
{
    checkKey(key);
    checkDepth(key, value);
    store(key, value);
}

void ParameterBag::insert(const std::string& key, const std::string& text)
{
    checkKey(key);
    store(key, json(text));
}

void ParameterBag::store(const std::string& key, json value)
{
    auto fresh = std::make_unique<const json>(std::move(value));
    std::unique_lock lock(mutex_);
    reserveRetired(1);
    auto& slot = members_[key];
    if (slot) {
        retired_.push_back({generation_, std::move(slot)});
        ++generation_;
    }
    slot = std::move(fresh);
    isObject_ = true;
    freeUnusedRetired();
}

void ParameterBag::freeUnusedRetired()
{
    if (retired_.empty()) {
        return;
    }
    std::uint64_t oldestReader = generation_;
    {
        const std::lock_guard readersLock(readersMutex_);
        if (!readers_.empty()) {
            oldestReader = *readers_.begin();
        }
    }
    // A value replaced in generation g was visible to scopes begun in g or
    // earlier.
    std::erase_if(retired_, [oldestReader](const Retired& r) { return r.generation < oldestReader; });
}

std::size_t ParameterBag::getRetiredCount() const
{
    std::shared_lock lock(mutex_);
    return retired_.size();
}

ParameterBag::ReadScope::ReadScope(const ParameterBag& bag) : bag_(bag)
{
    // Under the shared lock no replacement runs, so the generation recorded
    // is the one whose values this scope may be handed.
    std::shared_lock lock(bag_.mutex_);
    const std::lock_guard readersLock(bag_.readersMutex_);
    entry_ = bag_.readers_.insert(bag_.generation_);
}

ParameterBag::ReadScope::~ReadScope()
{
    auto& bag = const_cast<ParameterBag&>(bag_);
    std::unique_lock lock(bag.mutex_);
    {
        const std::lock_guard readersLock(bag.readersMutex_);
        bag.readers_.erase(entry_);
    }
    bag.freeUnusedRetired();
}

void ParameterBag::reserveRetired(std::size_t more)
{
    // Reserved ahead so that a replacement cannot fail half way; grown
    // geometrically so that many replacements stay cheap.
    const std::size_t needed = retired_.size() + more;
    if (needed > retired_.capacity()) {
        retired_.reserve(std::max(needed, 2 * retired_.capacity()));
    }
}

void ParameterBag::update(const json& object)
{
    if (!object.is_object()) {
        throw json::type_error::create(312, "cannot use update() with " + std::string(object.type_name()), &object);
    }
    // Everything is copied before the lock is taken, and the members are
    // replaced under one lock so readers see the whole merge or none of it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        checkDepth(it.key(), it.value());
    }
    std::vector<std::pair<const std::string*, std::unique_ptr<const json>>> fresh;
    fresh.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        fresh.emplace_back(&it.key(), std::make_unique<const json>(it.value()));
    }
    std::unique_lock lock(mutex_);
    reserveRetired(fresh.size());
    bool replaced = false;
    for (auto& [key, value] : fresh) {
        auto& slot = members_[*key];
        if (slot) {
            retired_.push_back({generation_, std::move(slot)});
            replaced = true;
        }
        slot = std::move(value);
    }
    if (replaced) {
        ++generation_;
    }
    isObject_ = true;
    freeUnusedRetired();
}

void ParameterBag::dump(std::ostream& out, bool withAncestors) const
{
    json own;
    {
        std::shared_lock lock(mutex_);
        if (isObject_) {
            own = json::object();
            for (const auto& [key, value] : members_) {
                own[key] = *value;
            }
        }
    }
    // As the JSON library's stream output: a field width asks for that
    // indentation with the fill character, and is used up by this text.
    const std::streamsize width = out.width();
    out.width(0);
    const int indent = width > 0 ? static_cast<int>(std::min<std::streamsize>(width, std::numeric_limits<int>::max())) : -1;
    out << jsonText(own, indent, out.fill());
    if (withAncestors && parent_) {
        parent_->dump(out, true);
    }
}

void ParameterBag::convertError(const std::string& key, const json& value)
{
    throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not parse %s : %s", key.c_str(), jsonText(value).c_str());
}

void ParameterBag::missingError(const std::string& key)
{
    throw NV_ERROR(NV_BAD_CONTEXT).appendf("missing '%s' parameter", key.c_str());
}

template <>
std::int32_t ParameterBag::convertValue<std::int32_t>(const std::string& key, const json& value)
{
    return toInteger<std::int32_t>(key, value);
}

template <>
std::uint32_t ParameterBag::convertValue<std::uint32_t>(const std::string& key, const json& value)
{
    return toInteger<std::uint32_t>(key, value);
}

template <>
std::int64_t ParameterBag::convertValue<std::int64_t>(const std::string& key, const json& value)
{
    return toInteger<std::int64_t>(key, value);
}

template <>
std::uint64_t ParameterBag::convertValue<std::uint64_t>(const std::string& key, const json& value)
{
    return toInteger<std::uint64_t>(key, value);
}

template <>
float ParameterBag::convertValue<float>(const std::string& key, const json& value)
{
    return toFloating<float>(key, value);
}

template <>
double ParameterBag::convertValue<double>(const std::string& key, const json& value)
{
    return toFloating<double>(key, value);
}

template <>
bool ParameterBag::convertValue<bool>(const std::string& key, const json& value)
{
    switch (value.type()) {
    case ValueType::boolean:
        return value.get<bool>();
    case ValueType::number_integer:
        return value.get<std::int64_t>() != 0;
    case ValueType::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case ValueType::number_float:
        return std::trunc(value.get<double>()) != 0.0;
    case ValueType::string: {
        const std::string& text = value.get_ref<const std::string&>();
        if (Utils::isTrue(text)) {
            return true;
        }
        if (Utils::isFalse(text)) {
            return false;
        }
        break;
    }
    default:
        break;
    }
    convertError(key, value);
}

template <>
std::string ParameterBag::convertValue<std::string>(const std::string& key, const json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number()) {
        return jsonText(value);
    }
    convertError(key, value);
}

template <>
Int16List ParameterBag::convertValue<Int16List>(const std::string& key, const json& value)
{
    if (value.is_string()) {
        return int16ListFromText(key, value);
    }
    if (value.is_array()) {
        return int16ListFromArray(key, value);
    }
    convertError(key, value);
}

template <>
NVIColorSpace ParameterBag::convertValue<ColorSpaceName>(const std::string& key, const json& value)
{
    return toNamedCode(key, value, kColorSpaceNames);
}

template <>
NVIDataType ParameterBag::convertValue<DataTypeName>(const std::string& key, const json& value)
{
    return toNamedCode(key, value, kDataTypeNames);
}

template <>
ResampleMethod ParameterBag::convertValue<ResampleMethod>(const std::string& key, const json& value)
{
    return static_cast<ResampleMethod>(toNamedCode(key, value, kResampleNames));
}

namespace {

// White space as the "C" locale has it; bytes above 127 never count.
bool isConfigSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One line without its line end (LF, or CR LF); false at the end of the file.
bool readConfigLine(std::FILE* file, std::string& line)
{
    line.clear();
    int c;
    while ((c = std::getc(file)) != EOF) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        line.push_back(char(c));
    }
    return !line.empty();
}

} // namespace

void ParameterBag::readConfigFile(const NVFileSpec& file)
{
    std::FILE* raw = file.fopen("r");
    if (!raw) {
        return; // a file that cannot be opened reads as empty
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(raw, &std::fclose);
    const char* path = file.getUTF8String() ? file.getUTF8String() : "";
    std::string line;
    for (std::uint64_t number = 1; readConfigLine(in.get(), line); ++number) {
        // '#' starts a comment wherever it stands; it has no escape.
        std::size_t end = std::min(line.find('#'), line.size());
        std::size_t begin = 0;
        while (begin < end && isConfigSpace(line[begin])) {
            ++begin;
        }
        if (begin == end) {
            continue; // blank or comment only
        }
        while (end > begin && isConfigSpace(line[end - 1])) {
            --end;
        }
        const std::size_t equals = line.find('=', begin);
        if (equals >= end || equals == begin) {
            const std::string message = std::string(path) + ": error parsing line " + std::to_string(number) +
                                        " ('" + line + "') should be key = value\n";
            std::fwrite(message.data(), 1, message.size(), stderr);
            continue;
        }
        std::size_t keyEnd = equals;
        while (keyEnd > begin && isConfigSpace(line[keyEnd - 1])) {
            --keyEnd;
        }
        std::size_t valueBegin = equals + 1;
        while (valueBegin < end && isConfigSpace(line[valueBegin])) {
            ++valueBegin;
        }
        insert(line.substr(begin, keyEnd - begin), line.substr(valueBegin, end - valueBegin));
    }
}

} // namespace Norvane
