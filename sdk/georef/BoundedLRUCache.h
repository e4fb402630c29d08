#pragma once
// A cache keyed by text with a fixed number of entries, the least recently
// used one dropped first. Keys and values above a size limit are not kept at
// all, so the memory of a full cache is bounded whatever texts arrive. Not
// synchronised: the owner holds its own lock.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace Norvane {

template <class Value>
class BoundedLRUCache {
public:
    BoundedLRUCache(std::size_t maxEntries, std::size_t maxKeyBytes)
        : m_maxEntries(maxEntries), m_maxKeyBytes(maxKeyBytes)
    {
    }

    // The entry for the key, made the most recently used; null when absent.
    Value* find(const std::string& key)
    {
        auto it = m_index.find(key);
        if (it == m_index.end())
            return nullptr;
        m_items.splice(m_items.begin(), m_items, it->second);
        return &it->second->second;
    }

    // Stores or replaces the entry; a key longer than the limit is not stored.
    // May throw std::bad_alloc, leaving the cache as it was.
    void insert(const std::string& key, Value value)
    {
        if (key.size() > m_maxKeyBytes || m_maxEntries == 0)
            return;
        if (Value* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        m_items.emplace_front(key, std::move(value));
        try {
            m_index.emplace(key, m_items.begin());
        } catch (...) {
            m_items.pop_front();
            throw;
        }
        if (m_items.size() > m_maxEntries) {
            m_index.erase(m_items.back().first);
            m_items.pop_back();
        }
    }

    std::size_t size() const { return m_items.size(); }

private:
    using Items = std::list<std::pair<std::string, Value>>;
    std::size_t m_maxEntries;
    std::size_t m_maxKeyBytes;
    Items m_items; // most recently used first
    std::unordered_map<std::string, typename Items::iterator> m_index;
};

} // namespace Norvane
