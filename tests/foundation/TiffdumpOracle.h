#pragma once
// Runs libtiff's tiffdump on a file and parses the entries of its first
// directory, for comparing blocks we write or read with libtiff's view.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace Norvane::test {

struct TiffdumpEntry {
    unsigned tag = 0;
    unsigned type = 0;
    unsigned long long count = 0;
    std::string values; // as printed between '<' and '>'
};

inline bool haveTool(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

inline bool haveTiffdump()
{
    return haveTool("tiffdump");
}

// The entries of directory 0, or nothing when tiffdump failed.
inline std::optional<std::vector<TiffdumpEntry>> runTiffdump(const std::string& path)
{
    const std::string command = "tiffdump '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    static const std::regex line(R"(^(\S+) \((0x[0-9a-f]+|\d+)\) \S+ \((\d+)\) (\d+)<(.*)>$)");
    std::vector<TiffdumpEntry> entries;
    std::istringstream in(output);
    std::string text;
    int directories = 0;
    while (std::getline(in, text)) {
        if (text.rfind("Directory ", 0) == 0 && ++directories > 1) {
            break;
        }
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            continue;
        }
        TiffdumpEntry e;
        const std::string second = m[2];
        e.tag = unsigned(std::stoul(second.rfind("0x", 0) == 0 ? std::string(m[1]) : second));
        e.type = unsigned(std::stoul(m[3]));
        e.count = std::stoull(m[4]);
        e.values = m[5];
        entries.push_back(e);
    }
    return entries;
}

// The numbers of a printed value list ("0x1 0xab", "-0.75 2").
inline std::vector<double> tiffdumpNumbers(const std::string& values)
{
    std::vector<double> numbers;
    std::istringstream in(values);
    std::string word;
    while (in >> word) {
        numbers.push_back(word.rfind("0x", 0) == 0 ? double(std::stoull(word, nullptr, 16)) : std::stod(word));
    }
    return numbers;
}

} // namespace Norvane::test
