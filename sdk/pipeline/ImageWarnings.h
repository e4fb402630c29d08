#pragma once
// The warnings said about one image, shared by the reader copies of it that
// serve concurrent requests: damage that every copy meets is logged once per
// image, not once per copy. A reader takes the record current on its thread
// when it is opened (set by whoever opens the copy, for the length of a
// scope); without one each reader says its own warnings once.
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Norvane {

class ImageWarnings {
public:
    // True the first time `key` is claimed. Keys name what is warned about
    // (a file and a part of it), so one record never silences another
    // file's warning.
    bool claim(const std::string& key)
    {
        const std::lock_guard lock(mutex_);
        return said_.insert(key).second;
    }

    // Makes `warnings` (may be null) the record that readers opened on the
    // calling thread take, for the scope's lifetime.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<ImageWarnings> warnings) : warnings_(std::move(warnings)), previous_(current_)
        {
            current_ = &warnings_;
        }
        ~Scope() { current_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<ImageWarnings> warnings_;
        const std::shared_ptr<ImageWarnings>* previous_;
    };

    // The record of the innermost scope on the calling thread; null outside
    // any.
    static std::shared_ptr<ImageWarnings> current() { return current_ != nullptr ? *current_ : nullptr; }

private:
    std::mutex mutex_;
    std::set<std::string> said_;
    static inline thread_local const std::shared_ptr<ImageWarnings>* current_ = nullptr;
};

} // namespace Norvane
