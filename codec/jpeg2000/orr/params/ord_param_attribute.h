#pragma once
// One attribute of a parameter object: a named array of records, each record a
// fixed list of typed fields. What an attribute is (its name, description,
// flags and the fields its pattern gives) is the same for every object of a
// class: it is made once per class, by the first object made, and shared
// (ord_param_table); an object holds only its values, made when it is first
// given one. A header may make an object for each of thousands of
// components, and most of a class's attributes stay empty in most objects.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Attribute flags.
constexpr int ORD_ATTR_MULTI_RECORD = 1; // several records allowed
constexpr int ORD_ATTR_CAN_EXTRAPOLATE = 2; // a read past the last record returns the last
constexpr int ORD_ATTR_ALL_COMPONENTS = 4; // never component-specific

// One field of a record as its pattern describes it.
struct ord_param_field {
    // 'I' integer, 'F' float, 'B' boolean, 'C' custom integer, 'E' enumeration,
    // 'L' flag set.
    char kind = 'I';
    const char* pattern_pos = nullptr; // the field's code within the pattern
    std::vector<std::pair<std::string, int>> items; // enumeration or flag names
};

struct ord_param_value {
    std::int32_t value = 0; // floats are held as their bit pattern
    bool is_set = false;
};

// What an attribute is, shared by every object of its class.
struct ord_param_attribute_def {
    ord_param_attribute_def(const char* name_, const char* description_, int flags_, const char* pattern_);

    // Splits a pattern into its fields. A pattern that does not parse is a
    // programming error: throws std::invalid_argument carrying the pattern.
    static std::vector<ord_param_field> parse_pattern(const char* pattern);

    const char* name;
    const char* description;
    int flags;
    const char* pattern;
    std::vector<ord_param_field> fields;
    int num_fields;
};

// The attribute definitions of one class of parameter objects (one cluster
// name), in the order its constructor defines them, and the clusters it
// depends on. Made by the first object of the class and used by every later
// one, on any thread; lives as long as the process.
class ord_param_table {
public:
    static constexpr std::size_t kMaxAttributes = 64;
    static constexpr std::size_t kMaxDependencies = 4;

    static ord_param_table& of(const char* cluster_name);

    // The definition at `index` (the constructor's `index`th), made by the
    // first object that asks. A class whose objects define their attributes
    // differently is a programming error: throws std::logic_error.
    const ord_param_attribute_def& define(
        std::size_t index, const char* name, const char* description, const char* pattern, int flags);
    // How many attributes an object of the class has (as far as known).
    std::size_t size() const { return count_.load(std::memory_order_acquire); }

    void set_dependencies(std::initializer_list<const char*> clusters);
    // Null-terminated.
    const char* const* dependencies() const { return dependencies_; }

private:
    std::mutex lock_;
    std::array<std::atomic<const ord_param_attribute_def*>, kMaxAttributes> defs_ {};
    std::vector<std::unique_ptr<ord_param_attribute_def>> owned_;
    std::atomic<std::size_t> count_ { 0 };
    std::atomic<bool> dependencies_set_ { false };
    const char* dependencies_[kMaxDependencies + 1] = { nullptr, nullptr, nullptr, nullptr, nullptr };
};

// An attribute's values in one object.
struct ord_param_attribute {
    explicit ord_param_attribute(const ord_param_attribute_def& d)
        : def(&d)
    {
    }

    ord_param_value& cell(int record, int field) { return values[static_cast<std::size_t>(record * def->num_fields + field)]; }
    const ord_param_value& cell(int record, int field) const
    {
        return values[static_cast<std::size_t>(record * def->num_fields + field)];
    }
    // Makes room for `records` records: new records start as unset copies of
    // the last existing one. The bytes the values took more.
    std::int64_t grow(int records);
    // The bytes the values take.
    std::int64_t value_bytes() const
    {
        return static_cast<std::int64_t>(allocated_records) * def->num_fields
            * static_cast<std::int64_t>(sizeof(ord_param_value));
    }

    const ord_param_attribute_def* def;
    std::unique_ptr<ord_param_value[]> values; // allocated_records records, none until the first is written
    int num_records_known = 0; // as of the last change check
    int num_records = 0;       // records written; later ones read as absent
    int allocated_records = 0;
    bool derived = false;
    bool parsed = false;
};
