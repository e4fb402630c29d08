/*
 * Manages the process-wide log writer and can point it at a log file named in the parameters. Both
 * start overloads open a stream and pass it to install, which builds a writer around it and swaps
 * it in for the previous one. A flag shared by these functions records whether the current writer
 * was created here, since only such a writer is deleted on a swap or stop. The FILE* from
 * setupLogging belongs in closeLogFile, which stops logging before it closes the file.
 */
#include "LoggerService.h"

#include <memory>

#include "foundation/Error.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamLogWriter.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVSTDIOStream.h"
#include "ParameterBag.h"
#include "OptionWords.h"

namespace Norvane {

namespace {

// Whether the service created the process writer and must delete it.
bool ownsProcessWriter = false;

// The writer the worker installs: local date and time, level tag, whole lines.
constexpr std::int32_t kWorkerLogFlags =
    NVIOStreamLogWriter::kDateTime | NVIOStreamLogWriter::kLevelTag | NVIOStreamLogWriter::kLineLock;

struct LevelName {
    const char* name;
    std::int32_t level;
};

constexpr LevelName kLevelNames[] = {
    {"error", NV_LOG_ERROR}, {"warning", NV_LOG_WARNING}, {"info", NV_LOG_INFO},
    {"debug", NV_LOG_DEBUG}, {"debug2", NV_LOG_DEBUG2},   {"debug3", NV_LOG_DEBUG3},
};

// The writer is taken out of the handle before it is deleted, so the handle is not left pointing
// at freed memory.
void deleteOwnedWriter()
{
    NVIOLogWriterInf* previous = NVLogHandle::getProcessLogWriter();
    NVLogHandle::setProcessLogWriter(nullptr);
    if (ownsProcessWriter) {
        delete previous;
    }
    ownsProcessWriter = false;
}

} // namespace

// Case is ignored, so "INFO" gives NV_LOG_INFO. An empty name or one missing from the table gives
// NV_LOG_WARNING instead of an error.
std::int32_t LoggerService::levelFromName(const std::string& name)
{
    for (const LevelName& row : kLevelNames) {
        if (Utils::equalsIgnoreCase(name, row.name)) {
            return row.level;
        }
    }
    return NV_LOG_WARNING;
}

void LoggerService::start(std::FILE* file, std::int32_t level)
{
    auto stream = std::make_unique<NVSTDIOStream>();
    NVStatus status = stream->initialize(file);
    if (status == NV_SUCCESS) {
        status = stream->open();
    }
    if (status != NV_SUCCESS) {
        throw NV_ERROR(int(status)).appendf("unable to initialize LoggerService");
    }
    install(stream.release(), level);
}

void LoggerService::start(const char* path, std::int32_t level)
{
    auto stream = std::make_unique<NVIOFileStream>();
    // A null path skips initialize and ends in the same throw as a failed open.
    NVStatus status = path ? stream->initialize(NVFileSpec(path, 1), "a") : NV_BAD_PARAMETER;
    if (status == NV_SUCCESS) {
        status = stream->open();
    }
    if (status != NV_SUCCESS) {
        throw NV_ERROR(int(status)).appendf("unable to initialize LoggerService");
    }
    stream->setBuffering(nullptr, _IOLBF, 512);
    install(stream.release(), level);
}

void LoggerService::install(NVIOStreamInf* stream, std::int32_t level)
{
    auto writer = std::make_unique<NVIOStreamLogWriter>(NVIOStreamLogWriter::kLineLock);
    writer->setLevel(level);
    writer->setFlags(kWorkerLogFlags);
    writer->setStream(stream);
    deleteOwnedWriter();
    NVLogHandle::setProcessLogWriter(writer.release());
    ownsProcessWriter = true;
}

// The caller keeps ownership: ownsProcessWriter is false from here on, so a later swap or stop
// unhooks this writer without deleting it.
void LoggerService::setWriter(NVIOLogWriterInf* writer)
{
    deleteOwnedWriter();
    NVLogHandle::setProcessLogWriter(writer);
}

void LoggerService::stop()
{
    deleteOwnedWriter();
}

std::FILE* setupLogging(const ParameterBag& bag)
{
    if (bag.getValue("logfile").is_null()) {
        return nullptr;
    }
    const std::string path = bag.getValue<std::string>("logfile", "");
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file) {
        std::fprintf(stderr, "could not open log file '%s'\n", path.c_str());
        return nullptr;
    }
    // Every line reaches the file as it is written, even if the process dies next.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::int32_t level = NV_LOG_WARNING;
    if (!bag.getValue("loglevel").is_null()) {
        level = LoggerService::levelFromName(bag.getValue<std::string>("loglevel", ""));
    }
    try {
        LoggerService::start(file, level);
    } catch (...) {
        // The exception keeps the caller from ever receiving the file, so it has to be closed
        // here.
        std::fclose(file);
        throw;
    }
    return file;
}

// Null, which setupLogging returns when it has no log file, leaves the installed writer in place.
void closeLogFile(std::FILE* file)
{
    if (file) {
        LoggerService::stop();
        std::fclose(file);
    }
}

} // namespace Norvane
