/*
 * Tests how the image lock ciphers subblock data, how its keys are stored and unlocked, and how it
 * picks the subblocks it covers. The locator tests come first, because a scene lock relies on a
 * locator to tell which subblocks lie under its rectangle. The lock, key and security packet tests
 * then go from key numbers to stored bytes to deciphering, and the last part runs whole plane data
 * through a locked writer and back through a locked client. Passwords come from providers
 * registered globally for a scope, so what a lock can do at a given line depends on which
 * Registered object is alive there. A lock gets its key type before it is given to a packet, and
 * enciphers only after the packet has accepted it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pyrion/lock/Encryption.h"
#include "pyrion/lock/KeyProvider.h"
#include "pipeline/NVIMaskSource.h"
#include "TestMaskSource.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIScene.h"
#include "pyrion/lock/NVLock.h"
#include "pyrion/lock/NVQV3Key.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3SecurityPacket.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/coding/QV3SubblockIter.h"
#include "pyrion/coding/QV3SubblockLocator.h"
#include "pyrion/lock/SHA1.h"
#include "pyrion/lock/SecurityException.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// Builds the layout of a one-plane image. The tests read band sizes and subblock counts from the
// result, so the caller must pass dimensions that computeBandLayout accepts.
QV3ImageInfo describe(std::int32_t width, std::int32_t height, std::uint8_t levels, std::uint16_t s)
{
    QV3ImageInfo info;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.subblockSizeS = s;
    info.planeCount = 1;
    info.bitPlanes = 32;
    // Comes after the fields are filled in, since the band layout is worked out from them.
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    return info;
}

// Subblock numbers of a band run from 0 to this count less one. In a 16 x 16 image with one level,
// an 8 x 8 band in 4 x 4 subblocks gives 2 * 2 = 4, so its last subblock is number 3.
std::uint32_t subblocksOf(const QV3ImageInfo& info, std::uint32_t band)
{
    return info.band(band).subblockRows * info.band(band).subblockColumns;
}

// Plane and bitplane stay 0 because the tests that use this vary just the band and the subblock.
// The band is narrowed to eight bits, so it has to be below 256.
QV3BitplaneKey at(std::uint32_t band, std::uint32_t subblock)
{
    QV3BitplaneKey key;
    key.band = static_cast<std::uint8_t>(band);
    key.subblockNumber = subblock;
    key.plane = 0;
    key.bitplane = 0;
    return key;
}

// A password provider that answers from a list (the last answer repeats)
// and counts the questions and the wrong-key notices.
class ListPasswordProvider : public KeyProviderPwd {
public:
    explicit ListPasswordProvider(std::vector<std::string> answers) : m_answers(std::move(answers)) {}
    // Forwards to the described form, so both ways of asking share one counter and one answer
    // list.
    std::string getPassword(std::uint32_t) override { return getPasswordFor("", 0); }
    std::string getPasswordFor(const char* description, std::uint32_t) override
    {
        // Counting comes first, so asked - 1 is the index of the current answer.
        ++asked;
        descriptions.push_back(description);
        // The index is held at the last answer: with three answers, question 3 takes index 2 and
        // so does question 4. The empty list is handled separately because size() - 1 would wrap
        // around to a huge number.
        return m_answers.empty() ? std::string() : m_answers[std::min(asked - 1, m_answers.size() - 1)];
    }
    void onWrongKey() override { ++wrongKeys; }
    // A size_t rather than an int, since std::min above needs both of its arguments to have the
    // same type.
    std::size_t asked = 0;
    int wrongKeys = 0;
    std::vector<std::string> descriptions;

private:
    std::vector<std::string> m_answers;
};

// A provider of raw key bytes of one length.
class FixedKeyProvider : public KeyProvider {
public:
    explicit FixedKeyProvider(std::size_t length) : m_length(length) {}
    std::string getKeyText(std::uint32_t) override
    {
        ++asked;
        // The text has the asked-for length whatever it is, so a test can offer lengths that a key
        // must refuse.
        return std::string(m_length, 'k');
    }
    // Reports the password type, the same type the tests set on their keys, although the bytes
    // here are raw and not derived from a password.
    std::int32_t getKeyType() const override { return kKeyTypePassword; }
    int asked = 0;

private:
    std::size_t m_length;
};

// Registers a provider for the life of a test.
class Registered {
public:
    // Registration lasts exactly as long as this object. Tests that need a moment with no
    // provider, or with a different one, put it in an inner block so that the destructor runs in
    // time.
    explicit Registered(KeyProvider* provider) : m_ref(provider) { registerKeyProvider(m_ref); }
    ~Registered() { unregisterKeyProvider(m_ref); }
    template <typename T>
    T& as() const
    {
        // An unchecked cast: T has to be the class that was passed to the constructor. The
        // reference stays usable while this object lives, because m_ref holds the provider.
        return *static_cast<T*>(m_ref.get());
    }

private:
    KeyProviderRef m_ref;
};

// A mask source over a fixed mask given in image coordinates.
class FixedMaskSource : public test::TestMaskSource {
public:
    explicit FixedMaskSource(std::vector<std::vector<NVIRunPair>> rows) : m_rows(std::move(rows)) {}
    // Answers in coordinates relative to the scene, while the stored rows are in image
    // coordinates. Both are inclusive at each end, hence the + 1 in the row count. Runs are
    // shifted but not clipped to the scene's width.
    NVStatus getSceneMask(const NVIScene& scene, NVIRunMask& mask) override
    {
        const NVIGeomRect r = scene.getGeomRect();
        mask.reset(static_cast<std::uint32_t>(r.y1 - r.y0 + 1));
        for (std::int32_t y = r.y0; y <= r.y1; ++y) {
            // The sign test must come first, as a negative y would otherwise be used as an index.
            // Rows outside the list or without runs are left as reset() made them, which means
            // uncovered.
            if (y < 0 || y >= static_cast<std::int32_t>(m_rows.size()) || m_rows[y].empty()) {
                continue;
            }
            NVIRunListBuilder builder;
            for (const NVIRunPair& run : m_rows[y]) {
                // For a scene starting at x0 = 10, the run 13 to 40 becomes 3 to 30.
                builder.appendRun(run.first - r.x0, run.last - r.x0);
            }
            mask.setRow(static_cast<std::uint32_t>(y - r.y0), builder.makeRunList());
        }
        return NV_SUCCESS;
    }

private:
    std::vector<std::vector<NVIRunPair>> m_rows;
};

// Locks a fresh packet for writing and returns the bytes of its body. The lock is passed on as a
// raw pointer and not freed here. It needs its key type set and, for a password lock, a registered
// provider, or setLock fails.
Bytes securityBody(NVLock* lock)
{
    QV3SecurityPacket packet(QV3PacketType(5, 0, 0, 0, 0, 0));
    EXPECT_TRUE(packet.setLock(lock, true));
    auto stream = streamOf();
    EXPECT_EQ(packet.write(*stream), NV_SUCCESS);
    return bytesOf(*stream);
}

// Hands the status back instead of checking it, so that the same helper serves bodies that must be
// refused. The packet is returned in either case, and a caller looks at the status before using
// its lock.
std::unique_ptr<QV3SecurityPacket> readSecurity(const Bytes& body, std::uint8_t major, NVStatus& status)
{
    auto packet = std::make_unique<QV3SecurityPacket>(QV3PacketType(5, 0, 0, 0, major, 0));
    auto stream = streamOf(body);
    status = packet->read(*stream, body.size());
    return packet;
}

} // namespace

TEST(QV3SubblockLocator, RectangleCarriedDownTheLevels)
{
    // One pixel at (5, 5) of a 16 x 16 image with one level.
    const QV3ImageInfo info = describe(16, 16, 1, 4);
    QV3SubblockRectLocator locator(info);
    // The last two arguments are the range of levels to cover, both ends included.
    ASSERT_EQ(locator.locate(QV3Rect{5, 5, 5, 5}, 0, 1), NV_SUCCESS);
    // Band rectangles are in band coordinates and wider than the pixel halved: 5 / 2 is 2, but the
    // wavelet filters reach neighbouring samples, so the low-pass direction covers 2 to 3 and the
    // high-pass direction 1 to 3. Band 4 is high-pass in both directions, bands 3 and 2 in one,
    // and band 1 in neither.
    const QV3Rect hh = locator.bandRect(4);
    const QV3Rect lh = locator.bandRect(3);
    const QV3Rect hl = locator.bandRect(2);
    const QV3Rect low = locator.bandRect(1);
    EXPECT_EQ((std::vector<int>{hh.x0, hh.x1, hh.y0, hh.y1}), (std::vector<int>{1, 3, 1, 3}));
    EXPECT_EQ((std::vector<int>{lh.x0, lh.x1, lh.y0, lh.y1}), (std::vector<int>{2, 3, 1, 3}));
    EXPECT_EQ((std::vector<int>{hl.x0, hl.x1, hl.y0, hl.y1}), (std::vector<int>{1, 3, 2, 3}));
    EXPECT_EQ((std::vector<int>{low.x0, low.x1, low.y0, low.y1}), (std::vector<int>{2, 3, 2, 3}));
    const QV3Rect band0 = locator.bandRect(0);
    EXPECT_EQ((std::vector<int>{band0.x0, band0.x1, band0.y0, band0.y1}), (std::vector<int>{2, 3, 2, 3}));
    // 8 x 8 bands in 4 x 4 subblocks: the rectangles reach subblocks 0 and 1 only.
    EXPECT_TRUE(locator.intersects(4, 0));
    EXPECT_TRUE(locator.isPartial(4, 0));
    // The rectangle 1 to 3 by 1 to 3 holds 3 * 3 = 9 of the 16 samples in subblock 0.
    EXPECT_FLOAT_EQ(locator.coverage(4, 0), 9.0f / 16.0f);
    EXPECT_FALSE(locator.intersects(4, 3));
    EXPECT_EQ(locator.coverage(4, 3), 0.0f);

    // The whole image at level 0: everything in range is covered wholly.
    const QV3ImageInfo big = describe(100, 60, 2, 16);
    QV3SubblockRectLocator whole(big);
    ASSERT_EQ(whole.locate(QV3Rect{0, 0, 99, 59}, 0, 2), NV_SUCCESS);
    // Coverage is measured against the samples that exist, not the full subblock size. A band 50
    // samples wide in subblocks 16 wide ends in one that holds 2 columns, and that one must still
    // report 1.0 and not count as partial.
    for (std::uint32_t band = 0; band < big.bandCount; ++band) {
        for (std::uint32_t n = 0; n < subblocksOf(big, band); ++n) {
            EXPECT_TRUE(whole.intersects(band, n)) << band << "/" << n;
            EXPECT_FALSE(whole.isPartial(band, n));
            EXPECT_EQ(whole.coverage(band, n), 1.0f);
        }
    }
    // Levels 0 to 1 only: band 0 (scale 2) and the coarsest group are out.
    QV3SubblockRectLocator fine(big);
    ASSERT_EQ(fine.locate(QV3Rect{0, 0, 99, 59}, 0, 1), NV_SUCCESS);
    EXPECT_TRUE(fine.isBandInLevelRange(8));
    EXPECT_FALSE(fine.isBandInLevelRange(0));
    EXPECT_FALSE(fine.intersects(0, 0));
    EXPECT_EQ(fine.coverage(0, 0), 0.0f);

    struct Refused {
        QV3Rect rect;
        std::uint8_t a;
        std::uint8_t b;
    };
    // Each case breaks one limit. The rectangle ends are inclusive, so for a 100 x 60 image the
    // last valid pixel is (99, 59), and 100 and 60 are already one too far. The last case asks for
    // level 3 of an image with 2.
    for (const Refused& r : {Refused{{-1, 0, 3, 3}, 0, 1}, Refused{{0, 0, 100, 3}, 0, 1},
                             Refused{{0, 0, 3, 60}, 0, 1}, Refused{{0, 0, 3, 3}, 0, 3}}) {
        QV3SubblockRectLocator refused(big);
        EXPECT_EQ(refused.locate(r.rect, r.a, r.b), PYRION_BAD_ARGUMENT);
    }
}

TEST(QV3SubblockLocator, MaskLocatorAgreesWithRectangleOnRectangularMasks)
{
    const QV3ImageInfo info = describe(70, 45, 2, 8);
    const QV3Rect rect{13, 7, 40, 30};
    std::vector<std::vector<NVIRunPair>> rows(45);
    for (std::int32_t y = rect.y0; y <= rect.y1; ++y) {
        rows[y].push_back({rect.x0, rect.x1});
    }
    // Created with new and given up with release() rather than delete. The test holds on to it
    // until the last use of the locator that read from it.
    auto* source = new FixedMaskSource(rows);
    QV3SubblockMaskLocator masked(info);
    ASSERT_EQ(masked.locate(*source, 0, 2), NV_SUCCESS);
    EXPECT_EQ(masked.getBounds().x0, rect.x0);
    EXPECT_EQ(masked.getBounds().y1, rect.y1);
    QV3SubblockRectLocator boxed(info);
    ASSERT_EQ(boxed.locate(rect, 0, 2), NV_SUCCESS);
    // The same area given as a mask and as a rectangle must produce equal answers for each
    // subblock. This also allows the rectangle locator to serve as the reference for the sample
    // checks below.
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        for (std::uint32_t n = 0; n < subblocksOf(info, band); ++n) {
            EXPECT_EQ(masked.intersects(band, n), boxed.intersects(band, n)) << band << "/" << n;
            EXPECT_EQ(masked.isPartial(band, n), boxed.isPartial(band, n)) << band << "/" << n;
            EXPECT_FLOAT_EQ(masked.coverage(band, n), boxed.coverage(band, n)) << band << "/" << n;
        }
    }
    // Masking a subblock keeps exactly the covered samples.
    const QV3Rect r = info.subblockRect(8, 1);
    const std::int32_t s = info.subblockSizeS;
    std::vector<std::int32_t> samples(s * s, 5);
    std::int32_t* planes[1] = {samples.data()};
    // Works in place: covered samples keep their value and the others become 0. The planes are
    // passed as an array of pointers, here with one entry.
    ASSERT_EQ(masked.maskSamples(8, 1, planes, 1), NV_SUCCESS);
    const QV3Rect located = boxed.bandRect(8);
    for (std::int32_t y = r.y0; y <= r.y1; ++y) {
        for (std::int32_t x = r.x0; x <= r.x1; ++x) {
            const bool in = x >= located.x0 && x <= located.x1 && y >= located.y0 && y <= located.y1;
            EXPECT_EQ(samples[(y - r.y0) * s + (x - r.x0)], in ? 5 : 0) << x << "," << y;
        }
    }
    std::vector<std::int32_t> copied(s * s, -1);
    std::int32_t* target[1] = {copied.data()};
    const std::int32_t* from[1] = {samples.data()};
    const std::int32_t region[4] = {0, s - 1, 0, s - 1};
    // Unlike maskSamples, this leaves uncovered target samples untouched, so the -1 filled in
    // beforehand must survive there. The two equal regions span the whole subblock in source and
    // target.
    ASSERT_EQ(masked.copyCovered(8, 1, target, region, from, region, 1), NV_SUCCESS);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(copied[i], samples[i] == 5 ? 5 : -1);
    }
    source->release();

    auto* empty = new FixedMaskSource({});
    QV3SubblockMaskLocator nothing(info);
    // An empty mask is valid input: locating succeeds and the subblocks tested below are simply
    // not reached.
    ASSERT_EQ(nothing.locate(*empty, 0, 2), NV_SUCCESS);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        EXPECT_FALSE(nothing.intersects(band, 0));
    }
    empty->release();
}

TEST(NVLock, KeyNumbersOfTheThreeKinds)
{
    const QV3ImageInfo info = describe(64, 64, 3, 8);
    NVLockImage image;
    // The first argument is the highest scale that is locked, counted from 0 up, and the key index
    // equals the scale. With 0 just scale 0 has a key and the rest answer -1, while 3 in a
    // three-level image locks scales 0 to 3 with four keys.
    NVLockScale coarse(0, 3);
    NVLockScale all(3, 3);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        const std::int32_t scale = NVLock::bandScale(band, 3);
        for (std::uint32_t n = 0; n < subblocksOf(info, band); ++n) {
            EXPECT_EQ(image.getKeyIndex(at(band, n)), 0);
            EXPECT_EQ(coarse.getKeyIndex(at(band, n)), scale == 0 ? 0 : -1);
            EXPECT_EQ(all.getKeyIndex(at(band, n)), scale) << "from level 0 up, every scale is locked";
        }
    }
    EXPECT_EQ(NVLock::bandScale(0, 3), 3);
    EXPECT_EQ(NVLock::bandScale(12, 3), 0);
    EXPECT_EQ(NVLock::bandScale(9, 3), 0) << "the finest residual band";
    EXPECT_EQ(NVLock::bandScale(5, 3), 2);
    EXPECT_EQ(image.getKeyDescription(0), "this image");
    EXPECT_EQ(coarse.getKeyDescription(0), "scale 0");
    EXPECT_EQ(coarse.getNumKeys(), 1u);
    EXPECT_FALSE(image.storesKeyIndex());

    // Scene lock: only subblocks under the rectangle, at the locked scales.
    NVLockScene scene(1, 3, QV3Rect{0, 0, 15, 15}, info);
    ASSERT_EQ(scene.getLocateStatus(), NV_SUCCESS);
    EXPECT_TRUE(scene.storesKeyIndex());
    EXPECT_EQ(scene.getKeyIndex(at(12, 0)), 0);
    // Band 12 is 32 x 32 in 8 x 8 subblocks, so number 15 is its bottom right corner, far from the
    // top left rectangle.
    EXPECT_EQ(scene.getKeyIndex(at(12, 15)), -1) << "outside the rectangle";
    EXPECT_EQ(scene.getKeyIndex(at(8, 0)), 1);
    EXPECT_EQ(scene.getKeyIndex(at(4, 0)), -1) << "scale 2 is above the first level";

    struct Width {
        std::uint8_t firstLevel;
        std::uint32_t keys;
        std::uint32_t width;
    };
    // The number of keys is the first level plus one. 254 keys still fit a one-byte index, but 255
    // keys take two bytes, because the all-ones value is set aside to mean "not locked".
    for (const Width& w : {Width{0, 1, 1}, Width{253, 254, 1}, Width{254, 255, 2}, Width{255, 256, 2}}) {
        NVLockScale lock(w.firstLevel, 3);
        EXPECT_EQ(lock.getNumKeys(), w.keys);
        EXPECT_EQ(lock.getKeyIndexWidth(), w.width) << int(w.firstLevel);
    }
    NVLockScene narrow;
    // The same number decodes differently by width: 0xFF means "not locked" with one-byte indexes,
    // but is the ordinary key 255 with two-byte ones, where 0xFFFF takes over that meaning.
    EXPECT_EQ(narrow.decodeKeyIndex(0xFF), -1);
    EXPECT_EQ(narrow.decodeKeyIndex(0), 0);
    NVLockScale wide(254, 3);
    EXPECT_EQ(wide.decodeKeyIndex(0xFFFF), -1);
    EXPECT_EQ(wide.decodeKeyIndex(0xFF), 255);

    // Kinds run from 1 to 3. A lock made from the kind alone has no key type until one is set or
    // read.
    EXPECT_EQ(NVLock::create(0), nullptr);
    EXPECT_EQ(NVLock::create(4), nullptr);
    std::unique_ptr<NVLock> made(NVLock::create(3));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getKind(), 3);
    EXPECT_EQ(made->getKeyType(), kKeyTypeNone);
}

TEST(NVLock, WrittenKeysUnlockWithTheRightPasswordOnly)
{
    Registered provider(new ListPasswordProvider({"right"}));
    auto* lock = new NVLockScale(1, 2);
    // Has to be set before the lock goes to the packet, since accepting the lock for writing is
    // what makes it look for a provider of this type.
    lock->setKeyType(kKeyTypePassword);
    const Bytes body = securityBody(lock);
    // The password is hashed once to get the key, and the key is hashed again to get what is
    // stored. A reader can thus check a password against the body although the body does not
    // contain the key.
    const SHA1Digest key = computeSHA1("right", 5);
    const SHA1Digest digest = computeSHA1(key.data(), key.size());
    // 01 01, kind 2, first level 1, levels 2, then two short-form records.
    Bytes expected = {1, 1, 2, 1, 2};
    // First level 1 means keys for scales 0 and 1. Each record takes 5 + 20 + 1 = 26 bytes, so the
    // whole body is 5 + 2 * 26 = 57 bytes long. Both digests are equal because the provider gives
    // the same password for each key.
    for (int i = 0; i < 2; ++i) {
        append(expected, {0, 20, 0, 0, 1});
        append(expected, Bytes(digest.begin(), digest.end()));
        expected.push_back(0);
    }
    EXPECT_EQ(body, expected);
    EXPECT_EQ(provider.as<ListPasswordProvider>().descriptions, (std::vector<std::string>{"scale 0", "scale 1"}));

    // The packet reads back, and writes the body it read byte for byte.
    NVStatus status = NV_FAILURE;
    auto packet = readSecurity(body, 0, status);
    ASSERT_EQ(status, NV_SUCCESS);
    ASSERT_NE(packet->getLock(), nullptr);
    auto rewritten = streamOf();
    ASSERT_EQ(packet->write(*rewritten), NV_SUCCESS);
    EXPECT_EQ(bytesOf(*rewritten), body);
    std::unique_ptr<QV3SecurityPacket> copy(packet->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->equals(*packet));
    ASSERT_NE(copy->getLock(), nullptr);
}

TEST(NVLock, DecipheringAsksOnFirstUseAndAgainAfterAWrongPassword)
{
    const Bytes plain = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    Bytes locked;
    Bytes body;
    {
        Registered writer(new ListPasswordProvider({"right"}));
        auto* lock = new NVLockImage();
        lock->setKeyType(kKeyTypePassword);
        QV3SecurityPacket packet(QV3PacketType(5, 0, 0, 0, 0, 0));
        ASSERT_TRUE(packet.setLock(lock, true));
        QV3SubblockBitplane record;
        record.set(new std::uint8_t[plain.size()], true, static_cast<std::uint32_t>(plain.size()), 0, false);
        std::copy(plain.begin(), plain.end(), record.bytes);
        // Enciphers in place, and only after setLock, which is the step that obtains the key from
        // the provider.
        ASSERT_EQ(lock->encipherSubblock(at(0, 0), record), NV_SUCCESS);
        locked.assign(record.bytes, record.bytes + record.length);
        EXPECT_NE(locked, plain);
        auto stream = streamOf();
        ASSERT_EQ(packet.write(*stream), NV_SUCCESS);
        body = bytesOf(*stream);
    }
    // Starts each attempt from a new copy of the enciphered bytes, because deciphering works in
    // place and an earlier attempt must not influence the next.
    auto decipher = [&](NVLock* lock, Bytes& out) {
        QV3SubblockBitplane record;
        record.set(new std::uint8_t[locked.size()], true, static_cast<std::uint32_t>(locked.size()), 0, false);
        std::copy(locked.begin(), locked.end(), record.bytes);
        // The record was enciphered for band 0 and is deciphered here as band 1. That works
        // because an image lock gives both the same key index, 0.
        const NVStatus status = NVLock::decipherSubblock(lock, at(1, 0), record);
        out.assign(record.bytes, record.bytes + record.length);
        return status;
    };
    Bytes out;
    EXPECT_EQ(decipher(nullptr, out), PYRION_SECURITY_ERROR) << "no lock";

    NVStatus status = NV_FAILURE;
    {
        // No provider: every locked record fails; nothing comes out in clear.
        auto packet = readSecurity(body, 0, status);
        ASSERT_EQ(status, NV_SUCCESS);
        EXPECT_EQ(decipher(packet->getLock(), out), PYRION_SECURITY_ERROR);
    }
    {
        Registered reader(new ListPasswordProvider({"wrong", "wrong", "right"}));
        auto& asked = reader.as<ListPasswordProvider>();
        auto packet = readSecurity(body, 0, status);
        ASSERT_EQ(status, NV_SUCCESS);
        EXPECT_EQ(asked.asked, 0u) << "nothing is asked before locked data is read";
        // A wrong password costs one question and one wrong-key notice per record, then the record
        // fails. The key stays locked but usable, so the third attempt, with "right", can still
        // succeed.
        EXPECT_EQ(decipher(packet->getLock(), out), PYRION_SECURITY_ERROR);
        EXPECT_EQ(asked.asked, 1u);
        EXPECT_EQ(asked.wrongKeys, 1);
        EXPECT_EQ(decipher(packet->getLock(), out), PYRION_SECURITY_ERROR);
        EXPECT_EQ(asked.asked, 2u) << "the next record asks again";
        EXPECT_EQ(decipher(packet->getLock(), out), NV_SUCCESS);
        EXPECT_EQ(out, plain);
        EXPECT_EQ(decipher(packet->getLock(), out), NV_SUCCESS);
        EXPECT_EQ(asked.asked, 3u) << "an unlocked key is not asked for again";
        EXPECT_EQ(asked.descriptions.back(), "this image");
    }
    {
        Registered none(new ListPasswordProvider({}));
        auto packet = readSecurity(body, 0, status);
        EXPECT_EQ(decipher(packet->getLock(), out), PYRION_SECURITY_ERROR);
        // The second attempt fails without a new question. An empty answer is remembered as a
        // refusal, whereas a wrong password leads to another question.
        EXPECT_EQ(decipher(packet->getLock(), out), PYRION_SECURITY_ERROR);
        EXPECT_EQ(none.as<ListPasswordProvider>().asked, 1u) << "an empty password stops the asking";
    }
}

TEST(NVQV3Key, ProviderKeysOfForbiddenLength)
{
    Encryption cipher;
    {
        Registered provider(new FixedKeyProvider(73));
        NVQV3Key key;
        ASSERT_TRUE(key.prepare(kKeyModeRead, &cipher));
        key.setKeyType(kKeyTypePassword);
        EXPECT_FALSE(key.unlock("scale 0"));
        // A key of refused length is asked for again within the same unlock call, which gives up
        // after the third answer.
        EXPECT_EQ(provider.as<FixedKeyProvider>().asked, 3);
    }
    for (std::size_t length : {19u, 21u}) {
        // Writing takes exactly the 20 bytes it stores the digest of.
        Registered provider(new FixedKeyProvider(length));
        NVQV3Key key;
        ASSERT_TRUE(key.prepare(kKeyModeWrite, &cipher));
        key.setKeyType(kKeyTypePassword);
        EXPECT_FALSE(key.unlock("scale 0")) << length;
    }
    NVQV3Key key;
    // The mode must be one of the two used above, reading or writing; other values are refused
    // before any provider is involved.
    EXPECT_FALSE(key.prepare(3, &cipher));
}

TEST(NVQV3Key, LongFormRecords)
{
    const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Encryption cipher;
    Bytes plain = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
    // Holds the enciphered form of plain, despite starting out as a copy of it. The cipher works
    // in place and keeps the length, so ten bytes stay ten.
    Bytes expected = plain;
    cipher.setKey(content.data(), content.size());
    cipher.encrypt(expected.data(), expected.size());

    // Key type 5: the content key is stored plain and needs no provider.
    Bytes record = {0, 16, 5};
    append(record, content);
    auto stream = streamOf(record);
    NVQV3Key open;
    ASSERT_TRUE(open.read(*stream, false));
    ASSERT_TRUE(open.prepare(kKeyModeRead, &cipher));
    EXPECT_TRUE(open.isUnlocked());
    Bytes data = expected;
    ASSERT_TRUE(open.decipher(data.data(), static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(data, plain);

    // Key type 1: the content key is stored enciphered under the provider's
    // key, followed by the digest of that key.
    const SHA1Digest providerKey = computeSHA1("pw", 2);
    Bytes wrapped = content;
    // The cipher object is shared with the keys, and this call replaces the key set on it earlier.
    // The later decipher calls still give the right result, so a key must load its own content key
    // before using the cipher.
    cipher.setKey(providerKey.data(), providerKey.size());
    cipher.encrypt(wrapped.data(), wrapped.size());
    const SHA1Digest digest = computeSHA1(providerKey.data(), providerKey.size());
    Bytes locked = {0, 16, 1};
    append(locked, wrapped);
    append(locked, Bytes(digest.begin(), digest.end()));
    Registered provider(new ListPasswordProvider({"pw"}));
    auto lockedStream = streamOf(locked);
    NVQV3Key key;
    ASSERT_TRUE(key.read(*lockedStream, false));
    ASSERT_TRUE(key.prepare(kKeyModeRead, &cipher));
    EXPECT_FALSE(key.decipher(data.data(), static_cast<std::uint32_t>(data.size()))) << "not unlocked yet";
    ASSERT_TRUE(key.unlock("this image"));
    // Put back to the enciphered bytes, since data still holds the plain text from the type 5
    // check.
    data = expected;
    ASSERT_TRUE(key.decipher(data.data(), static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(data, plain);

    // Every short record fails.
    for (std::size_t n = 0; n < locked.size(); ++n) {
        auto cut = streamOf(Bytes(locked.begin(), locked.begin() + static_cast<std::ptrdiff_t>(n)));
        NVQV3Key damaged;
        EXPECT_FALSE(damaged.read(*cut, false)) << n;
    }
}

TEST(QV3SecurityPacket, RefusedBodiesAndLocks)
{
    struct Case {
        Bytes body;
        NVStatus expected;
    };
    // After two leading bytes comes the lock kind. Bad leading values or an unknown kind give the
    // corrupt-file status, while a known kind whose fields end too early gives the format error.
    const Case cases[] = {
        {{1, 1, 4}, PYRION_CORRUPT_FILE},
        {{1, 2, 1}, PYRION_CORRUPT_FILE},
        {{1, 1, 0}, PYRION_CORRUPT_FILE},
        {{1, 1, 2, 0}, PYRION_FORMAT_ERROR},              // scale fields cut short
        {{1, 1, 1, 0, 20, 0, 0, 1}, PYRION_FORMAT_ERROR}, // key record cut short
        {{1, 1, 3, 0, 2, 0, 0}, PYRION_FORMAT_ERROR},     // scene rectangle cut short
    };
    for (const Case& c : cases) {
        NVStatus status = NV_SUCCESS;
        readSecurity(c.body, 0, status);
        EXPECT_EQ(status, c.expected);
    }

    // No provider, an empty password, a rectangle outside the image: the
    // lock is refused instead of writing plain data under it.
    const QV3ImageInfo info = describe(32, 32, 2, 8);
    auto* unprovided = new NVLockImage();
    unprovided->setKeyType(kKeyTypePassword);
    QV3SecurityPacket packet(QV3PacketType(5, 0, 0, 0, 0, 0));
    // A refused lock leaves the packet without any lock, and a packet without one will not write a
    // body.
    EXPECT_FALSE(packet.setLock(unprovided, true));
    EXPECT_EQ(packet.getLock(), nullptr);
    auto stream = streamOf();
    EXPECT_EQ(packet.write(*stream), PYRION_NOTREACHED);
    {
        Registered empty(new ListPasswordProvider({}));
        auto* lock = new NVLockImage();
        lock->setKeyType(kKeyTypePassword);
        EXPECT_FALSE(packet.setLock(lock, true));
    }
    Registered provider(new ListPasswordProvider({"pw"}));
    // The right edge, 40, lies beyond the last column, 31. The constructor cannot return a status,
    // so the failure is kept for getLocateStatus and makes setLock refuse. A provider is
    // registered here, so a missing key cannot be the cause; the next lock differs just in its
    // right edge and is accepted.
    auto* outside = new NVLockScene(0, 2, QV3Rect{10, 10, 40, 12}, info);
    EXPECT_NE(outside->getLocateStatus(), NV_SUCCESS);
    outside->setKeyType(kKeyTypePassword);
    EXPECT_FALSE(packet.setLock(outside, true));
    auto* inside = new NVLockScene(0, 2, QV3Rect{10, 10, 20, 12}, info);
    inside->setKeyType(kKeyTypePassword);
    EXPECT_TRUE(packet.setLock(inside, true));
}

TEST(NVLock, EncoderLocksAndTheirRefusals)
{
    QV3ImageInfo info = describe(64, 48, 2, 8);
    std::unique_ptr<NVLock> lock;
    const QV3Rect rect{8, 8, 23, 15};
    // Key type "none" is a success that yields no lock, and describeIn accepts the null pointer
    // and leaves the image without key numbers.
    EXPECT_EQ(NVLock::createForEncoding(kKeyTypeNone, 1, 0, rect, info, lock), NV_SUCCESS);
    EXPECT_EQ(lock, nullptr);
    NVLock::describeIn(lock.get(), info);
    EXPECT_FALSE(info.keyNumbersStored);

    struct Case {
        std::int32_t kind;
        std::uint8_t firstLevel;
        QV3Rect rect;
        NVStatus expected;
        std::uint8_t width;
    };
    // Kinds 1 and 2 get width 0, as their key index follows from the band alone. A scene lock's
    // index also depends on its rectangle, so it is stored, here in one byte. A first level of 3
    // is above the image's 2 levels, and x = 64 is one past the last column, 63.
    const Case cases[] = {
        {1, 0, rect, NV_SUCCESS, 0},
        {2, 2, rect, NV_SUCCESS, 0},
        {3, 1, rect, NV_SUCCESS, 1},
        {3, 3, rect, PYRION_SECURITY_ERROR, 0},
        {4, 0, rect, PYRION_BAD_CONTEXT, 0},
        {3, 0, QV3Rect{-1, 0, 5, 5}, PYRION_BAD_ARGUMENT, 0},
        {3, 0, QV3Rect{0, 0, 64, 5}, PYRION_BAD_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NVLock::createForEncoding(kKeyTypePassword, c.kind, c.firstLevel, c.rect, info, lock), c.expected)
            << c.kind << " " << int(c.firstLevel);
        // The same pointer is reused from case to case, so this also checks that a failing call
        // clears a lock left by an earlier success.
        EXPECT_EQ(lock != nullptr, c.expected == NV_SUCCESS);
        if (lock != nullptr) {
            EXPECT_EQ(lock->getKind(), c.kind);
            EXPECT_EQ(lock->getKeyType(), kKeyTypePassword);
            NVLock::describeIn(lock.get(), info);
            EXPECT_TRUE(info.keyNumbersStored);
            EXPECT_EQ(info.keyNumberWidth, c.width);
        }
    }

    ASSERT_EQ(NVLock::createForEncoding(kKeyTypePassword, 1, 0, rect, info, lock), NV_SUCCESS);
    QV3SecurityPacket packet(QV3PacketType(5, 0, 0, 0, 0, 0));
    // Gives a status that tells a missing provider from a provider without a usable key, where
    // setLock returns just false. The lock is handed over even when it is refused, so each attempt
    // below creates a new one.
    EXPECT_EQ(packet.attachLockForWriting(lock.release(), true), NV_SECURITY_LOCK_NO_PROVIDER);
    {
        Registered empty(new ListPasswordProvider({}));
        ASSERT_EQ(NVLock::createForEncoding(kKeyTypePassword, 1, 0, rect, info, lock), NV_SUCCESS);
        EXPECT_EQ(packet.attachLockForWriting(lock.release(), true), NV_SECURITY_LOCK_NO_KEY);
    }
    Registered provider(new ListPasswordProvider({"pw"}));
    ASSERT_EQ(NVLock::createForEncoding(kKeyTypePassword, 1, 0, rect, info, lock), NV_SUCCESS);
    EXPECT_EQ(packet.attachLockForWriting(lock.release(), true), NV_SUCCESS);
    EXPECT_NE(packet.getLock(), nullptr);
}

namespace {

// Plane data of random subblocks written through a locked plane writer.
struct LockedPlanes {
    // Includes the key number settings made while writing; the reader works from this same
    // description and needs them to match the file.
    QV3ImageInfo info;
    Bytes security;
    std::unique_ptr<NVIODynamicMemStream> file;
    // Each entry holds the coefficients of all planes of one subblock, one plane after the other.
    std::vector<std::vector<std::vector<std::int32_t>>> values; // [band][number]
    std::vector<std::vector<bool>> locked;                      // [band][number]
};

// Encodes random subblocks, writes them as one planeset packet under an image or scene lock, and
// returns the file, the security body and what a reader should get back. The provider is local, so
// after the return no password is available until the caller registers its own.
std::unique_ptr<LockedPlanes> writeLockedPlanes(std::int32_t kind, const std::string& password)
{
    auto out = std::make_unique<LockedPlanes>();
    QV3ImageInfo& info = out->info;
    info.width = 48;
    info.height = 40;
    info.levels = 2;
    info.subblockSizeS = 8;
    info.bitPlanes = 32;
    info.planeCount = 2;
    info.distortionStored = true;
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    Registered provider(new ListPasswordProvider({password}));
    // Created after the band layout, which the scene lock needs to carry its rectangle down to the
    // bands. First level 0 restricts the scene lock to scale 0, so its file mixes locked and plain
    // subblocks.
    NVLock* lock = kind == NVLock::kImage ? static_cast<NVLock*>(new NVLockImage())
                                          : new NVLockScene(0, 2, QV3Rect{4, 4, 19, 11}, info);
    lock->setKeyType(kKeyTypePassword);
    info.keyNumbersStored = true;
    // Must be settled before the writer is built, because the writer takes the width as an
    // argument.
    info.keyNumberWidth = lock->storesKeyIndex() ? static_cast<std::uint8_t>(lock->getKeyIndexWidth()) : 0;
    QV3SecurityPacket security(QV3PacketType(5, 0, 0, 1, 0, 0));
    // Obtains the key, so it has to succeed before the writer enciphers anything. The writer and
    // the loop below keep using the same lock pointer, so the packet stays in scope until the end.
    EXPECT_TRUE(security.setLock(lock, true));
    auto body = streamOf();
    EXPECT_EQ(security.write(*body), NV_SUCCESS);
    out->security = bytesOf(*body);

    out->file = streamOf();
    QV3PacketType type(4, 0, 0, 1, 0, 1);
    std::int64_t lengthPosition = 0;
    EXPECT_EQ(type.write(*out->file, lengthPosition), NV_SUCCESS);
    // Taken after the packet header, so that the length patched in at the end counts the body
    // alone.
    const std::int64_t bodyStart = out->file->tell();
    auto scratch = streamOf();
    QV3DataFirstPlaneWriter writer(1, *out->file, *scratch, true, info.keyNumberWidth);
    writer.setLock(lock);
    EXPECT_EQ(writer.begin(), NV_SUCCESS);
    // A fixed seed with a plain modulo gives the same coefficients on each run and platform, as
    // the output of mt19937 is laid down by the C++ standard while that of the library's
    // distributions is not.
    std::mt19937 random(7);
    std::vector<float> table(257);
    buildDistortionTable(table.data());
    out->values.resize(info.bandCount);
    out->locked.resize(info.bandCount);
    std::vector<std::vector<std::unique_ptr<QV3Subblock>>> subblocks(info.bandCount);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        for (std::uint32_t n = 0; n < subblocksOf(info, band); ++n) {
            auto sb = std::make_unique<QV3Subblock>();
            sb->setPlaneCount(info.planeCount);
            sb->setPosition(static_cast<std::uint8_t>(band), n, info);
            const std::size_t area = static_cast<std::size_t>(sb->getWidth()) * sb->getHeight();
            std::vector<std::int32_t> coefficients(area * info.planeCount);
            for (auto& v : coefficients) {
                // Gives -200 to 200: a remainder of 0 becomes -200 and 400 becomes 200. The cast
                // comes before the subtraction, which in unsigned arithmetic would wrap.
                v = static_cast<std::int32_t>(random() % 401) - 200;
            }
            // encode gets writable pointers, so it works on a copy and the original coefficients
            // stay intact for the comparison after reading.
            std::vector<std::int32_t> work = coefficients;
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < info.planeCount; ++p) {
                rows.push_back(work.data() + p * area);
            }
            // Entry 0 carries the weight of the current band, so it is set again before each
            // encode; the other entries stay as buildDistortionTable filled them.
            table[0] = bandWeight(band);
            EXPECT_EQ(sb->encode(rows.data(), -1, 0, table.data(), false), NV_SUCCESS);
            out->values[band].push_back(std::move(coefficients));
            out->locked[band].push_back(lock->getKeyIndex(at(band, n)) != -1);
            subblocks[band].push_back(std::move(sb));
        }
    }
    std::unique_ptr<QV3SubblockIter> it(createSubblockIter(1));
    EXPECT_TRUE(it->init(info));
    // Subblocks were encoded band by band but are written in the iterator's order, which is why
    // they are all kept in memory until here.
    for (it->reset(); !it->atEnd(); it->advance(1)) {
        EXPECT_EQ(writer.writeSubblock(*subblocks[it->band][it->subblockNumber]), NV_SUCCESS);
    }
    EXPECT_EQ(writer.finish(), NV_SUCCESS);
    // Follows finish(), as the writer may still add bytes until then and the length must include
    // them.
    EXPECT_EQ(type.patchLength(*out->file, lengthPosition, static_cast<std::uint64_t>(out->file->tell() - bodyStart)),
              NV_SUCCESS);
    return out;
}

// Reads every subblock through a client with the lock read from the
// security body; the first failure is returned, and the decoded
// coefficients are compared for the subblocks read.
NVStatus readLockedPlanes(const LockedPlanes& planes, bool withLock, int* lockedRead = nullptr)
{
    NVStatus status = NV_FAILURE;
    auto security = readSecurity(planes.security, 0, status);
    EXPECT_EQ(status, NV_SUCCESS);
    // The stream position is shared by writer and readers, so each call starts by going back to
    // the beginning.
    planes.file->seek(0, NVIOStreamInf::Start);
    QV3PacketType type(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    EXPECT_EQ(type.read(*planes.file, length), NV_SUCCESS);
    QV3PlanesetPacket planeset(type);
    EXPECT_EQ(planeset.read(*planes.file, length), NV_SUCCESS);
    QV3FilePlaneStore store(planes.info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(planes.info, planeset, planes.file.get(), false, true));
    // One reader scans the plane data to fill the store, and the client below gets a second one of
    // its own for fetching subblocks.
    EXPECT_EQ(store.load(*scanner, planeset.getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(planes.info, planeset, planes.file.get(), false, true));
    // The lock belongs to the security packet, which is declared before the client and so outlives
    // it. It is read anew on each call, so no unlocked key carries over from an earlier one.
    client.setLock(withLock ? security->getLock() : nullptr);
    for (std::uint32_t band = 0; band < planes.info.bandCount; ++band) {
        for (std::uint32_t n = 0; n < planes.values[band].size(); ++n) {
            QV3Subblock sb;
            sb.setPlaneCount(planes.info.planeCount);
            sb.setPosition(static_cast<std::uint8_t>(band), n, planes.info);
            status = client.readSubblock(band, n, sb, true);
            if (status != NV_SUCCESS) {
                return status;
            }
            // Reached only after a successful read, so the count stays 0 if the first locked
            // subblock fails, even when plain subblocks before it were read and compared.
            if (lockedRead != nullptr && planes.locked[band][n]) {
                ++*lockedRead;
            }
            const std::size_t area = static_cast<std::size_t>(sb.getWidth()) * sb.getHeight();
            std::vector<std::int32_t> decoded(area * planes.info.planeCount);
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < planes.info.planeCount; ++p) {
                rows.push_back(decoded.data() + p * area);
            }
            EXPECT_EQ(sb.decode(rows.data(), sb.getWidth(), 0, false), NV_SUCCESS);
            EXPECT_EQ(decoded, planes.values[band][n]) << band << "/" << n;
        }
    }
    return NV_SUCCESS;
}

} // namespace

TEST(LockedPlanes, DecodeWithTheRightPasswordAndFailWithAWrongOne)
{
    for (std::int32_t kind : {NVLock::kImage, NVLock::kScene}) {
        SCOPED_TRACE(kind);
        const auto planes = writeLockedPlanes(kind, "open sesame");
        {
            Registered right(new ListPasswordProvider({"open sesame"}));
            EXPECT_EQ(readLockedPlanes(*planes, true), NV_SUCCESS);
            // The key stays unlocked across all subblocks of the client, so one question is enough
            // for the whole file.
            EXPECT_EQ(right.as<ListPasswordProvider>().asked, 1u) << "the one key is asked for once";
        }
        {
            Registered wrong(new ListPasswordProvider({"sesame"}));
            int lockedRead = 0;
            EXPECT_EQ(readLockedPlanes(*planes, true, &lockedRead), PYRION_SECURITY_ERROR);
            EXPECT_EQ(lockedRead, 0) << "no locked subblock decodes";
            // Exactly one notice, because reading stops at the first failure.
            EXPECT_EQ(wrong.as<ListPasswordProvider>().wrongKeys, 1);
        }
        // The right password is available here, so the failure comes from the absent lock and not
        // from an absent key.
        Registered right(new ListPasswordProvider({"open sesame"}));
        EXPECT_EQ(readLockedPlanes(*planes, false), PYRION_SECURITY_ERROR) << "locked data without a lock";
    }
}
