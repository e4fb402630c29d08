#pragma once
// The process-wide table of camera raw developments: one State per file path
// (byte-wise, so paths that differ only in letter case are different files).
// A reader takes its reference under the table's lock, so a state found in
// the table can never be destroyed before its finder counts itself.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "formats/raw/CameraRawImageReader.h"

namespace Norvane {

class NVFileSpec;

class CameraRawStateTable {
public:
    static CameraRawStateTable& instance();

    // The state of the path with one more reference: the existing one, or a
    // new undeveloped one. Null when out of memory.
    CameraRawImageReader::State* acquire(const NVFileSpec& file);
    // Drops one reference; the last one removes the state from the table and
    // destroys it. Nothing for null.
    void release(CameraRawImageReader::State* state);

    // States in the table, for tests.
    std::size_t size() const;

    void countDevelopment() { ++developments_; }
    std::uint64_t getDevelopmentCount() const { return developments_; }

private:
    CameraRawStateTable() = default;

    mutable std::mutex mutex_;
    std::map<std::string, CameraRawImageReader::State*> states_;
    std::atomic<std::uint64_t> developments_{0};
};

} // namespace Norvane
