#pragma once
// A fresh folder for one test under $TMPDIR (or /tmp), removed with all its
// contents when the test ends.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace Norvane::test {

class TestTempFolder {
public:
    TestTempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "nvtest-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data())) {
            m_path = made;
        }
    }
    ~TestTempFolder()
    {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TestTempFolder(const TestTempFolder&) = delete;
    TestTempFolder& operator=(const TestTempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace Norvane::test
