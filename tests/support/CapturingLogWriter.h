/*
 * Swaps itself in as the process log writer on construction and puts the former one back on
 * destruction, so nested instances must end in the reverse order of their creation. Lines that
 * pass the level filter are stored under a mutex that the queries take too, so threads may log
 * while a test looks.
 */
#pragma once
// A log writer for tests: keeps every line it is given, and while alive is
// the process log writer.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/NVIOLogWriterInf.h"
#include "foundation/NVLogHandle.h"

namespace Norvane::test {

class CapturingLogWriter : public NVIOLogWriterInf {
public:
    explicit CapturingLogWriter(std::int32_t level = NV_LOG_DEBUG) : m_level(level)
    {
        // Read before the next line replaces it; afterwards the former writer could no longer be
        // found.
        m_previous = NVLogHandle::getProcessLogWriter();
        NVLogHandle::setProcessLogWriter(this);
    }
    ~CapturingLogWriter() override { NVLogHandle::setProcessLogWriter(m_previous); }

    void setLevel(std::int32_t level) override
    {
        const std::lock_guard lock(m_mutex);
        m_level = level;
    }
    std::int32_t getLevel() const override
    {
        const std::lock_guard lock(m_mutex);
        return m_level;
    }
    void write(std::uint32_t level, const char* text) override
    {
        const std::lock_guard lock(m_mutex);
        // Levels above m_level are dropped. A null text is kept as an empty line, so it still
        // counts.
        if (std::int32_t(level) <= m_level) {
            m_lines.emplace_back(text ? text : "");
        }
    }

    // Returns a copy, so the caller can walk it without the lock while logging goes on.
    std::vector<std::string> lines() const
    {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool contains(const std::string& line) const
    {
        const std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    std::size_t count(const std::string& line) const
    {
        const std::lock_guard lock(m_mutex);
        return std::size_t(std::count(m_lines.begin(), m_lines.end(), line));
    }
    void clear()
    {
        const std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::int32_t m_level;
    std::vector<std::string> m_lines;
    // Not owned: it must outlive this object, whose destructor reinstalls it.
    NVIOLogWriterInf* m_previous = nullptr;
};

} // namespace Norvane::test
