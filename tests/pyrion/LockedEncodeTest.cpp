/*
 * Encodes a small synthetic gray image under password locks and checks when it can be read back:
 * not without a password, not with a wrong one, and pixel for pixel with the right one. Passwords
 * reach encoder and decoder through a shared registry of key providers, filled and emptied by
 * scoped objects, so the place where a block closes decides which password is in force. Further
 * tests cover settings that must stop the encoder, a file reader that asks a delegate for its
 * password, and byte equality with a reference encoder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cstdio>
#include <unistd.h>

#include "pyrion/wavelet/DecodeBase.h"
#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/lock/NVLock.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "pyrion/lock/PyrionPasswordDelegate.h"
#include "PyrionReferenceEncoder.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3SecurityPacket.h"
#include "pyrion/lock/SecurityException.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// Answers a key request with one fixed password, whatever key number is asked for, and counts both
// the questions and the rejections. Comparing the two counters shows whether each answer was
// refused.
class Passwords : public KeyProviderPwd {
public:
    explicit Passwords(std::string password) : m_password(std::move(password)) {}
    std::string getPassword(std::uint32_t) override
    {
        ++asked;
        return m_password;
    }
    void onWrongKey() override { ++wrongKeys; }
    int asked = 0;
    int wrongKeys = 0;

private:
    std::string m_password;
};

// Keeps a provider in the registry for as long as this object lives. m_ref holds a reference, so
// the raw pointer stays usable for reading the counters until then.
class Registered {
public:
    explicit Registered(Passwords* provider) : m_provider(provider), m_ref(provider) { registerKeyProvider(m_ref); }
    ~Registered() { unregisterKeyProvider(m_ref); }
    Passwords& operator*() const { return *m_provider; }

private:
    Passwords* m_provider;
    KeyProviderRef m_ref;
};

constexpr std::uint32_t kWidth = 150;
constexpr std::uint32_t kHeight = 110;

// The result stays within 0 to 255 and so fits an 8-bit sample. At x 149, y 109 the sum is 1043 +
// 327 + 6 = 1376, which wraps to 96.
double pattern(std::uint16_t, std::uint32_t x, std::uint32_t y) { return (x * 7 + y * 3 + (x * y) % 17) % 256; }

// Encodes the pattern with the lock options through the encoder.
template <class Tool = QV3EncoderTool>
NVStatus encodeLocked(std::uint32_t keyType, std::int32_t kind, std::uint8_t firstLevel, const QV3Rect& rect,
                      NVIODynamicMemStream& out)
{
    auto* source = new TestImageReader(kWidth, kHeight, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), pattern);
    Tool tool;
    NVStatus status = tool.setup(*source, nullptr, nullptr, nullptr, 2);
    // Drops this function's own reference on both paths, a failed setup included. From here on the
    // reader lives on whatever setup retained.
    source->release();
    if (status != NV_SUCCESS) {
        return status;
    }
    // Neither setter is checked here; the tests expect a bad combination to surface in the status
    // of encodeToStream.
    tool.setKeyType(keyType);
    tool.setLockOptions(kind, firstLevel, rect);
    return tool.encodeToStream(out, true);
}

std::vector<std::int32_t> expectedPixels()
{
    // Rows first, then columns, since the tests compare this vector with the decoded pixels
    // element by element.
    std::vector<std::int32_t> out;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            out.push_back(static_cast<std::int32_t>(pattern(0, x, y)));
        }
    }
    return out;
}

} // namespace

TEST(LockedEncode, DecodesWithTheRightPasswordOnly)
{
    struct Case {
        std::int32_t kind;
        std::uint8_t firstLevel;
        QV3Rect rect;
    };
    const Case cases[] = {
        {NVLock::kImage, 0, QV3Rect{0, 1, -1, 0}},
        {NVLock::kScale, 2, QV3Rect{0, 1, -1, 0}},
        {NVLock::kScene, 1, QV3Rect{20, 30, 90, 70}},
    };
    const std::vector<std::int32_t> expected = expectedPixels();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto file = streamOf();
        {
            // Registered for the encoding alone. Were it still there below, the decode meant to
            // run without a password would find one.
            Registered writer(new Passwords("tiger"));
            ASSERT_EQ(encodeLocked(kKeyTypePassword, c.kind, c.firstLevel, c.rect, *file), NV_SUCCESS);
            // Scale and scene locks ask firstLevel + 1 times: first level 2 gives three questions,
            // first level 1 gives two. An image lock asks once.
            EXPECT_EQ((*writer).asked, static_cast<int>(c.kind == NVLock::kImage ? 1 : c.firstLevel + 1))
                << "one question per key";
        }
        std::vector<std::int32_t> pixels;
        bool locked = false;
        EXPECT_EQ(decodeContainer(*file, pixels, &locked), PYRION_SECURITY_ERROR) << "no password";
        EXPECT_TRUE(locked);
        {
            Registered wrong(new Passwords("lion"));
            EXPECT_EQ(decodeContainer(*file, pixels, &locked), PYRION_SECURITY_ERROR);
            // A password handed out must come back as rejected. The lower bound of one in the next
            // check keeps 0 == 0 from passing when nobody asked.
            EXPECT_EQ((*wrong).wrongKeys, (*wrong).asked);
            EXPECT_GE((*wrong).asked, 1);
        }
        // Registered only after the block of the wrong provider has closed, so the two never
        // compete for the same key type.
        Registered right(new Passwords("tiger"));
        ASSERT_EQ(decodeContainer(*file, pixels, &locked), NV_SUCCESS);
        EXPECT_EQ(pixels, expected);
        EXPECT_EQ((*right).wrongKeys, 0);
    }
}

TEST(LockedEncode, RefusesToWriteWithoutKeys)
{
    struct Case {
        std::int32_t kind;
        std::uint8_t firstLevel;
        QV3Rect rect;
        const char* password; // null: no provider
        NVStatus expected;
    };
    // The last three rows do have a password and fail for other reasons: first level 9, lock kind
    // 7, and a scene rectangle that reaches 200 in an image 150 wide.
    const Case cases[] = {
        {NVLock::kImage, 0, QV3Rect{0, 1, -1, 0}, nullptr, NV_SECURITY_LOCK_NO_PROVIDER},
        {NVLock::kImage, 0, QV3Rect{0, 1, -1, 0}, "", NV_SECURITY_LOCK_NO_KEY},
        {NVLock::kScale, 9, QV3Rect{0, 1, -1, 0}, "pw", PYRION_SECURITY_ERROR},
        {7, 0, QV3Rect{0, 1, -1, 0}, "pw", PYRION_BAD_CONTEXT},
        {NVLock::kScene, 0, QV3Rect{100, 0, 200, 10}, "pw", PYRION_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        // Held by pointer because a case with a null password must run with no registration at
        // all. It is dropped at the end of each turn, so no case sees the provider of the one
        // before.
        std::unique_ptr<Registered> provider;
        if (c.password != nullptr) {
            provider = std::make_unique<Registered>(new Passwords(c.password));
        }
        auto file = streamOf();
        EXPECT_EQ(encodeLocked(kKeyTypePassword, c.kind, c.firstLevel, c.rect, *file), c.expected) << c.kind;
        EXPECT_LE(file->getSize(), 8u) << "nothing beyond the file header is written";
    }
    // Key type 5 is no lock at all.
    auto file = streamOf();
    ASSERT_EQ(encodeLocked(kKeyTypeNone, NVLock::kImage, 0, QV3Rect{0, 1, -1, 0}, *file), NV_SUCCESS);
    std::vector<std::int32_t> pixels;
    // Starts as true, so the check below proves that the decode itself reported an unlocked file.
    bool locked = true;
    ASSERT_EQ(decodeContainer(*file, pixels, &locked), NV_SUCCESS);
    EXPECT_FALSE(locked);
    EXPECT_EQ(pixels, expectedPixels());
}

namespace {

// A delegate whose password can change between requests; it counts the
// requests and the wrong-password reports.
class CountingDelegate : public PyrionPasswordDelegate {
public:
    NVStatus requestPassword() override
    {
        ++requests;
        return setPassword(password.c_str());
    }
    NVStatus reportIncorrectPassword() override
    {
        ++incorrect;
        return NV_FAILURE;
    }
    std::string password;
    int requests = 0;
    int incorrect = 0;
};

// Reads the full image at scale 1.0 and copies out band 0 as 8-bit samples. The copy is made even
// when the read failed, so callers must look at the status before they use the pixels.
NVStatus readWhole(PyrionImageReader& reader, std::vector<std::int32_t>& pixels)
{
    const NVIScene scene(0.0, 0.0, kWidth, kHeight, 1.0);
    NVISceneBuffer buffer(reader.getPixelProps(), kWidth, kHeight);
    const NVStatus status = reader.read(buffer, scene);
    pixels.clear();
    const auto* data = static_cast<const std::uint8_t*>(buffer.getBandData(0));
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            // Row starts lie getTotalNumCols() apart in the buffer, so the stride comes from there
            // and not from kWidth.
            pixels.push_back(data[static_cast<std::size_t>(y) * buffer.getTotalNumCols() + x]);
        }
    }
    return status;
}

} // namespace

TEST(LockedEncode, ReaderUnlocksWithItsPasswordDelegate)
{
    auto file = streamOf();
    {
        Registered writer(new Passwords("tiger"));
        ASSERT_EQ(encodeLocked(kKeyTypePassword, NVLock::kScale, 1, QV3Rect{0, 1, -1, 0}, *file), NV_SUCCESS);
    }
    // The reader opens its input by path, so the memory stream goes into a temporary file that has
    // to outlive both readers.
    const TemporaryFile written(file->getData(), file->getSize());
    ASSERT_FALSE(written.path().empty());
    const std::vector<std::int32_t> expected = expectedPixels();
    std::vector<std::int32_t> pixels;
    {
        PyrionImageReader* reader = PyrionImageReader::create();
        ASSERT_EQ(reader->initialize(NVFileSpec(written.path().c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
        EXPECT_TRUE(reader->isLocked());
        EXPECT_EQ(readWhole(*reader, pixels), PYRION_SECURITY_ERROR) << "no password";
        CountingDelegate delegate;
        delegate.password = "lion";
        reader->setPasswordDelegate(&delegate);
        EXPECT_EQ(readWhole(*reader, pixels), PYRION_SECURITY_ERROR);
        EXPECT_EQ(delegate.incorrect, delegate.requests);
        const int asked = delegate.requests;
        EXPECT_GE(asked, 1);
        // Same reader, new password: the earlier refusal must not stick. The saved count shows
        // that the success came from a new request.
        delegate.password = "tiger";
        EXPECT_EQ(readWhole(*reader, pixels), NV_SUCCESS) << "the next decode asks again";
        EXPECT_EQ(pixels, expected);
        EXPECT_GT(delegate.requests, asked);
        // Released before the block ends and destroys the delegate, so the reader is let go while
        // the delegate it was given still exists.
        reader->release();
    }
    {
        PyrionImageReader* reader = PyrionImageReader::create();
        ASSERT_EQ(reader->initialize(NVFileSpec(written.path().c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
        // The other way in: a fresh reader gets the password directly, with no delegate.
        ASSERT_EQ(reader->setPassword("tiger"), NV_SUCCESS);
        EXPECT_EQ(readWhole(*reader, pixels), NV_SUCCESS);
        EXPECT_EQ(pixels, expected);
        reader->release();
    }
    EXPECT_FALSE(findKeyProvider(kKeyTypePassword)) << "a destroyed delegate leaves the registry";
}

TEST(LockedEncode, StreamingWritesTheSameFilesAsTheWholeImagePath)
{
    // One provider serves both encoders through all three lock kinds, so both start from the same
    // password.
    Registered writer(new Passwords("tiger"));
    for (std::int32_t kind : {NVLock::kImage, NVLock::kScale, NVLock::kScene}) {
        SCOPED_TRACE(kind);
        const QV3Rect rect = kind == NVLock::kScene ? QV3Rect{20, 30, 90, 70} : QV3Rect{0, 1, -1, 0};
        auto streamed = streamOf();
        auto reference = streamOf();
        ASSERT_EQ(encodeLocked(kKeyTypePassword, kind, 1, rect, *streamed), NV_SUCCESS);
        ASSERT_EQ(encodeLocked<ReferenceEncoderTool>(kKeyTypePassword, kind, 1, rect, *reference), NV_SUCCESS);
        // Vector equality covers the length as well as the bytes, so neither encoder may put
        // anything into the file that varies from run to run.
        EXPECT_TRUE(std::vector<std::uint8_t>(streamed->getData(), streamed->getData() + streamed->getSize()) ==
                    std::vector<std::uint8_t>(reference->getData(), reference->getData() + reference->getSize()));
    }
}
