// Attribute strings, textualisation and descriptions of the parameter tree.

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orr/orr_message.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_params.h"

namespace {

// Only the attribute name is checked with this. Spaces after the name are left to the location and
// field readers.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Reads a run of decimal digits as a non-negative index; INT_MAX when it
// overflows (no position has such an index). False without a digit.
bool read_index(const char*& p, int& value)
{
    if (*p < '0' || *p > '9')
        return false;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Clamping after each digit keeps the next step within long long however long the run is.
        // For "99999999999" v is held at INT_MAX from the tenth digit on, and the remaining digits
        // are still consumed, so p ends behind the whole number.
        v = v * 10 + (*p++ - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    value = static_cast<int>(v);
    return true;
}

// The name of `text` matched as a prefix followed by one of `ends` (or the end
// of the text).
bool match_word(const char* text, const std::string& word, const char* ends)
{
    if (std::strncmp(text, word.c_str(), word.size()) != 0)
        return false;
    // Checking the character behind the word keeps a short name from matching the start of a
    // longer one. With names "A" and "AB", the text "AB,1" fails for "A" because 'B' is not in
    // `ends`, and matches "AB".
    char next = text[word.size()];
    return next == '\0' || std::strchr(ends, next) != nullptr;
}

[[noreturn]] void malformed(const char* string, const char* reason)
{
    ord_core_error("Malformed attribute string", ", \"", string, "\"!\n", reason);
}

// `at` points into `string`, so the message quotes the rest of the text from the failing place on.
// Callers use their lookup result straight after calling this, as with `found->second`, so it must
// not return.
[[noreturn]] void problem_at(const char* string, const char* at, const std::string& reason)
{
    ord_core_error("Malformed attribute string", ", \"", string, "\"!\n", "Problem encountered at", " \"", at,
                   "\".\n", reason.c_str());
}

[[noreturn]] void malformed_location(const char* string, const char* reason)
{
    ord_core_error("Malformed location specifier encountered in attribute string", ", \"", string, "\"!\n", reason);
}

std::string list_names(const ord_param_field& f, const char* lead, const char* tail)
{
    std::string s = lead;
    for (std::size_t i = 0; i < f.items.size(); ++i) {
        // The last name is joined with "or" and earlier ones with commas, so three names come out
        // as "a", "b" or "c". A single name gets no separator.
        if (i > 0)
            s += i + 1 == f.items.size() ? " or " : ", ";
        s += "\"" + f.items[i].first + "\"";
    }
    return s + tail;
}

// Location specifiers of an attribute string: ":" and up to three of T<n>,
// C<n>, I<n>. False (with `error` naming the problem) when malformed.
struct location {
    int tile = 0, comp = 0, inst = 0;
    // The flags tell an absent specifier from an explicit 0. They also let read_location refuse a
    // letter that appears twice.
    bool has_tile = false, has_comp = false, has_inst = false;
};

bool read_location(const char*& p, location& loc)
{
    // Without a colon there is nothing to read. This succeeds with all flags false, and the caller
    // fills in its own defaults.
    if (*p != ':')
        return true;
    ++p;
    // Stops on '=' without consuming it, since parse_string_here expects p to stand there.
    // ":T2C0=5" gives tile 2 and component 0 and leaves p at "=5". The letters may come in any
    // order.
    while (*p && *p != '=') {
        char letter = *p++;
        bool* seen = letter == 'T' ? &loc.has_tile : letter == 'C' ? &loc.has_comp : letter == 'I' ? &loc.has_inst : nullptr;
        int* value = letter == 'T' ? &loc.tile : letter == 'C' ? &loc.comp : &loc.inst;
        // The test of `seen` comes first, so for an unknown letter the fallback pointer to `inst`
        // is never written through.
        if (!seen || *seen || !read_index(p, *value))
            return false;
        *seen = true;
    }
    return true;
}

const char* const LOCATION_FORM =
    "Tile specifiers following the the colon must have the form \"T<num>\", while component specifiers must have "
    "the form \"C<num>\" and index specifiers must have the form \"I<num>\". There may be at most one of each!";
const char* const EQUALS_NEEDED =
    "Parameter values must be separated from the attribute name and optional location specifiers by an '=' sign!";

} // namespace

// ---------------------------------------------------------------------------
// Textualisation

void orr_params::write_attribute(orr_message& msg, ord_param_attribute& att)
{
    msg << att.def->name;
    // The colon is written only when a specifier follows. Tile and component indices below 0 mean
    // the object is not tied to one, so an unindexed object with tile 0 and component 1 gives
    // "name:T0C1=", and one with neither gives "name=".
    if (tile_idx_ >= 0 || comp_idx_ >= 0 || indexed_instances_) {
        msg << ":";
        if (tile_idx_ >= 0)
            msg << "T" << tile_idx_;
        if (comp_idx_ >= 0)
            msg << "C" << comp_idx_;
        // Written even for instance 0, because parse_attribute_string demands an index when an
        // indexed attribute is addressed to another tile or component.
        if (indexed_instances_)
            msg << "I" << inst_idx_;
    }
    msg << "=";
    for (int r = 0; r < att.num_records; ++r) {
        if (r > 0)
            msg << ",";
        // Braces go only around records of several fields, where parse_string_here insists on
        // them. A record of one field is read with or without them.
        if (att.def->num_fields > 1)
            msg << "{";
        for (int f = 0; f < att.def->num_fields; ++f) {
            if (f > 0)
                msg << ",";
            const ord_param_value& cell = att.cell(r, f);
            if (!cell.is_set)
                ord_core_error("Attempting to textualize a code-stream parameter attribute, which has only partially "
                               "been set!\nError occurred in attribute",
                               " \"", att.def->name, "\" ", "in field ", f, " of record ", r, ".");
            const ord_param_field& field = att.def->fields[static_cast<std::size_t>(f)];
            switch (field.kind) {
            case 'E': {
                const std::string* name = &field.items.back().first;
                // The first item with the value wins, so where two names share a value the earlier
                // one is written.
                for (const auto& item : field.items)
                    if (item.second == cell.value) {
                        name = &item.first;
                        break;
                    }
                msg << name->c_str();
                break;
            }
            case 'B':
                msg << (cell.value ? "yes" : "no");
                break;
            case 'C':
                textualize_custom_field(msg, att.def->name, f, cell.value);
                break;
            case 'F': {
                char buf[80];
                // The cell keeps the bit pattern of a float in its 32-bit integer, hence bit_cast
                // rather than a numeric conversion. The largest float has 39 digits before the
                // point, so "%f" fits well within 80 characters.
                std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(std::bit_cast<float>(cell.value)));
                msg << buf;
                break;
            }
            case 'L': {
                // An empty set needs a text of its own, as no item would be written for it. The
                // parser reads "0" back as no flags.
                if (cell.value == 0) {
                    msg << "0";
                    break;
                }
                // Flags are joined by "|", the separator the attribute string
                // parser reads, so that the text can be read back.
                std::int32_t written = 0;
                for (const auto& item : field.items) {
                    if (written == cell.value)
                        break;
                    // An item is written only if all its bits are set in the value and it adds at
                    // least one bit not yet written. With items A=1, B=2 and AB=3 in that order,
                    // the value 3 gives "A|B", and the loop stops before AB.
                    if ((cell.value & item.second) == item.second && (written | item.second) != written) {
                        if (written != 0)
                            msg << "|";
                        msg << item.first.c_str();
                        written |= item.second;
                    }
                }
                break;
            }
            default:
                msg << static_cast<int>(cell.value);
                break;
            }
        }
        if (att.def->num_fields > 1)
            msg << "}";
    }
    msg << "\n";
}

