#include "orr/params/ord_param_attribute.h"

#include <cstdlib>
#include <stdexcept>

ord_param_attribute::ord_param_attribute(const char* name_, const char* description_, int flags_,
                                         const char* pattern_)
    : name(name_), description(description_), flags(flags_), pattern(pattern_), fields(parse_pattern(pattern_)),
      num_fields(static_cast<int>(fields.size()))
{
    values.resize(static_cast<std::size_t>(num_fields));
}

std::vector<ord_param_field> ord_param_attribute::parse_pattern(const char* pattern)
{
    std::vector<ord_param_field> fields;
    const char* p = pattern;
    while (*p) {
        ord_param_field f;
        f.pattern_pos = p;
        if (*p == 'I' || *p == 'F' || *p == 'B' || *p == 'C') {
            f.kind = *p++;
        } else if (*p == '(' || *p == '[') {
            char close = *p == '(' ? ')' : ']';
            char sep = *p == '(' ? ',' : '|';
            f.kind = *p == '(' ? 'E' : 'L';
            ++p;
            for (;;) {
                const char* eq = p;
                while (*eq && *eq != '=' && *eq != sep && *eq != close)
                    ++eq;
                if (*eq != '=' || eq == p)
                    throw std::invalid_argument(pattern);
                char* end = nullptr;
                long v = std::strtol(eq + 1, &end, 10);
                if (end == eq + 1 || (*end != sep && *end != close))
                    throw std::invalid_argument(pattern);
                f.items.emplace_back(std::string(p, eq), static_cast<int>(v));
                p = end + 1;
                if (*end == close)
                    break;
            }
        } else {
            throw std::invalid_argument(pattern);
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

void ord_param_attribute::grow(int records)
{
    if (records <= allocated_records)
        return;
    int capacity = allocated_records + records;
    values.resize(static_cast<std::size_t>(capacity * num_fields));
    int last = allocated_records - 1;
    for (int r = allocated_records; r < capacity; ++r)
        for (int f = 0; f < num_fields; ++f) {
            values[static_cast<std::size_t>(r * num_fields + f)].value = values[static_cast<std::size_t>(last * num_fields + f)].value;
            values[static_cast<std::size_t>(r * num_fields + f)].is_set = false;
        }
    allocated_records = capacity;
}
