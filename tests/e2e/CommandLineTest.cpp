#include <gtest/gtest.h>

#include "WorkerProcess.h"

TEST(CommandLine, BadCommandLinesPrintVersionAndUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"server"},
        {"server", "9000", "nope"},
        {"server", "9000", "nope", "{}", "extra"},
        {"transcoder"},
        {"transcoder", "job.json", "extra"},
        {"Transcoder", "job.json"},
        {"serverx", "9000", "nope", "{}"},
    };
    const std::string exe = NV_WORKER_EXE;
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const WorkerResult r = runWorker(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "imbrix-worker: version 1.0.0.5158\n");
        EXPECT_EQ(r.err, "usage : " + exe + " server <port> <rti-data-path> <options-json>\n" + "usage : " + exe +
                             " transcoder <job.json>\n");
    }
}