void orr_params::textualize_object(orr_message& msg, bool skip_derived)
{
    for (ord_param_attribute& att : attributes_)
        if (att.num_records > 0 && !(att.derived && skip_derived))
            write_attribute(msg, att);
}

void orr_params::textualize_attributes(orr_message& msg, int first_tile, int last_tile, bool skip_derived)
{
    // Here -1 stands for the objects without a tile. With 4 tiles a request for -3 to 9 becomes -1
    // to 3.
    int first = first_tile < -1 ? -1 : first_tile;
    int last = last_tile > num_tiles_ - 1 ? num_tiles_ - 1 : last_tile;
    bool write = true;
    if (tile_idx_ >= 0) {
        // An object tied to a tile narrows the range to that tile. Outside the range it writes
        // nothing itself, but a first cluster must still pass the request on below, so this does
        // not return.
        if (tile_idx_ < first || tile_idx_ > last)
            write = false;
        first = last = tile_idx_;
    }
    // An instance other than 0 writes only its own attributes, without its siblings or the other
    // clusters.
    if (write && inst_idx_ != 0) {
        textualize_object(msg, skip_derived);
        return;
    }
    // Only positions with an object of their own write anything; they come
    // tile by tile, the tile default before the components.
    if (write)
        for (orr_params* e : refs_->all_objects())
            if (e->tile_idx_ >= first && e->tile_idx_ <= last && (comp_idx_ < 0 || e->comp_idx_ == comp_idx_))
                for (; e; e = e->next_inst_)
                    e->textualize_object(msg, skip_derived);
    // Only the first cluster walks the list, so the calls made here do not start the walk again.
    // They get the caller's bounds, not the clamped ones, since each cluster clamps against its
    // own tile count.
    if (first_cluster_ == this)
        for (orr_params* h = next_cluster_; h; h = h->next_cluster_)
            h->textualize_attributes(msg, first_tile, last_tile, skip_derived);
}

