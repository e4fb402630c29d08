#pragma once
// Helpers shared by the GDAL tests: GDAL's data directory, temporary folders
// and the GDAL command-line tools as oracles.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <cpl_conv.h>

namespace NorvaneTest {

// The directory GDAL takes its data files from on this machine (found through
// GDAL itself, so no path is assumed).
inline std::string gdalDataDirectory()
{
    const char* file = CPLFindFile("gdal", "gdalvrt.xsd");
    return file ? std::filesystem::path(file).parent_path().string() : std::string();
}

// Sets (or, with null, removes) the "GDAL_DATA" option for one scope.
class ScopedGDALData {
public:
    explicit ScopedGDALData(const char* value)
    {
        if (const char* old = CPLGetConfigOption("GDAL_DATA", nullptr)) {
            m_hadOld = true;
            m_old = old;
        }
        CPLSetConfigOption("GDAL_DATA", value);
    }
    ~ScopedGDALData() { CPLSetConfigOption("GDAL_DATA", m_hadOld ? m_old.c_str() : nullptr); }
    ScopedGDALData(const ScopedGDALData&) = delete;
    ScopedGDALData& operator=(const ScopedGDALData&) = delete;

private:
    bool m_hadOld = false;
    std::string m_old;
};

// A fresh folder under the build folder, removed with its contents.
class TempDir {
public:
    TempDir()
    {
        std::string templ = std::string(NV_TEST_BINARY_DIR) + "/tmp-formats-XXXXXX";
        if (mkdtemp(templ.data()))
            m_path = templ;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

inline std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Standard output of a shell command; empty when it cannot run.
inline std::string runCommand(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        output.append(buffer.data(), n);
    return output;
}

// The single-line WKT 1 that gdalsrsinfo makes of an input.
inline std::string gdalsrsinfoWkt(const std::string& input)
{
    std::string wkt = runCommand("gdalsrsinfo --single-line -o wkt1 " + shellQuote(input) + " 2>/dev/null");
    while (!wkt.empty() && (wkt.back() == '\n' || wkt.back() == '\r' || wkt.back() == ' '))
        wkt.pop_back();
    return wkt;
}

} // namespace NorvaneTest
