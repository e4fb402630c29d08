// imbrix-index: writes a tile-index mosaic (".index") over image files.
//
//   imbrix-index [--crs <text>] [--overview <image>] <index-file> <tile>...
//
// Tiles are opened with the worker's own readers, world files included, and
// must share the mosaic's coordinate system and be north-up. Grey and RGB
// tiles make an RGB mosaic; other tiles must have the first tile's colour
// space and bands (a tile that has not is refused, and no index is written).
// The index stores each tile's directory relative to the index file's.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVStatus.h"
#include "geometry/PersistentImageStageManager.h"
#include "geometry/PersistentImageStageWriter.h"
#include "DataPaths.h"
#include "ImageOpening.h"

namespace {

using namespace Norvane;

class ReaderOpener final : public PersistentImageStageManager::FileOpener {
public:
    NVStatus open(const NVFileSpec& file, NVFileType, NVIImageStage*& stage) override
    {
        stage = nullptr;
        try {
            ImageStageRef ref;
            openImage(ref, file, true, nullptr);
            ref.stage->retain();
            stage = ref.stage;
            return NV_SUCCESS;
        } catch (const Error& error) {
            std::fprintf(stderr, "imbrix-index: %s\n", error.what());
            return error.getCode() != 0 ? static_cast<NVStatus>(error.getCode()) : NV_FAILURE;
        } catch (...) {
            return NV_FAILURE;
        }
    }
};

NVFileSpec absolute(const char* path)
{
    NVFileSpec spec(path, NVFileSpec::kUTF8);
    if (!spec.isAbsolute())
        spec = NVFileSpec(NVFileSpec::getCurrentDirectory(), spec);
    std::vector<NVFileSpec> parts;
    if (spec.getComponents(parts) == NV_SUCCESS)
        spec = NVFileSpec::fromComponents(parts);
    return spec;
}

int fail(const char* what, const char* path, NVStatus status)
{
    const char* why = "";
    if (status == NVI_COLOR_SPACE_IMPEDANCE)
        why = " (its colour space cannot be merged with the earlier tiles')";
    else if (status == NVI_NUM_BANDS_IMPEDANCE)
        why = " (its number of bands differs from the earlier tiles')";
    else if (status == NVI_DATA_TYPE_IMPEDANCE)
        why = " (its data type differs from the earlier tiles')";
    std::fprintf(stderr, "imbrix-index: %s '%s': %s%s\n", what, path, getStatusMessage(status), why);
    return 1;
}

// The written index opens as the worker opens it (tiles are opened only
// when shown); one that does not is removed rather than left for the worker.
int verify(const NVFileSpec& index, const char* path, PersistentImageStageManager::FileOpener* opener)
{
    PersistentImageStageManager* manager = PersistentImageStageManager::create();
    if (!manager) {
        std::fprintf(stderr, "imbrix-index: out of memory\n");
        (void)index.deleteFile();
        return 1;
    }
    const NVStatus s = manager->open(index, opener);
    manager->release();
    if (s) {
        (void)index.deleteFile();
        return fail("the written index does not open, removed", path, s);
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: imbrix-index [--crs <text>] [--overview <image>] <index-file> <tile>...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const char* crs = nullptr;
    const char* overview = nullptr;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc)
            return usage();
        if (std::strcmp(argv[i], "--crs") == 0)
            crs = argv[i + 1];
        else if (std::strcmp(argv[i], "--overview") == 0)
            overview = argv[i + 1];
        else
            return usage();
    }
    if (argc - i < 2)
        return usage();
    // GDAL's data (for tiles that need reprojection) is found as the worker
    // finds it: GDAL_DATA, or a share folder beside the program.
    (void)setupDataPaths(nullptr);
    const NVFileSpec index = absolute(argv[i]);
    ReaderOpener* opener = new (std::nothrow) ReaderOpener();
    PersistentImageStageWriter* writer = PersistentImageStageWriter::create();
    int code = 0;
    if (!opener || !writer) {
        std::fprintf(stderr, "imbrix-index: out of memory\n");
        code = 1;
    } else if (const NVStatus s = writer->begin(index, opener, crs)) {
        code = fail("cannot start", argv[i], s);
    } else {
        for (int t = i + 1; t < argc && code == 0; ++t)
            if (const NVStatus s2 = writer->addTile(absolute(argv[t])))
                code = fail("cannot add tile", argv[t], s2);
        if (code == 0 && overview)
            if (const NVStatus s3 = writer->setOverview(absolute(overview)))
                code = fail("cannot add overview", overview, s3);
        if (code == 0)
            if (const NVStatus s4 = writer->write())
                code = fail("cannot write", argv[i], s4);
        if (code == 0)
            code = verify(index, argv[i], opener);
    }
    if (writer)
        writer->release();
    if (opener)
        opener->release();
    return code;
}
