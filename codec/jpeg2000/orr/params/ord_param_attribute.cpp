/*
 * Parses attribute patterns, keeps one table of attribute definitions per cluster name, and grows
 * the value arrays of single objects. An object gets its class's table from `of` and asks `define`
 * for each index; the first call parses and publishes the definition, later ones get the same
 * definition back. Published definitions are read without a lock, so they must not change or move
 * afterwards. Values belong to one object, and `grow` takes no lock.
 */
#include "orr/params/ord_param_attribute.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

ord_param_attribute_def::ord_param_attribute_def(
    const char* name_, const char* description_, int flags_, const char* pattern_)
    : name(name_)
    , description(description_)
    , flags(flags_)
    , pattern(pattern_)
    , fields(parse_pattern(pattern_))
    , num_fields(static_cast<int>(fields.size()))
{
}

std::vector<ord_param_field> ord_param_attribute_def::parse_pattern(const char* pattern)
{
    std::vector<ord_param_field> fields;
    const char* p = pattern;
    while (*p) {
        ord_param_field f;
        f.pattern_pos = p;
        // A single-letter field takes one character; a bracketed group makes one field with named
        // values. "(short=2,long=4)" gives kind 'E' with the items short 2 and long 4.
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
                // The name must be non-empty and end at '='. Stopping at a separator, the bracket
                // or the end of the string throws, so an empty group such as "()" is refused.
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

ord_param_table& ord_param_table::of(const char* cluster_name)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<ord_param_table>, std::less<>> tables;
    std::lock_guard<std::mutex> held(lock);
    // The transparent comparator finds an existing table without building a std::string.
    auto it = tables.find(std::string_view(cluster_name));
    if (it == tables.end())
        it = tables.emplace(cluster_name, std::make_unique<ord_param_table>()).first;
    return *it->second;
}

const ord_param_attribute_def& ord_param_table::define(
    std::size_t index, const char* name, const char* description, const char* pattern, int flags)
{
    auto same = [&](const ord_param_attribute_def* d) -> const ord_param_attribute_def& {
        // Equal pointers settle it without strcmp when the same literal comes again.
        if (d->name != name && std::strcmp(d->name, name) != 0)
            throw std::logic_error(std::string("parameter attribute ") + name + " defined where "
                + d->name + " was defined before");
        return *d;
    };
    // Lock-free path once the slot is filled; the acquire load pairs with the release store below,
    // so the definition is seen fully built.
    if (index < kMaxAttributes)
        if (const ord_param_attribute_def* d = defs_[index].load(std::memory_order_acquire))
            return same(d);
    std::lock_guard<std::mutex> held(lock_);
    if (index >= kMaxAttributes)
        throw std::logic_error(std::string("too many parameter attributes: ") + name);
    // Another thread may have filled the slot while this one waited for the lock.
    if (const ord_param_attribute_def* d = defs_[index].load(std::memory_order_relaxed))
        return same(d);
    // Held by pointer, so the definitions stay in place when `owned_` reallocates.
    owned_.push_back(std::make_unique<ord_param_attribute_def>(name, description, flags, pattern));
    const ord_param_attribute_def* d = owned_.back().get();
    defs_[index].store(d, std::memory_order_release);
    count_.store(std::max(count_.load(std::memory_order_relaxed), index + 1), std::memory_order_release);
    return *d;
}

void ord_param_table::set_dependencies(std::initializer_list<const char*> clusters)
{
    // The first list set stays; later calls return here without reading theirs.
    if (dependencies_set_.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> held(lock_);
    if (dependencies_set_.load(std::memory_order_relaxed))
        return;
    std::size_t n = 0;
    for (const char* c : clusters)
        if (n < kMaxDependencies)
            dependencies_[n++] = c;
    // Fits even after four names, since the array has one element more than kMaxDependencies.
    dependencies_[n] = nullptr;
    dependencies_set_.store(true, std::memory_order_release);
}

std::int64_t ord_param_attribute::grow(int records)
{
    if (records <= allocated_records)
        return 0;
    // For example, 4 allocated records asked to hold 5 become 9, while an empty attribute asked
    // for 1 gets exactly 1.
    const int num_fields = def->num_fields;
    // The first record alone when the first is written; beyond it, room to
    // double, as the records of a long attribute come one at a time.
    const int capacity = allocated_records == 0 ? records : allocated_records + records;
    std::unique_ptr<ord_param_value[]> grown(new ord_param_value[static_cast<std::size_t>(capacity) * num_fields]);
    const std::size_t kept = static_cast<std::size_t>(allocated_records) * num_fields;
    std::copy(values.get(), values.get() + kept, grown.get());
    if (allocated_records > 0) {
        const int last = allocated_records - 1;
        for (int r = allocated_records; r < capacity; ++r)
            for (int f = 0; f < num_fields; ++f) {
                grown[static_cast<std::size_t>(r * num_fields + f)].value
                    = grown[static_cast<std::size_t>(last * num_fields + f)].value;
                grown[static_cast<std::size_t>(r * num_fields + f)].is_set = false;
            }
    }
    // Measured first, as value_bytes() depends on allocated_records, which changes below.
    const std::int64_t before = value_bytes();
    values = std::move(grown);
    allocated_records = capacity;
    return value_bytes() - before;
}