// ---------------------------------------------------------------------------
// Descriptions

void orr_params::describe(ord_param_attribute& att, orr_message& msg, bool include_description)
{
    msg << att.def->name;
    std::string letters;
    if (allow_tiles_)
        letters += "T";
    // An attribute that holds for all components is shown without "C", matching parse_string_here,
    // which refuses it in an object tied to a component. An unindexed attribute open to tiles and
    // components reads "name[:<TC>]={...}".
    if (allow_comps_ && !(att.def->flags & ORD_ATTR_ALL_COMPONENTS))
        letters += "C";
    if (indexed_instances_)
        letters += "I";
    if (!letters.empty())
        msg << "[:<" << letters.c_str() << ">]={";
    else
        msg << "={";
    for (int f = 0; f < att.def->num_fields; ++f) {
        if (f > 0)
            msg << ",";
        const ord_param_field& field = att.def->fields[static_cast<std::size_t>(f)];
        switch (field.kind) {
        case 'I': msg << "<int>"; break;
        case 'F': msg << "<float>"; break;
        case 'B': msg << "<yes/no>"; break;
        case 'C': msg << "<custom int>"; break;
        default: {
            msg << (field.kind == 'E' ? "ENUM<" : "FLAGS<");
            // Names are separated as the parser expects them: a comma between enum choices, of
            // which one is given, and "|" between flags, which may be combined.
            for (std::size_t i = 0; i < field.items.size(); ++i) {
                if (i > 0)
                    msg << (field.kind == 'E' ? "," : "|");
                msg << field.items[i].first.c_str();
            }
            msg << ">";
        }
        }
    }
    msg << "}" << ((att.def->flags & ORD_ATTR_MULTI_RECORD) ? ",...\n" : "\n");
    if (include_description)
        msg << "\t" << att.def->description << "\n";
}

void orr_params::describe_attribute(const char* name, orr_message& msg, bool include_description)
{
    ord_param_attribute* att = find_attribute(name);
    if (!att)
        ord_core_error("\"orr_params::describe_attribute\" invoked with an invalid attribute identifier", ", \"", name,
                       "\".");
    describe(*att, msg, include_description);
}

void orr_params::describe_attributes(orr_message& msg, bool include_description)
{
    for (ord_param_attribute& att : attributes_)
        describe(att, msg, include_description);
}

