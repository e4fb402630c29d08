#pragma once
// The worker's options: each bag holds a JSON object and points to a parent
// bag; lookups walk from a bag to its parents, so nearer bags override
// farther ones (request over server over configuration file, job over
// configuration file). Typed getters accept JSON values and text alike,
// since query arguments and configuration lines are always text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/NVITypes.h"
#include "ResampleMethod.h"

namespace Norvane {

class NVFileSpec;

// Colour-space and data-type codes share their integer type with plain
// numbers, so these tags select the conversions from their names
// ("RGB", "U16", "same", ...). convertValue<ColorSpaceName> yields an
// NVIColorSpace, convertValue<DataTypeName> an NVIDataType.
struct ColorSpaceName {
    using Value = NVIColorSpace;
};
struct DataTypeName {
    using Value = NVIDataType;
};

// A list of 16-bit integers, such as a band map.
using Int16List = std::vector<std::int16_t>;

// What convertValue<T> returns: T itself, or the code a name tag stands for.
template <class T>
struct BagValueType {
    using type = T;
};
template <>
struct BagValueType<ColorSpaceName> {
    using type = NVIColorSpace;
};
template <>
struct BagValueType<DataTypeName> {
    using type = NVIDataType;
};
template <class T>
using BagValue = typename BagValueType<T>::type;

class ParameterBag {
public:
    // An empty bag (its value is JSON null) that falls back on the parent.
    // The parent is not owned and must outlive this bag.
    explicit ParameterBag(const ParameterBag* parent = nullptr);

    ParameterBag(const ParameterBag&) = delete;
    ParameterBag& operator=(const ParameterBag&) = delete;

    // Marks a reader of the bag for its lifetime: every value the reader
    // may have been handed stays alive and unchanged until the scope ends,
    // whatever is inserted or updated meanwhile. Threads that read a bag
    // while another thread changes it (requests reading the server bag
    // during "update-config") read inside a scope; values replaced since are
    // freed once no scope that could have seen them is left.
    class ReadScope {
    public:
        explicit ReadScope(const ParameterBag& bag);
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        const ParameterBag& bag_;
        std::multiset<std::uint64_t>::iterator entry_;
    };

    // The value of the key in the nearest bag of the chain that holds it,
    // even when that value is null; a shared null when no bag holds it.
    // The reference stays valid, and the value unchanged, while a read scope
    // of the bag is open, or otherwise until the bag's next change.
    const nlohmann::json& getValue(const std::string& key) const;

    // Replaced values not yet freed because a read scope may still use them.
    std::size_t getRetiredCount() const;

    // Sets the key in this bag's own object, replacing what it held. A value
    // nested deeper than the JSON bound fails with code 3 naming the key.
    void insert(const std::string& key, const nlohmann::json& value);
    // Stores the text as a JSON string.
    void insert(const std::string& key, const std::string& text);
    void insert(const std::string& key, const char* text) { insert(key, std::string(text ? text : "")); }
    // A literal null stores JSON null rather than an empty text.
    void insert(const std::string& key, std::nullptr_t) { insert(key, nlohmann::json()); }

    // Replaces each top-level member of this bag's object by the member of
    // the same key of the argument (no deep merge). A value that is not an
    // object fails with the JSON library's type error 312; a member nested
    // deeper than the JSON bound fails with code 3 and changes nothing.
    void update(const nlohmann::json& object);

    // Writes this bag's own value as JSON text: compact, or indented by the
    // stream's field width when one is set. With ancestors, the text of
    // each parent follows directly.
    void dump(std::ostream& out, bool withAncestors = false) const;

    // Reads a configuration file of "key = value" lines into this bag, each
    // value as a JSON string. A malformed line is reported on standard error
    // and skipped; a file that cannot be opened reads as empty.
    void readConfigFile(const NVFileSpec& file);

