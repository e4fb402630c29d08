#pragma once
// The room under the process's memory limit of the request that the calling
// thread works for. A server books every request's memory in one account
// and lets requests wait their turn for room there; the stages a request
// reads through book what they hold beyond their readers' own bookings (a
// resampler's source strips, what a whole read of a stream without levels
// holds) in the same room, so that a request waits where room is short
// rather than being refused or taking the process past the limit. Set for
// the length of a scope on the thread that runs the request; null outside
// any scope (a stage then books nothing here).
#include <atomic>
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIInterruptDelegate;

class RequestMemory {
public:
    virtual ~RequestMemory() = default;

    // Books `bytes` more for the request, waiting its turn where there is
    // no room, or, for a request that must not wait on its thread, failing
    // with NVI_INTERRUPTED at once (the request then runs again with all it
    // needs booked first). NV_SUCCESS once booked; NV_OUT_OF_MEMORY,
    // without waiting, where `bytes` alone pass the limit; the interrupt's
    // status where the request was stopped while it waited.
    virtual NVStatus grow(std::uint64_t bytes, NVIInterruptDelegate* interrupt) = 0;
    // Gives back `bytes` of what grow booked.
    virtual void shrink(std::uint64_t bytes) = 0;
    // The limit every request's memory stays within.
    virtual std::uint64_t getLimit() const = 0;

    static RequestMemory* current() { return current_; }
    // A number of the current scope that no other scope takes (0 outside
    // any): a stage that booked in a request's memory gives it back only
    // while that request's scope lasts, since the request gives back
    // everything it holds as it ends.
    static std::uint64_t currentScope() { return currentScope_; }

    class Scope {
    public:
        explicit Scope(RequestMemory* memory) : previous(current_), previousScope(currentScope_)
        {
            current_ = memory;
            currentScope_ = nextScope_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Scope()
        {
            current_ = previous;
            currentScope_ = previousScope;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RequestMemory* previous;
        std::uint64_t previousScope;
    };

    // What a stage booked in the memory of the request it reads for, given
    // back at the latest as the request ends.
    class Booking {
    public:
        Booking() = default;
        ~Booking() { giveBack(); }
        Booking(const Booking&) = delete;
        Booking& operator=(const Booking&) = delete;

        // Books `bytes` more in the current request's memory, waiting its
        // turn (see grow); outside any request books nothing and succeeds.
        NVStatus add(std::uint64_t bytes, NVIInterruptDelegate* interrupt)
        {
            RequestMemory* memory = current();
            if (memory == nullptr || bytes == 0)
                return NV_SUCCESS;
            if (memory_ != memory || scope_ != currentScope())
                forget();
            const NVStatus status = memory->grow(bytes, interrupt);
            if (status == NV_SUCCESS) {
                memory_ = memory;
                scope_ = currentScope();
                bytes_ += bytes;
            }
            return status;
        }
        // Gives back all that is booked, where its request still lasts.
        void giveBack()
        {
            if (memory_ != nullptr && bytes_ > 0 && memory_ == current() && scope_ == currentScope())
                memory_->shrink(bytes_);
            forget();
        }
        std::uint64_t getBytes() const { return bytes_; }

    private:
        void forget()
        {
            memory_ = nullptr;
            scope_ = 0;
            bytes_ = 0;
        }
        RequestMemory* memory_ = nullptr;
        std::uint64_t scope_ = 0;
        std::uint64_t bytes_ = 0;
    };

private:
    static inline thread_local RequestMemory* current_ = nullptr;
    static inline thread_local std::uint64_t currentScope_ = 0;
    static inline std::atomic<std::uint64_t> nextScope_{1};
};

} // namespace Norvane