// ---------------------------------------------------------------------------
// Attribute strings

bool orr_params::parse_attribute_string(const char* string)
{
    // Finds the attribute by name, works out which object the string addresses, and either parses
    // it here or hands the whole string to that object. False means that no attribute of that name
    // was found, while a malformed string is reported as an error.
    const char* p = string;
    while (*p && *p != ':' && *p != '=') {
        if (is_space(*p))
            malformed(string, "White space characters are illegal!");
        ++p;
    }
    std::size_t name_len = static_cast<std::size_t>(p - string);
    ord_param_attribute* att = nullptr;
    // The length is compared as well as the characters, so a name that is only the beginning of
    // another does not match.
    for (ord_param_attribute& a : attributes_)
        if (std::strlen(a.def->name) == name_len && std::strncmp(a.def->name, string, name_len) == 0)
            att = &a;
    if (!att) {
        // Only the first cluster asks the others, which keeps the search from recursing through
        // the list again. The first cluster that knows the name takes the string.
        if (first_cluster_ == this)
            for (orr_params* h = next_cluster_; h; h = h->next_cluster_)
                if (h->parse_attribute_string(string))
                    return true;
        return false;
    }
    if (*p == '\0') {
        orr_error e("Orrery Core Error:\n");
        e << "Attribute" << " \"" << att->def->name << "\" " << "is missing parameters:\n\n\t";
        describe(*att, e, false);
        e << "\n" << EQUALS_NEEDED << "\n";
    }
    location loc;
    if (!read_location(p, loc))
        malformed_location(string, LOCATION_FORM);
    // Missing specifiers default to this object's own position. In an object with tile -1 and
    // component -1, ":C1" therefore means component 1 with no tile.
    int t = loc.has_tile ? loc.tile : tile_idx_;
    int c = loc.has_comp ? loc.comp : comp_idx_;
    int i = loc.inst;
    if (loc.has_inst) {
        if (!indexed_instances_)
            malformed_location(string, "This type of parameter cannot be used with an index specifier (i.e., a "
                                       "specifier of the form \"I<num>\").");
    } else if (t == tile_idx_ && c == comp_idx_) {
        // The string addresses this very position, so without an index it stays with the instance
        // it was given to.
        i = inst_idx_;
    } else if (indexed_instances_) {
        malformed_location(string, "You must supply an index specifier of the form \"I<num>\" for this type of "
                                   "parameter.");
    } else {
        i = 0;
    }
    // The target parses the same string from the start, because it must find its own copy of the
    // attribute. It resolves the same specifiers to its own indices, so the string is not passed
    // on a second time.
    if (t != tile_idx_ || c != comp_idx_ || i != inst_idx_) {
        orr_params* target = access_instance(t, c, i, false);
        if (!target)
            ord_core_error("Attribute string", ", \"", string, "\", ", "refers to a non-existent tile-component!");
        return target->parse_attribute_string(string);
    }
    return parse_string_here(string, p, *att);
}