    // The value as T, or the conversion error; the key serves the message only.
    template <class T>
    static BagValue<T> convertValue(const std::string& key, const nlohmann::json& value);

    // The converted value when the key is present (not null), else the default.
    template <class T>
    BagValue<T> getValue(const std::string& key, const BagValue<T>& defaultValue = BagValue<T>()) const
    {
        const nlohmann::json& value = getValue(key);
        return value.is_null() ? defaultValue : convertValue<T>(key, value);
    }

    // The converted value; an absent key is an error with code 4.
    template <class T>
    BagValue<T> getRequiredValue(const std::string& key) const
    {
        const nlohmann::json& value = getValue(key);
        if (value.is_null()) {
            missingError(key);
        }
        return convertValue<T>(key, value);
    }

    // Throws the conversion error (code 3) naming the key and the value.
    [[noreturn]] static void convertError(const std::string& key, const nlohmann::json& value);

private:
    [[noreturn]] static void missingError(const std::string& key);

    // This bag's own member, or null.
    const nlohmann::json* findOwn(const std::string& key) const;
    // Installs a value under the exclusive lock, retiring the one it replaces.
    void store(const std::string& key, nlohmann::json value);
    // Makes room for that many more retired values; called with the lock held.
    void reserveRetired(std::size_t more);
    // Frees the retired values no open read scope can use; called with the
    // exclusive lock held.
    void freeUnusedRetired();

    const ParameterBag* parent_;

    // The server bag is read by every request thread while "update-config"
    // merges into it, and lookups hand out references. Each member therefore
    // lives in its own immutable heap value: lookups hold the shared lock only
    // to find it, a replacement swaps the pointer under the exclusive lock,
    // and the replaced value is retired, tagged with the generation it was
    // replaced in. A read scope records the generation it began in; a
    // retired value is freed once every open scope began after it was
    // replaced, so no reference handed out earlier sees it change or vanish.
    mutable std::shared_mutex mutex_;
    bool isObject_ = false; // false until the first insert or update: the value is null
    std::map<std::string, std::unique_ptr<const nlohmann::json>, std::less<>> members_;
    struct Retired {
        std::uint64_t generation;
        std::unique_ptr<const nlohmann::json> value;
    };
    std::vector<Retired> retired_;
    std::uint64_t generation_ = 0;
    // The generations the open read scopes began in; under readersMutex_,
    // taken after mutex_ when both are needed.
    mutable std::mutex readersMutex_;
    mutable std::multiset<std::uint64_t> readers_;
};

template <>
std::int32_t ParameterBag::convertValue<std::int32_t>(const std::string& key, const nlohmann::json& value);
template <>
std::uint32_t ParameterBag::convertValue<std::uint32_t>(const std::string& key, const nlohmann::json& value);
template <>
std::int64_t ParameterBag::convertValue<std::int64_t>(const std::string& key, const nlohmann::json& value);
template <>
std::uint64_t ParameterBag::convertValue<std::uint64_t>(const std::string& key, const nlohmann::json& value);
template <>
float ParameterBag::convertValue<float>(const std::string& key, const nlohmann::json& value);
template <>
double ParameterBag::convertValue<double>(const std::string& key, const nlohmann::json& value);
template <>
bool ParameterBag::convertValue<bool>(const std::string& key, const nlohmann::json& value);
template <>
std::string ParameterBag::convertValue<std::string>(const std::string& key, const nlohmann::json& value);
template <>
Int16List ParameterBag::convertValue<Int16List>(const std::string& key, const nlohmann::json& value);
template <>
NVIColorSpace ParameterBag::convertValue<ColorSpaceName>(const std::string& key, const nlohmann::json& value);
template <>
NVIDataType ParameterBag::convertValue<DataTypeName>(const std::string& key, const nlohmann::json& value);
template <>
ResampleMethod ParameterBag::convertValue<ResampleMethod>(const std::string& key, const nlohmann::json& value);

} // namespace Norvane
