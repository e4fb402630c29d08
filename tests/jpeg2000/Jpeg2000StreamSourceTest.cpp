/*
 * Builds small JPEG 2000 files in a temporary folder and checks how they are recognised, opened
 * and read. opj_compress makes the raw code-stream, the box helpers wrap it into a JP2 file byte
 * by byte, and the reader source then opens the result from a path or from a stream. A source is
 * initialized first, and a code-stream must be opened by index before its size or its object is
 * asked for. The expected values follow from the bytes written, so a change to a helper changes
 * what several tests expect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "foundation/NVFileType.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOMemStream.h"
#include "jpeg2000/Jpeg2000CompressedSource.h"
#include "jpeg2000/Jpeg2000ReaderStreamSource.h"
#include "jpeg2000/Jpeg2000StreamDetection.h"
#include "J2KTestFiles.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

using Folder = NorvaneTest::J2KTestFolder;
using NorvaneTest::readFile;
using NorvaneTest::writeFile;

using Bytes = std::vector<std::uint8_t>;

// Box lengths and header fields are big-endian, so the highest byte goes first: 20 becomes 0, 0,
// 0, 20. Each cast keeps the low eight bits of the shifted value.
Bytes be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The length field counts its own four bytes and the four of the type, hence the 8: a body of 5
// bytes gives a length of 13. The type must have exactly four characters, or the body starts at
// the wrong offset.
Bytes box(const char* type, const Bytes& body)
{
    return cat({be32(static_cast<std::uint32_t>(body.size() + 8)), text(type), body});
}

// A complete box in itself: length 12, the type "jP" with two blanks, and four bytes of content.
// It must come first in a JP2-family file.
const Bytes kSignature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// A folder below the build folder, removed at the end.
// A grey code-stream made by opj_compress from a PGM of the given size.
Bytes opjStream(const Folder& dir, int width, int height)
{
    const std::string pgm = dir.path + "/in.pgm";
    {
        // The inner block closes the stream, and so flushes the picture to disk, before the
        // command below reads it.
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << width << " " << height << "\n255\n";
        // One byte for each sample, as the maximum of 255 asks. The cast wraps the ramp: sample 37
        // is 259, stored as 3.
        for (int i = 0; i < width * height; ++i)
            out.put(static_cast<char>(i * 7));
    }
    const std::string j2k = dir.path + "/in.j2k";
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one. After a failed command the read below still runs.
    EXPECT_EQ(std::system(("opj_compress -i '" + pgm + "' -o '" + j2k + "' -n 2 >/dev/null").c_str()), 0);
    return readFile(j2k);
}

// Takes the height before the width, the order in which "ihdr" stores them, so an image 20 wide
// and 10 high is passed as 10, 20. The extra boxes land at the top level, between the header and
// the code-stream.
Bytes jp2Around(const Bytes& stream, std::uint32_t height, std::uint32_t width, const Bytes& topBoxes = {})
{
    // The body has 14 bytes: two sizes of four, then one component of 8 bits (stored as 7), the
    // compression type and two flags.
    const Bytes ihdr = box("ihdr", cat({be32(height), be32(width), Bytes{0, 1, 7, 7, 0, 0}}));
    const Bytes colr = box("colr", cat({Bytes{1, 0, 0}, be32(17)}));
    return cat({kSignature, box("ftyp", cat({text("jp2 "), be32(0), text("jp2 ")})), box("jp2h", cat({ihdr, colr})),
                topBoxes, box("jp2c", stream)});
}

// Reads the process's own table under /proc, so it works on Linux only. The iterator holds a
// descriptor on the folder while it counts, which adds the same one to each result; compare two
// results rather than trusting a single one.
int openDescriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A stream that refuses every seek.
class NoSeekStream : public NVIOMemStream {
public:
    // Everything but the seek is inherited, so reads still succeed and a failure can only come
    // from moving the position.
    NVStatus seek(std::int64_t, SeekOrigin) override { return kUnsupported; }
};

// Code-stream 0 of a JP2-family source, read through a box of its own.
Bytes readThroughBox(Jpeg2000ReaderSource& source)
{
    // Collects the bytes in pieces of up to 64 until a read gives zero or less. If the code-stream
    // can't be opened the result is empty, which the caller's comparison then reports. The box is
    // closed before access ends, so all use of the shared source lies between beginAccess and
    // endAccess.
    Bytes out;
    EXPECT_EQ(source.getAccessControl()->beginAccess(), NV_SUCCESS);
    jpx_input_box box;
    if (orr_compressed_source* s = source.getJpxSource()->access_codestream(0).open_stream(&box)) {
        std::uint8_t buf[64];
        for (int n; (n = s->read(buf, sizeof(buf))) > 0;)
            out.insert(out.end(), buf, buf + n);
    }
    box.close();
    source.getAccessControl()->endAccess();
    return out;
}

} // namespace

// Kind 2 stands for the JP2 signature, 1 for a raw code-stream and 0 for neither. A successful
// detection also has to leave the stream at its start, so the caller can read it from the first
// byte.
TEST(Jpeg2000StreamDetection, SignaturesAndTheirPrefixes)
{
    const Bytes soc = {0xFF, 0x4F, 0xFF, 0x51};
    struct Case {
        const char* name;
        Bytes bytes;
        int kind;
        bool short_read; // the memory stream reports its short read as an error
    };
    const Case cases[] = {
        {"JP2 signature", cat({kSignature, Bytes(8, 0)}), 2, false},
        {"signature alone", kSignature, 2, false},
        {"signature with one byte changed", cat({Bytes(kSignature.begin(), kSignature.end() - 1), Bytes{0x0B}}), 0,
         false},
        {"code-stream", cat({soc, Bytes(40, 0)}), 1, false},
        {"SOC without SIZ", cat({Bytes{0xFF, 0x4F, 0xFF, 0x52}, Bytes(40, 0)}), 0, false},
        // Fewer than 12 bytes are never a JP2-family file, nor a code-stream.
        {"signature cut to 11 bytes", Bytes(kSignature.begin(), kSignature.end() - 1), 0, true},
        {"short code-stream", cat({soc, Bytes(4, 0)}), 0, true},
        {"empty", {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy the stream can be given as writable memory, since the case itself is const. It is
        // declared before the stream and therefore outlives it.
        Bytes data = c.bytes;
        NVIOMemStream stream;
        ASSERT_EQ(stream.initialize(data.empty() ? nullptr : data.data(), data.size()), NV_SUCCESS);
        ASSERT_EQ(stream.open(), NV_SUCCESS);
        // No case expects -1, so a detection that forgets to set the kind fails, even for input
        // that is neither format.
        int kind = -1;
        const NVStatus status = detectJpeg2000Stream(stream, kind);
        EXPECT_EQ(status != NV_SUCCESS, c.short_read);
        // The error of a short read has to be the stream's own, passed on unchanged.
        EXPECT_EQ(status, c.short_read ? stream.getLastError() : NV_SUCCESS);
        EXPECT_EQ(kind, c.kind);
        if (!c.short_read) {
            EXPECT_EQ(stream.tell(), 0);
        }
    }
    // A seek back that fails is the result.
    Bytes data = cat({kSignature, Bytes(8, 0)});
    NoSeekStream stream;
    ASSERT_EQ(stream.initialize(data.data(), data.size()), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    int kind = -1;
    // The 20 bytes are enough for detection, so the status comes from the seek back and not from a
    // short read.
    EXPECT_EQ(detectJpeg2000Stream(stream, kind), NVIOStreamInf::kUnsupported);

    // The compressed source reports a failed seek as such.
    Jpeg2000CompressedSource source(&stream);
    EXPECT_FALSE(source.seek(4));
    EXPECT_EQ(source.get_capabilities(), 3);
}

// Pairs each kind of content with its status and its number of code-streams. A count of 0 is
// expected after every failure, whether it was returned or raised.
TEST(Jpeg2000StreamSource, OpeningStatuses)
{
    // The codec's refusal of a box is raised to the caller, which has its
    // text.
    constexpr NVStatus kRaised = ~NVStatus(0);
    Folder dir;
    const Bytes stream = opjStream(dir, 20, 10);
    struct Case {
        const char* name;
        Bytes file; // empty: the path names something else (see below)
        NVStatus status;
        int count;
    };
    // A second "jp2c" box appended to a whole JP2 file is what makes the count 2. The five-byte
    // case begins like a code-stream but is still refused, as detection needs 12 bytes.
    const Case cases[] = {
        {"raw code-stream", stream, NV_SUCCESS, 1},
        {"JP2", jp2Around(stream, 10, 20), NV_SUCCESS, 1},
        {"two code-streams", cat({jp2Around(stream, 10, 20), box("jp2c", stream)}), NV_SUCCESS, 2},
        {"not JPEG 2000", text("GIF89a and some more bytes"), J2K_NOT_JPEG2000, 0},
        // A file ends without an error: too short to be anything.
        {"five bytes", Bytes{0xFF, 0x4F, 0xFF, 0x51, 0}, J2K_NOT_JPEG2000, 0},
        {"signature, then no file type", cat({kSignature, box("free", {})}), kRaised, 0},
        {"JP2 without code-stream", cat({kSignature, box("ftyp", cat({text("jp2 "), be32(0), text("jp2 ")}))}),
         kRaised, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "/image.jp2";
        writeFile(path, c.file);
        Jpeg2000ReaderStreamSource source;
        // Starts as kRaised because a throw skips the assignment: if initialize raises an int,
        // this value is what remains to be compared. An exception of another type isn't caught
        // here and fails the test.
        NVStatus status = kRaised;
        try {
            status = source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false);
        } catch (int) {
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(source.getNumCodestreams(), c.count);
    }
    // A path that doesn't exist and a path that names a folder have different statuses, so a
    // caller can tell them apart.
    Jpeg2000ReaderStreamSource missing;
    EXPECT_EQ(missing.initialize(NVFileSpec((dir.path + "/none.jp2").c_str(), NVFileSpec::kUTF8), false),
              J2K_FILE_NOT_FOUND);
    Jpeg2000ReaderStreamSource folder;
    EXPECT_EQ(folder.initialize(NVFileSpec(dir.path.c_str(), NVFileSpec::kUTF8), false), J2K_ERROR_READING_FILE);
}

TEST(Jpeg2000StreamSource, ContentDecidesWhateverTheSuffix)
{
    Folder dir;
    const Bytes stream = opjStream(dir, 20, 10);
    for (const char* suffix : {"jp2", "jpc", "jpx", "jpf", "j2k"}) {
        SCOPED_TRACE(suffix);
        EXPECT_TRUE(isJpeg2000Extension(suffix));
        // Under each suffix both forms are written in turn, so half of the files carry a name that
        // doesn't match their content.
        for (const Bytes& file : {stream, jp2Around(stream, 10, 20)}) {
            const std::string path = dir.path + "/image." + suffix;
            writeFile(path, file);
            Jpeg2000ReaderStreamSource source;
            ASSERT_EQ(source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false), NV_SUCCESS);
            // Wrapping only adds bytes, so a size other than the bare stream's tells that this
            // round wrote the JP2 form.
            EXPECT_EQ(source.isJP2Family(), file.size() != stream.size());
            EXPECT_EQ(source.openCodestream(0), NV_SUCCESS);
        }
    }
}

TEST(Jpeg2000StreamSource, FileStaysOpenForTheSourcesLife)
{
    Folder dir;
    const Bytes stream = opjStream(dir, 20, 10);
    for (const char* name : {"image.jp2", "image.j2k"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.path + "/" + name;
        writeFile(path, std::string(name) == "image.jp2" ? jp2Around(stream, 10, 20) : stream);
        // Counted after the file is written and before the source exists, so any difference later
        // belongs to the source.
        const int before = openDescriptors();
        {
            Jpeg2000ReaderStreamSource source;
            ASSERT_EQ(source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false), NV_SUCCESS);
            // One descriptor, held until the source goes.
            EXPECT_EQ(openDescriptors(), before + 1);
            EXPECT_EQ(source.getLength(), static_cast<std::int64_t>(readFile(path).size()));

            ASSERT_EQ(source.openCodestream(0), NV_SUCCESS);
            // Kept to show below that a second open hands back the same object instead of building
            // another.
            const orr_codestream* first = source.getCodestream(0);
            ASSERT_NE(first, nullptr);
            ASSERT_NE(source.getOriginAndSize(0), nullptr);
            EXPECT_EQ(source.getOriginAndSize(0)->sizeY, 10);
            EXPECT_EQ(source.getOriginAndSize(0)->sizeX, 20);
            // Opened once; closed, it opens afresh.
            EXPECT_EQ(source.openCodestream(0), NV_SUCCESS);
            EXPECT_EQ(source.getCodestream(0), first);
            EXPECT_EQ(source.closeCodestream(0), NV_SUCCESS);
            EXPECT_EQ(source.getCodestream(0), nullptr);
            EXPECT_EQ(source.openCodestream(0), NV_SUCCESS);
            // Only checked for not being null: the new object may well be placed at the old
            // address, so comparing it with the first pointer would prove nothing.
            EXPECT_NE(source.getCodestream(0), nullptr);
            // With one code-stream the only valid index is 0; both neighbours are refused, the
            // negative one included.
            EXPECT_EQ(source.openCodestream(1), J2K_INVALID_CODESTREAM_INDEX);
            EXPECT_EQ(source.openCodestream(-1), J2K_INVALID_CODESTREAM_INDEX);
            EXPECT_EQ(openDescriptors(), before + 1);
        }
        // The block above has destroyed the source, which must give its descriptor back.
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(Jpeg2000StreamSource, UuidBoxes)
{
    Folder dir;
    const Bytes stream = opjStream(dir, 20, 10);
    Bytes id(16);
    for (int i = 0; i < 16; ++i)
        id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
    // Differs from the wanted identifier in the last byte only, 0xAE instead of 0xAF. As its box
    // comes first in the file, a lookup that compares fewer than 16 bytes would return "wrong".
    Bytes prefixOnly = id;
    prefixOnly[15] ^= 1;
    const std::string path = dir.path + "/image.jp2";
    writeFile(path, jp2Around(stream, 10, 20,
                              cat({box("uuid", cat({prefixOnly, text("wrong")})), box("uuid", cat({id, text("right")}))})));
    Jpeg2000ReaderStreamSource source;
    ASSERT_EQ(source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false), NV_SUCCESS);
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;
    ASSERT_EQ(source.readUUIDBoxData(id.data(), data, length), NV_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length)), "right");

    NVIODynamicMemStream target;
    ASSERT_EQ(target.initialize(64, 2.0F), NV_SUCCESS);
    ASSERT_EQ(target.open(), NV_SUCCESS);
    Bytes other(16, 0x11);
    // A failed lookup must write nothing, so the target's position stays at 0.
    EXPECT_EQ(source.readUUIDBox(other.data(), target), J2K_UUID_NOT_FOUND);
    EXPECT_EQ(target.tell(), 0);
    EXPECT_EQ(source.readUUIDBox(id.data(), target), NV_SUCCESS);
    // Five bytes for "right": the 16 bytes of the identifier aren't copied.
    EXPECT_EQ(target.tell(), 5);

    // The same lookup on a family source of the file's own.
    {
        jp2_family_src family;
        family.open(path.c_str());
        ASSERT_EQ(findJP2UUIDBox(family, id.data(), data, length), NV_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length)), "right");
        // The outputs still hold "right" from the call before. A lookup that finds nothing has to
        // clear both, so that no caller takes old data for a result.
        EXPECT_EQ(findJP2UUIDBox(family, other.data(), data, length), J2K_UUID_NOT_FOUND);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
    }

    // A "uuid" box shorter than its identifier.
    writeFile(path, jp2Around(stream, 10, 20, box("uuid", Bytes(8, 1))));
    Jpeg2000ReaderStreamSource shortBox;
    ASSERT_EQ(shortBox.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false), NV_SUCCESS);
    EXPECT_EQ(shortBox.readUUIDBoxData(id.data(), data, length), J2K_ERROR_READING_METADATA);
    EXPECT_EQ(data, nullptr);
    jp2_family_src family;
    family.open(path.c_str());
    EXPECT_EQ(findJP2UUIDBox(family, id.data(), data, length), J2K_ERROR_READING_METADATA);

    // A raw code-stream has no boxes.
    writeFile(dir.path + "/image.j2k", stream);
    Jpeg2000ReaderStreamSource raw;
    ASSERT_EQ(raw.initialize(NVFileSpec((dir.path + "/image.j2k").c_str(), NVFileSpec::kUTF8), false), NV_SUCCESS);
    EXPECT_EQ(raw.readUUIDBox(id.data(), target), J2K_UUID_NOT_FOUND);
}

// The script splits the code-stream between the image file and a second file named by a relative
// address. Reading it whole therefore needs the folder of the image.
TEST(Jpeg2000StreamSource, FragmentsBesideTheFileAreFoundInItsFolder)
{
    Folder dir;
    const Bytes stream = opjStream(dir, 20, 10);
    const std::string script = (fs::path(NV_TEST_FIXTURES).parent_path() / "codec" / "jp2_fixtures.py").string();
    writeFile(dir.path + "/cs.j2k", stream);
    // A bare file name without a folder, which has to be resolved against the place of image.jpx.
    writeFile(dir.path + "/url.txt", text("part-b.j2c"));
    const std::string path = dir.path + "/image.jpx";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' make ftbl-url '" + dir.path + "/cs.j2k' '" + path +
                           "' '" + dir.path + "/url.txt'")
                              .c_str()),
              0);
    Jpeg2000ReaderStreamSource source;
    ASSERT_EQ(source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false), NV_SUCCESS);
    ASSERT_EQ(source.openCodestream(0), NV_SUCCESS);
    EXPECT_EQ(source.getOriginAndSize(0)->sizeX, 20);
    EXPECT_EQ(readThroughBox(source), stream);
    // Opened on a stream, the source knows no folder and reaches no other
    // file: the main header lies in the file's own half, the rest is missing.
    NVIOFileStream file;
    // The caller makes and opens this stream itself, and it is declared before the source so that
    // it outlives it.
    ASSERT_EQ(file.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), "rb"), NV_SUCCESS);
    ASSERT_EQ(file.open(), NV_SUCCESS);
    Jpeg2000ReaderStreamSource onStream;
    ASSERT_EQ(onStream.initialize(&file, nullptr), NV_SUCCESS);
    ASSERT_EQ(onStream.openCodestream(0), NV_SUCCESS);
    // Opening succeeds with half of the data, but reading stops where the file's own part ends.
    // The division rounds down: of 301 bytes the first 150 are expected.
    EXPECT_EQ(readThroughBox(onStream), Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2)));
}
