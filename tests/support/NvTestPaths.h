#pragma once
// Where the tests find the checkout's fixtures, the build folder and the
// built programs. Every test source sees this header (the test areas include
// it on the command line). The paths themselves are compiled once per build
// from a source generated into the build folder, so that no test object
// depends on where the checkout lies and the compiler cache shares them
// between checkouts.
namespace NorvaneTestPaths {

const char* fixturesDir();
const char* binaryDir();
const char* workerExe();
const char* indexExe();

} // namespace NorvaneTestPaths

#define NV_TEST_FIXTURES (::NorvaneTestPaths::fixturesDir())
#define NV_TEST_BINARY_DIR (::NorvaneTestPaths::binaryDir())
#define NV_WORKER_EXE (::NorvaneTestPaths::workerExe())
#define NV_INDEX_EXE (::NorvaneTestPaths::indexExe())
