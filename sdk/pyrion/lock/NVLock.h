#pragma once
// The lock of a locked QV3/QV4 image: which portion is enciphered (the whole
// image, its coarse scales, or a rectangle over those scales) and with how
// many keys. All keys share one cipher.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/lock/NVQV3Key.h"
#include "foundation/NVStatus.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3PlaneWriter.h"

namespace Norvane {

class Encryption;
class QV3SubblockBitplane;
class QV3SubblockRectLocator;

class NVLock {
public:
    static constexpr std::int32_t kImage = 1;
    static constexpr std::int32_t kScale = 2;
    static constexpr std::int32_t kScene = 3;

    // 1 image, 2 scale, 3 scene (fields zero, no locator); null otherwise.
    static NVLock* create(std::int32_t kind);

    NVLock();
    virtual ~NVLock();
    NVLock(const NVLock&) = delete;
    NVLock& operator=(const NVLock&) = delete;

    // The key number of a subblock; -1 when it is not locked.
    virtual std::int32_t getKeyIndex(const QV3BitplaneKey& position) const = 0;
    virtual std::int32_t getKind() const = 0;
    virtual std::uint32_t getNumKeys() const = 0;
    virtual std::string getKeyDescription(std::uint32_t i) const;
    virtual bool storesKeyIndex() const { return false; }
    virtual bool writeFields(NVIOStreamInf& stream) const = 0;
    virtual bool readFields(NVIOStreamInf& stream) = 0;

    // Key i (null beyond the keys); the keys are made on first use.
    NVQV3Key* getKey(std::uint32_t i);
    std::uint32_t getKeyIndexWidth() const;
    std::int32_t decodeKeyIndex(std::uint32_t stored) const;
    void setKeyType(std::int32_t type) { m_keyType = type; }
    std::int32_t getKeyType() const { return m_keyType; }

    // Mode 1 fetches every key from the provider (unless the key type is
    // 5), mode 2 prepares reading.
    virtual bool prepareKeys(std::uint32_t mode);
    bool readKeys(NVIOStreamInf& stream, bool shortForm);
    bool writeKeys(NVIOStreamInf& stream);

    // Enciphers the record's bytes in place and, for locks that store key
    // numbers, sets its key number. 4004 when the subblock's key holds no
    // key: a record of a locked portion never goes out in clear.
    NVStatus encipherSubblock(const QV3BitplaneKey& position, QV3SubblockBitplane& record);
    // Deciphers a record read from a locked image in place, unlocking its
    // key on first use. 2011 without a lock or when the key cannot be
    // unlocked (the next locked record of that key asks again).
    static NVStatus decipherSubblock(NVLock* lock, const QV3BitplaneKey& position, QV3SubblockBitplane& record);

    // The scale of band k in an image of n levels.
    static std::int32_t bandScale(std::uint32_t band, std::uint32_t levels);

    // The lock an encoder writes under: none for key type 5; by the kind an
    // image, scale or scene lock with the key type. 2011 for a first level
    // above the description's levels, 2010 for another kind, 2009 for a
    // rectangle the locator refuses, 2012 out of memory.
    static NVStatus createForEncoding(std::int32_t keyType, std::int32_t kind, std::uint8_t firstLevel,
                                      const QV3Rect& rect, const QV3ImageInfo& info, std::unique_ptr<NVLock>& lock);
    // Marks the description as locked (or not, for no lock) and sets the
    // width of the key numbers its records carry.
    static void describeIn(const NVLock* lock, QV3ImageInfo& info);

protected:
    bool ensureKeys();

    std::unique_ptr<NVQV3Key[]> m_keys;
    std::uint32_t m_keyCount = 0;
    std::int32_t m_keyType = 5;
    std::unique_ptr<Encryption> m_cipher;
};

class NVLockImage : public NVLock {
public:
    std::int32_t getKeyIndex(const QV3BitplaneKey&) const override { return 0; }
    std::int32_t getKind() const override { return kImage; }
    std::uint32_t getNumKeys() const override { return 1; }
    std::string getKeyDescription(std::uint32_t i) const override;
    bool writeFields(NVIOStreamInf&) const override { return true; }
    bool readFields(NVIOStreamInf&) override { return true; }
};

class NVLockScale : public NVLock {
public:
    NVLockScale(std::uint8_t firstLevel = 0, std::uint8_t levels = 0) : m_firstLevel(firstLevel), m_levels(levels) {}

    std::int32_t getKeyIndex(const QV3BitplaneKey& position) const override;
    std::int32_t getKind() const override { return kScale; }
    std::uint32_t getNumKeys() const override { return std::uint32_t{m_firstLevel} + 1; }
    std::string getKeyDescription(std::uint32_t i) const override;
    bool writeFields(NVIOStreamInf& stream) const override;
    bool readFields(NVIOStreamInf& stream) override;

    std::uint8_t getFirstLevel() const { return m_firstLevel; }
    std::uint8_t getLevels() const { return m_levels; }

protected:
    std::uint8_t m_firstLevel;
    std::uint8_t m_levels;
};

class NVLockScene : public NVLockScale {
public:
    // For reading: the whole-image sentinel and no locator.
    NVLockScene();
    // For writing: locates the rectangle (full-resolution pixels, inclusive)
    // on the description. A rectangle the locator refuses leaves the lock
    // unusable: prepareKeys then fails, so nothing is written in clear.
    NVLockScene(std::uint8_t firstLevel, std::uint8_t levels, const QV3Rect& rect, const QV3ImageInfo& info);
    ~NVLockScene() override;

    std::int32_t getKeyIndex(const QV3BitplaneKey& position) const override;
    std::int32_t getKind() const override { return kScene; }
    bool storesKeyIndex() const override { return true; }
    bool writeFields(NVIOStreamInf& stream) const override;
    bool readFields(NVIOStreamInf& stream) override;
    bool prepareKeys(std::uint32_t mode) override;

    const QV3Rect& getRect() const { return m_rect; }
    NVStatus getLocateStatus() const { return m_locateStatus; }

private:
    QV3Rect m_rect{0, 1, -1, 0};
    std::unique_ptr<QV3SubblockRectLocator> m_locator;
    NVStatus m_locateStatus = NV_SUCCESS;
};

} // namespace Norvane
