#pragma once
// Files for the JPEG 2000 tests: a folder of the running test's own below
// the build folder, the OpenJPEG and GDAL tools run without their output,
// and whole files read and written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "NvTestPaths.h"

namespace NorvaneTest {

// Named after the running test, or as asked, and after the process, so that
// two runs of one build at once keep their own files; emptied first and
// removed at the end.
class J2KTestFolder {
public:
    J2KTestFolder() : J2KTestFolder(currentTestName()) {}
    explicit J2KTestFolder(const std::string& name)
        : path((std::filesystem::path(NV_TEST_BINARY_DIR) / "j2k-tmp" / (name + "-" + std::to_string(::getpid())))
                   .string())
    {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~J2KTestFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    J2KTestFolder(const J2KTestFolder&) = delete;
    J2KTestFolder& operator=(const J2KTestFolder&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }

    const std::string path;

private:
    static std::string currentTestName()
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr)
            return "no-test";
        // Instantiated suites carry their prefix after a '/'.
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }
};

// A tool's exit status, its output dropped.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

template <class Bytes = std::vector<std::uint8_t>>
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Bytes>
void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A JP2-family file with `extra` (whole boxes) added at the end of its
// header box ("jp2h"); empty when its top-level boxes do not parse.
inline std::vector<std::uint8_t> withHeaderBoxes(const std::vector<std::uint8_t>& file,
                                                 const std::vector<std::uint8_t>& extra)
{
    std::vector<std::uint8_t> out;
    for (std::size_t pos = 0; pos + 8 <= file.size();) {
        const std::uint32_t claimed = (std::uint32_t(file[pos]) << 24) | (std::uint32_t(file[pos + 1]) << 16) |
                                      (std::uint32_t(file[pos + 2]) << 8) | file[pos + 3];
        const std::size_t length = claimed == 0 ? file.size() - pos : claimed;
        if (length < 8 || length > file.size() - pos)
            return {};
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(pos);
        const bool header = std::equal(begin + 4, begin + 8, "jp2h");
        const std::size_t total = length + (header ? extra.size() : 0);
        if (header && total > 0xFFFFFFFFu)
            return {};
        const std::size_t at = out.size();
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(length));
        if (header) {
            out.insert(out.end(), extra.begin(), extra.end());
            for (int i = 0; i < 4; ++i)
                out[at + std::size_t(i)] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
        }
        pos += length;
    }
    return out;
}

} // namespace NorvaneTest
