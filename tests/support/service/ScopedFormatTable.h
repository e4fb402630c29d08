#pragma once
// The one seam through which tests observe or replace what the worker builds:
// a copy of the format table in use, edited by the test and made current
// while the object lives. Copies nest: each starts from the table in use and
// puts back the one it found.
#include <atomic>
#include <utility>

#include "WorkerFormatTable.h"

namespace Norvane::test {

class ScopedFormatTable {
public:
    ScopedFormatTable()
        : m_table(formatTable()), m_previous(&formatTable() == &builtInFormatTable() ? nullptr : &formatTable())
    {
    }
    ~ScopedFormatTable() { setFormatTable(m_previous); }
    ScopedFormatTable(const ScopedFormatTable&) = delete;
    ScopedFormatTable& operator=(const ScopedFormatTable&) = delete;

    WorkerFormatTable& get() { return m_table; }
    StageReplacements& replaced() { return m_table.replaced; }
    // Makes the edited table current.
    void apply() { setFormatTable(&m_table); }

private:
    WorkerFormatTable m_table;
    const WorkerFormatTable* m_previous;
};

// A plain function for a table slot that calls a member function on the
// object the class names as its current one (Class::current, an atomic
// pointer), so that a test double with state can fill slots of the table.
template <auto Method>
struct CallCurrent;

template <typename Class, typename Result, typename... Args, Result (Class::*Method)(Args...)>
struct CallCurrent<Method> {
    static Result call(Args... args) { return (Class::current.load()->*Method)(std::forward<Args>(args)...); }
};

// Makes the object its class's current one while alive; puts back the one
// it found.
template <typename Class>
class ScopedCurrent {
public:
    explicit ScopedCurrent(Class* object) : m_previous(Class::current.exchange(object)) {}
    ~ScopedCurrent() { Class::current.store(m_previous); }
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

private:
    Class* m_previous;
};

} // namespace Norvane::test
