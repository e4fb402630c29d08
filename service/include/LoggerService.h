#pragma once
// The worker's log set-up: one stream log writer over the configured log
// file, installed as the process log writer.
#include <cstdint>
#include <cstdio>
#include <string>

namespace Norvane {

class NVIOLogWriterInf;
class NVIOStreamInf;
class ParameterBag;

class LoggerService {
public:
    // Wraps the open file (not closed by the service) and installs a writer
    // over it. Throws Error "unable to initialize LoggerService" with the
    // stream's status when the stream cannot be set up.
    static void start(std::FILE* file, std::int32_t level);
    // The same over the file at the path, opened for appending with line
    // buffering.
    static void start(const char* path, std::int32_t level);

    // Makes a new line-locked writer with date and level tag over the stream
    // (adopted) and installs it as the owned process writer.
    static void install(NVIOStreamInf* stream, std::int32_t level);

    // Installs the caller's writer (not owned) as the process writer.
    static void setWriter(NVIOLogWriterInf* writer);

    // Removes the process writer, deleting it when the service owns it.
    static void stop();

    // The level of a "loglevel" name, compared without regard to case;
    // any other text gives the warning level.
    static std::int32_t levelFromName(const std::string& name);
};

// Opens the "logfile" of the bag for appending and starts logging into it.
// Returns the file for closeLogFile, or null when logging stays off.
std::FILE* setupLogging(const ParameterBag& bag);

// Stops logging and closes the file; nothing for null.
void closeLogFile(std::FILE* file);

} // namespace Norvane