bool orr_params::parse_string_here(const char* string, const char* p, ord_param_attribute& att)
{
    if (marked_)
        ord_core_error("Illegal attempt to modify a `orr_params' object which has already been marked!");
    if ((att.def->flags & ORD_ATTR_ALL_COMPONENTS) && comp_idx_ >= 0)
        ord_core_error("Attempt to set a non-tile-specific code-stream attribute in a specific component!\nProblem "
                       "occurred while parsing the attribute string",
                       ", \"", string, "\".");
    if (*p != '=')
        malformed(string, EQUALS_NEEDED);
    // Further strings for an unindexed attribute go down the chain of instances, one object per
    // string, and a new instance is made at the end. The third such string is passed from the
    // first object to the second and on to the third. An attribute parsed without records does not
    // count as taken.
    if (att.parsed && att.num_records > 0) {
        if (allow_instances_ && !indexed_instances_) {
            orr_params* next = next_inst_ ? next_inst_ : new_instance();
            if (next)
                return next->parse_string_here(string, p, *next->find_attribute(att.def->name));
        }
        ord_core_error("The supplied attribute string", ", \"", string, "\", ",
                       "refers to code-stream parameters which have already been parsed out of some string.  "
                       "Moreover, multiple instances of this attribute are not permitted here!");
    }
    delete_unparsed_attribute(att.def->name);
    att.parsed = true;
    ++p;
    // "name=" with nothing behind it is accepted and marks the attribute as parsed, with no
    // records read.
    if (*p == '\0') {
        empty_ = false;
        return true;
    }
    bool changed = false;
    // Whatever follows a record must be a comma, so leftovers are caught at the next round.
    // "12abc" reads 12 as record 0, then fails at "abc" because no comma stands there.
    for (int r = 0; *p; ++r) {
        if (r > 0) {
            if (*p != ',')
                problem_at(string, p, "Records must be separated by commas.");
            ++p;
            if (!(att.def->flags & ORD_ATTR_MULTI_RECORD))
                malformed(string, "Attribute does not support multiple parameter records!");
        }
        bool braced = *p == '{';
        if (braced)
            ++p;
        else if (att.def->num_fields > 1)
            problem_at(string, p, "Records must be enclosed by curly braces, i.e., '{' and '}'.");
        // A record past those known counts as a change whatever it holds. Storage must be grown
        // before att.cell(r, f) is used below.
        if (r >= att.num_records_known) {
            if (r >= att.allocated_records)
                grow_values(att, r + 1);
            att.num_records_known = r + 1;
            changed = true;
        }
        if (r >= att.num_records)
            att.num_records = r + 1;
        for (int f = 0; f < att.def->num_fields; ++f) {
            if (f > 0) {
                if (*p != ',')
                    problem_at(string, p, "Fields must be separated by commas.");
                ++p;
            }
            const ord_param_field& field = att.def->fields[static_cast<std::size_t>(f)];
            std::int32_t value = 0;
            switch (field.kind) {
            case 'I': {
                char* end = nullptr;
                errno = 0;
                long v = std::strtol(p, &end, 10);
                // strtol skips leading blanks and accepts an empty number as 0, so the first
                // characters are checked separately: " 5" and "-" are both refused. The limits
                // matter where long is wider than int.
                bool digit_first = (p[0] >= '0' && p[0] <= '9') ||
                                   ((p[0] == '-' || p[0] == '+') && p[1] >= '0' && p[1] <= '9');
                if (!digit_first || errno == ERANGE || v < INT_MIN || v > INT_MAX)
                    problem_at(string, p, "Expected an integer field.");
                value = static_cast<std::int32_t>(v);
                p = end;
                break;
            }
            case 'F': {
                char* end = nullptr;
                double v = std::strtod(p, &end);
                bool digits = false;
                // strtod also accepts words such as "inf" and "nan". Asking for at least one digit
                // in the consumed text refuses them.
                for (const char* q = p; q < end; ++q)
                    digits = digits || (*q >= '0' && *q <= '9');
                if (end == p || !digits)
                    problem_at(string, p, "Expected a floating point field.");
                value = std::bit_cast<std::int32_t>(static_cast<float>(v));
                p = end;
                break;
            }
            case 'B':
                if (match_word(p, "yes", ",}")) {
                    value = 1;
                    p += 3;
                } else if (match_word(p, "no", ",}")) {
                    p += 2;
                } else {
                    problem_at(string, p, "Expected a boolean field identifier, i.e., one of \"yes\" or \"no\".");
                }
                break;
            case 'C': {
                int v = 0;
                // The override reports how many characters it consumed, and p moves on by that
                // much. Zero or less means the text was not understood.
                int used = parse_custom_field(p, att.def->name, f, v);
                if (used <= 0)
                    problem_at(string, p, "Attempt to parse custom string representation failed.  Read usage "
                                          "information carefully.");
                value = v;
                p += used;
                break;
            }
            case 'E': {
                const std::pair<std::string, int>* found = nullptr;
                for (const auto& item : field.items)
                    if (!found && match_word(p, item.first, ",}"))
                        found = &item;
                if (!found)
                    problem_at(string, p, list_names(field, "Expected one of the identifiers, ", "."));
                value = found->second;
                p += found->first.size();
                break;
            }
            default: { // flag set
                // "0" must stand alone, followed by a comma, a brace or the end. It leaves value
                // at 0, the counterpart of what write_attribute writes for an empty set.
                if (match_word(p, "0", ",}")) {
                    ++p;
                    break;
                }
                for (;;) {
                    const std::pair<std::string, int>* found = nullptr;
                    for (const auto& item : field.items)
                        if (!found && match_word(p, item.first, ",}|"))
                            found = &item;
                    if (!found)
                        problem_at(string, p,
                                   list_names(field, "Expected one or more of the identifiers, ",
                                              ", separated by `|' symbols."));
                    // Flags are merged by OR, so naming one twice has no further effect. "A|B"
                    // with A=1 and B=2 gives 3, and a "|" must be followed by another name.
                    value |= found->second;
                    p += found->first.size();
                    if (*p != '|')
                        break;
                    ++p;
                }
            }
            }
            ord_param_value& cell = att.cell(r, f);
            // Only a cell that was unset or held another value counts as a change, so parsing
            // values already in place does not mark the object as changed.
            if (!cell.is_set || cell.value != value)
                changed = true;
            cell.value = value;
            cell.is_set = true;
        }
        if (braced) {
            if (*p != '}')
                problem_at(string, p, "Opening brace for record is not matched by a closing brace.");
            ++p;
        }
    }
    if (changed && !changed_)
        mark_changed();
    empty_ = false;
    return true;
}

