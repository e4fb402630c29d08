/*
 * Keeps message texts in one process-wide table keyed by context string and numeric id.
 * Registration finds or creates the pair's record under a lock and overwrites its texts; lookup
 * walks the same linked lists, contexts first and then ids, and returns a pointer into the record.
 * Errors and warnings share the table, so a warning registered under an error's context and id
 * replaces its text.
 */
#include "orr/messaging/ord_message_registry.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace {

struct text_record {
    std::uint32_t id;
    ord_message_text texts;
    text_record* next;
};

struct context_entry {
    // Only the pointer is kept, so the string must stay valid and unchanged while lookups can
    // still compare against it.
    const char* context;
    text_record* records;
    context_entry* next;
};

// Records live as long as the process; deques keep their addresses stable.
struct registry {
    std::mutex lock;
    std::deque<context_entry> contexts;
    std::deque<text_record> records;
    context_entry* head = nullptr;
};

registry& the_registry()
{
    // Built on the first call, so static initialisers elsewhere can register texts in whatever
    // order they run.
    static registry r;
    return r;
}

// The caller must hold the registry's lock, since the lists are walked and relinked here. With
// `create` false a miss returns null and adds nothing.
text_record* find_record(registry& r, const char* context, std::uint32_t id, bool create)
{
    context_entry* entry = r.head;
    while (entry && std::strcmp(entry->context, context) != 0)
        entry = entry->next;
    if (!entry) {
        if (!create)
            return nullptr;
        entry = &r.contexts.emplace_back(context_entry{context, nullptr, r.head});
        r.head = entry;
    }
    text_record* rec = entry->records;
    while (rec && rec->id != id)
        rec = rec->next;
    if (!rec && create) {
        rec = &r.records.emplace_back(text_record{id, {}, entry->records});
        entry->records = rec;
    }
    return rec;
}

void register_text(const char* context, std::uint32_t id, const char* lead_in, const char* text)
{
    registry& r = the_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    text_record* rec = find_record(r, context, id, true);
    // Resets the whole record, so no field of an earlier registration survives.
    rec->texts = ord_message_text{};
    rec->texts.lead_in = lead_in;
    rec->texts.text = text;
}

} // namespace

void orr_register_error_text(const char* context, std::uint32_t id, const char* lead_in, const char* text)
{
    register_text(context, id, lead_in, text);
}

void orr_register_warning_text(const char* context, std::uint32_t id, const char* lead_in, const char* text)
{
    register_text(context, id, lead_in, text);
}

const ord_message_text* ord_find_message_text(const char* context, std::uint32_t id)
{
    registry& r = the_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    text_record* rec = find_record(r, context, id, false);
    return rec ? &rec->texts : nullptr;
}
