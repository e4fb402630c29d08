#pragma once
// Test helpers that leave no trace: a temporary folder under the build folder
// and environment variables restored on scope exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace Norvane::test {

class TempDirectory {
public:
    TempDirectory()
    {
        std::string pattern = std::string(NV_TEST_BINARY_DIR) + "/service-test-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            m_path = pattern;
        }
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    // Creates the folder (with its parents) below this one; returns its path.
    std::string makeDirectory(const std::string& name) const
    {
        std::filesystem::create_directories(*this / name);
        return *this / name;
    }

    // Writes the bytes to the file below this one; returns its path.
    std::string writeFile(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(*this / name, std::ios::binary) << bytes;
        return *this / name;
    }

    // The names in the folder, sorted: a run leaves no file behind when the
    // list is the same after it.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string m_path;
};

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const char* name) : m_name(name)
    {
        if (const char* value = std::getenv(name)) {
            m_saved = value;
        }
    }
    ScopedEnvironment(const char* name, const std::string& value) : ScopedEnvironment(name)
    {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (m_saved) {
            ::setenv(m_name.c_str(), m_saved->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void unset() const { ::unsetenv(m_name.c_str()); }

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Norvane::test
