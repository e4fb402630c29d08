#pragma once
// The second interface of every Pyrion reader: levels, lock state, decoding
// threads, the memory and stream settings it was opened with, and the
// password delegate that unlocks locked images.
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/NVStatus.h"

namespace Norvane {

class PyrionPasswordDelegate;

class PyrionImageReaderInterface {
public:
    PyrionImageReaderInterface();
    virtual ~PyrionImageReaderInterface();

    virtual std::uint8_t getNumLevels() const = 0;
    virtual bool isLocked() const = 0;
    virtual void setNumThreads(std::int32_t count) = 0;
    virtual std::int32_t getNumThreads() const = 0;

    // A simple delegate holding the password (UTF-8 bytes); 3 for a password
    // of 256 bytes or more, which the delegate's buffer cannot hold whole.
    NVStatus setPassword(const char* password);
    // A caller's delegate, not owned; null removes it.
    void setPasswordDelegate(PyrionPasswordDelegate* delegate);
    PyrionPasswordDelegate* getPasswordDelegate() const { return m_delegate; }

    std::int32_t getMemorySetting() const { return m_memorySetting; }
    std::int32_t getStreamSetting() const { return m_streamSetting; }
    const std::uint8_t* getSignature() const { return m_signature; }

protected:
    void setInterfaceFields(std::int32_t memorySetting, std::int32_t streamSetting, const std::uint8_t versionBytes[4])
    {
        m_memorySetting = memorySetting;
        m_streamSetting = streamSetting;
        std::memcpy(m_signature, "pyrn", 4);
        std::memcpy(m_signature + 4, versionBytes, 4);
    }

    std::int32_t m_memorySetting = 1;
    std::int32_t m_streamSetting = 3;
    std::uint8_t m_signature[8] = {'p', 'y', 'r', 'n', 0, 0, 0, 0};

private:
    PyrionPasswordDelegate* m_delegate = nullptr;
    std::unique_ptr<PyrionPasswordDelegate> m_ownedDelegate;
};

} // namespace Norvane