bool orr_params::parse_attribute_string(const char* string, int tile_idx)
{
    const char* p = string;
    while (*p && *p != ':' && *p != '=')
        ++p;
    location loc;
    if (!read_location(p, loc))
        malformed_location(string, LOCATION_FORM);
    // A string without "T" belongs to tile_idx -1. ":T3C1" is taken only for 3, and a string for
    // another tile gives false before its name is looked up. False can also mean that the name is
    // unknown.
    if ((loc.has_tile ? loc.tile : -1) != tile_idx)
        return false;
    return parse_attribute_string(string);
}

// Resolves a string the way parse_attribute_string does, but reads no values. Blanks in the name,
// an unknown name, a bad location or a missing index give null instead of an error.
orr_params* orr_params::find_string_target(const char* string, const char*& name)
{
    const char* p = string;
    while (*p && *p != ':' && *p != '=') {
        if (is_space(*p))
            return nullptr;
        ++p;
    }
    std::size_t name_len = static_cast<std::size_t>(p - string);
    ord_param_attribute* att = nullptr;
    for (ord_param_attribute& a : attributes_)
        if (std::strlen(a.def->name) == name_len && std::strncmp(a.def->name, string, name_len) == 0)
            att = &a;
    if (!att) {
        if (first_cluster_ == this)
            for (orr_params* h = next_cluster_; h; h = h->next_cluster_)
                if (orr_params* found = h->find_string_target(string, name))
                    return found;
        return nullptr;
    }
    // Set before the location is read, so `name` may have been changed even when the result is
    // null.
    name = att->def->name;
    location loc;
    if (!read_location(p, loc))
        return nullptr;
    int t = loc.has_tile ? loc.tile : tile_idx_;
    int c = loc.has_comp ? loc.comp : comp_idx_;
    int i = loc.has_inst ? loc.inst : 0;
    if (!loc.has_inst) {
        if (t == tile_idx_ && c == comp_idx_)
            i = inst_idx_;
        else if (indexed_instances_)
            return nullptr;
    }
    if (t == tile_idx_ && c == comp_idx_ && i == inst_idx_)
        return this;
    orr_params* target = access_instance(t, c, i, false);
    // When the addressed object cannot be had, the answer is the object the search had reached,
    // not null.
    if (!target)
        return this;
    return target->find_string_target(string, name);
}
