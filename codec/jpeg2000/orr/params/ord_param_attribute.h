#pragma once
// One attribute of a parameter object: a named array of records, each record a
// fixed list of typed fields.

#include <cstdint>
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

struct ord_param_attribute {
    ord_param_attribute(const char* name_, const char* description_, int flags_, const char* pattern_);

    // Splits a pattern into its fields. A pattern that does not parse is a
    // programming error: throws std::invalid_argument carrying the pattern.
    static std::vector<ord_param_field> parse_pattern(const char* pattern);

    ord_param_value& cell(int record, int field) { return values[static_cast<std::size_t>(record * num_fields + field)]; }
    const ord_param_value& cell(int record, int field) const
    {
        return values[static_cast<std::size_t>(record * num_fields + field)];
    }
    // Makes room for `records` records: new records start as unset copies of
    // the last existing one.
    void grow(int records);

    const char* name;
    const char* description;
    int flags;
    const char* pattern;
    std::vector<ord_param_field> fields;
    int num_fields;
    int num_records_known = 0; // as of the last change check
    int num_records = 0;       // records written; later ones read as absent
    std::vector<ord_param_value> values;
    bool derived = false;
    bool parsed = false;
    int allocated_records = 1;
};
