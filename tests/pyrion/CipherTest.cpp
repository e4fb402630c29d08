/*
 * Tests the chain behind locked images, from SHA-1 and Blowfish vectors up to unlocking an image
 * through its metadata. A password becomes key text, the key text unwraps the stored content key,
 * and the content key must turn the stored signature back into a fixed check text. Passwords come
 * from providers that are looked up by key type in one registry shared by all tests and threads. A
 * test that registers a provider therefore has to unregister it, or later lookups that expect an
 * empty entry would find it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pyrion/lock/Encryption.h"
#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataRecord.h"
#include "pyrion/lock/SHA1.h"
#include "pyrion/lock/SecurityException.h"

using namespace Norvane;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hexOf(const std::uint8_t* bytes, std::size_t n)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Reads two digits per byte; an odd digit at the end is ignored. Text that is not hexadecimal
// makes stoul throw.
Bytes bytesOfHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string sha1Hex(const std::string& text)
{
    const SHA1Digest d = computeSHA1(text.data(), text.size());
    return hexOf(d.data(), d.size());
}

// Folds the outcome of a call into one number. The status of a SecurityException is returned as it
// is, that of another NVUtilException is raised by 100000, and a call that throws neither gives
// NV_SUCCESS. The offset lets a test tell the two exception types apart: 100000 + 3001 is a plain
// NVUtilException with status 3001.
NVStatus securityStatus(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SecurityException& e) {
        return e.status;
    } catch (const NVUtilException& e) {
        return e.status + 100000;
    }
    return NV_SUCCESS;
}

// A password provider that answers from a list and counts the questions.
class ListPasswordProvider : public KeyProviderPwd {
public:
    explicit ListPasswordProvider(std::vector<std::string> answers) : m_answers(std::move(answers)) {}
    std::string getPassword(std::uint32_t) override
    {
        ++asked;
        // The counter has already been raised, hence the minus one. The last answer repeats once
        // the list is used up: with two answers, questions 1, 2 and 3 get entries 0, 1 and 1. An
        // empty list gives the empty password, which the providers treat as having no key.
        return m_answers.empty() ? std::string() : m_answers[std::min(asked - 1, m_answers.size() - 1)];
    }
    // Public so that a test can check whether the provider was consulted at all.
    std::size_t asked = 0;

private:
    std::vector<std::string> m_answers;
};

} // namespace

TEST(SHA1, PublishedVectors)
{
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // One million 'a', added in uneven pieces that cross block boundaries.
    SHA1Context context;
    sha1Init(context);
    // 997 is odd, so the pieces begin at ever changing offsets within the 64-byte blocks. After
    // 1003 full pieces, 9 bytes are left for the last one.
    const std::string piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        const std::size_t n = std::min(left, piece.size());
        sha1Update(context, piece.data(), n);
        left -= n;
    }
    std::uint8_t digest[kSHA1DigestSize];
    sha1Final(context, digest);
    EXPECT_EQ(hexOf(digest, sizeof digest), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Lengths around the padding boundary agree between one call and bytewise.
    for (std::size_t n : {55, 56, 63, 64, 65, 119, 120}) {
        const std::string text(n, 'x');
        // The context is used again after a finished digest, so sha1Init has to clear everything
        // left from the round before.
        sha1Init(context);
        for (char c : text) {
            sha1Update(context, &c, 1);
        }
        sha1Final(context, digest);
        EXPECT_EQ(hexOf(digest, sizeof digest), sha1Hex(text)) << n;
    }
}

TEST(Encryption, BlowfishPublishedEcbVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    };
    Encryption cipher;
    for (const Vector& v : vectors) {
        const Bytes key = bytesOfHex(v.key);
        const Bytes plain = bytesOfHex(v.plain);
        // One cipher object serves all vectors, so setKey must rebuild the whole key schedule and
        // keep nothing of the previous key.
        cipher.setKey(key.data(), key.size());
        // The halves are read with the most significant byte first: the plain text
        // 0123456789abcdef gives l = 0x01234567 and r = 0x89abcdef.
        std::uint32_t l = (std::uint32_t{plain[0]} << 24) | (std::uint32_t{plain[1]} << 16) |
                          (std::uint32_t{plain[2]} << 8) | plain[3];
        std::uint32_t r = (std::uint32_t{plain[4]} << 24) | (std::uint32_t{plain[5]} << 16) |
                          (std::uint32_t{plain[6]} << 8) | plain[7];
        // Works on the bare block, in place and without feedback, which is why published ECB
        // values apply.
        cipher.encipherBlock(l, r);
        char out[17];
        std::snprintf(out, sizeof out, "%08x%08x", l, r);
        EXPECT_EQ(std::string(out), v.cipher) << v.key;
    }
}

TEST(Encryption, CipherFeedbackWithTheFormatsVector)
{
    Encryption cipher;
    Bytes key(16);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    cipher.setKey(key.data(), key.size());
    // Written by `openssl enc -bf-cfb` (64-bit feedback) with the vector
    // 3b1f90d2e8a6c4f0.
    std::string text = "hello world, cfb!";
    // The text has 17 bytes, two full blocks and a single byte. Feedback mode needs no padding, so
    // the result has 17 bytes too.
    cipher.encrypt(text.data(), text.size());
    EXPECT_EQ(hexOf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              "4d21416fc4cbe6d7a9a5891b71147d58ad");

    // The lengths lie on both sides of the 8-byte block, and 0 covers an empty buffer, whose data
    // pointer may be null.
    for (std::size_t n : {0, 1, 7, 8, 9, 16, 1000}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) {
            plain[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        Bytes once = plain;
        cipher.encrypt(once.data(), once.size());
        Bytes twice = plain;
        cipher.encrypt(twice.data(), twice.size());
        EXPECT_EQ(once, twice) << "every call restarts from the vector, n = " << n;
        if (n > 0) {
            // With n = 0 there is nothing that could differ.
            EXPECT_NE(once, plain) << n;
        }
        cipher.decrypt(once.data(), once.size());
        EXPECT_EQ(once, plain) << n;
    }
    // Buffers that share their first 8 bytes share their first 8 cipher bytes.
    Bytes a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 90, 100};
    cipher.encrypt(a.data(), a.size());
    cipher.encrypt(b.data(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
    // The second block is masked with the enciphered first cipher block, which is the same for
    // both buffers. The ninth cipher bytes therefore differ exactly as the plain bytes 9 and 90
    // do.
    EXPECT_NE(a[8], b[8]);
}

TEST(Encryption, KeyLengthsAndKeylessCipher)
{
    Encryption cipher;
    Bytes data = {1, 2, 3};
    cipher.decrypt(data.data(), data.size());
    EXPECT_EQ(data, (Bytes{1, 2, 3})) << "no key: the bytes stay";
    EXPECT_FALSE(cipher.hasKey());

    // 72 bytes is the longest key accepted and 73 the first length refused. A length of 0 is
    // refused even with a valid pointer.
    const Bytes k72(72, 0x5A);
    const Bytes k73(73, 0x5A);
    EXPECT_EQ(securityStatus([&] { cipher.setKey(k72.data(), 0); }), NV_SECURITY_INVALID_KEY);
    EXPECT_EQ(securityStatus([&] { cipher.setKey(k73.data(), 73); }), NV_SECURITY_INVALID_KEY);
    EXPECT_FALSE(cipher.hasKey()) << "a refused key leaves the cipher as it was";
    EXPECT_EQ(securityStatus([&] { cipher.setKey(k72.data(), 72); }), NV_SUCCESS);
    EXPECT_EQ(cipher.getKeyLength(), 72u);

    // The result is 2 for a usable length, 1 for one that is too long and 0 for no key at all.
    EXPECT_EQ(classifyKeyLength(k72.data(), 72), 2);
    EXPECT_EQ(classifyKeyLength(k73.data(), 73), 1);
    EXPECT_EQ(classifyKeyLength(nullptr, 0), 0);
    EXPECT_EQ(classifyKeyLength(""), 0);
    EXPECT_EQ(classifyKeyLength("x"), 2);
}

TEST(Encryption, UnwrappedKeyChecksTheSignature)
{
    // A locked QV2 image: its content key is stored wrapped under the key
    // text, and the check text is stored enciphered under the content key.
    const std::string keyText = deriveKeyText("open sesame", kKeyTypePassword);
    const Bytes content = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
    Encryption writer;
    writer.setKeyText(keyText.c_str());
    Bytes wrapped = content;
    writer.decrypt(wrapped.data(), wrapped.size()); // unwrapping enciphers, so wrapping deciphers
    // The writer now changes from the wrapping key to the content key, because the signature is
    // enciphered under the latter.
    writer.setKey(content.data(), content.size());
    Bytes signature(kSignatureCheckText, kSignatureCheckText + 32);
    // A byte beyond the 32 of the check text. The longer record must still be accepted, whereas
    // one of 31 bytes is refused below.
    signature.push_back(0x33);
    writer.encrypt(signature.data(), signature.size());

    NVIMetadataDatabase metadata;
    metadata.addRecord(NVIMetadataRecord(kTagImageSignature, NVI_METADATA_UINT8, signature.data(),
                                         static_cast<std::uint32_t>(signature.size())));

    Encryption reader;
    EXPECT_FALSE(reader.checkSignature(metadata)) << "no key yet";
    reader.setKeyText(keyText.c_str());
    // Unwrapping uses the key set just before and then replaces it with the result. The key text
    // must therefore be set again before each further unwrapping.
    reader.unwrapKey(wrapped.data(), wrapped.size());
    // Wrapping keeps the length, so a content key of 12 bytes works although it is not a multiple
    // of the block size.
    EXPECT_EQ(reader.getKeyLength(), content.size());
    EXPECT_TRUE(reader.checkSignature(metadata));

    reader.setKeyText(deriveKeyText("wrong", kKeyTypePassword).c_str());
    // A wrong password does not make unwrapping fail; it merely yields 12 other bytes as the key.
    // Only the signature check reveals the mistake.
    reader.unwrapKey(wrapped.data(), wrapped.size());
    EXPECT_FALSE(reader.checkSignature(metadata));

    NVIMetadataDatabase shortRecord;
    shortRecord.addRecord(NVIMetadataRecord(kTagImageSignature, NVI_METADATA_UINT8, signature.data(), 31));
    // The correct key is in place again, so the two refusals that follow are due to the short and
    // the absent record alone.
    reader.setKey(content.data(), content.size());
    EXPECT_FALSE(reader.checkSignature(shortRecord));
    EXPECT_FALSE(reader.checkSignature(NVIMetadataDatabase()));
    EXPECT_EQ(securityStatus([&] { reader.unwrapKey(signature.data(), 0); }), NV_SECURITY_INVALID_KEY);
}

TEST(KeyProvider, PasswordKeysAndKeyText)
{
    // SHA-1 over the password and the format's 75-character string,
    // computed independently with Python's hashlib.
    EXPECT_EQ(deriveKeyText("secret", kKeyTypePassword), "60B944EA39A4DE0908455354DF328C7D4AD74360");
    // Covers a single character, a password longer than several hash blocks, and one with bytes
    // outside ASCII, which must be hashed as they are.
    for (const std::string& password : std::vector<std::string>{"a", "secret", std::string(300, 'p'), std::string("p\xC3\xA4ss")}) {
        const std::string text = deriveKeyText(password, kKeyTypePassword);
        ASSERT_EQ(text.size(), 40u);
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        ListPasswordProvider provider({password});
        const KeyBuffer key = provider.getKey("scale 0", kKeyModeRead);
        ASSERT_EQ(key.size(), 20u);
        // The binary key is the SHA-1 of the password alone, 20 bytes. The key text also takes in
        // the format's string, so it is not simply this key in hexadecimal.
        EXPECT_EQ(hexOf(key.get(), key.size()), sha1Hex(password)) << "no salt, no terminator";
        EXPECT_EQ(provider.getKeyText(kKeyModeRead), text);
    }
    ListPasswordProvider none({});
    // An empty password means no key: the result has size 0 and is not the SHA-1 of an empty
    // string.
    EXPECT_EQ(none.getKey("this image", kKeyModeRead).size(), 0u);
    EXPECT_EQ(none.getKeyText(kKeyModeRead), "");
    EXPECT_EQ(none.getKeyType(), kKeyTypePassword);
    EXPECT_EQ(securityStatus([&] { none.onWrongKey(); }), NV_SECURITY_PROVIDER_WRONG_KEY);
}

TEST(KeyProvider, PromptsOnTextStreams)
{
    {
        std::istringstream in("hunter2\nsecond\n");
        std::ostringstream out;
        KeyProviderPwdIStream provider(in, out);
        const KeyBuffer key = provider.getKey("scale 1", kKeyModeRead);
        // The prompt ends in a blank without a line break, so the answer is typed on the same
        // line.
        EXPECT_EQ(out.str(), "\nEnter password for scale 1 ");
        EXPECT_EQ(hexOf(key.get(), key.size()), sha1Hex("hunter2"));
        // Takes the second line of input, so the first read must have consumed its line break.
        // With no object name given, the prompt falls back to a general one.
        EXPECT_EQ(provider.getPassword(kKeyModeWrite), "second");
        EXPECT_EQ(out.str(), "\nEnter password for scale 1 \nEnter password for This Pyrion image ");
        provider.onWrongKey();
        // "Incorrect password" and its line break are 19 characters, so exactly the end of the
        // output is compared.
        EXPECT_EQ(out.str().substr(out.str().size() - 19), "Incorrect password\n");
    }
    {
        std::istringstream in("x\n");
        std::ostringstream out;
        KeyProviderPwdIStream provider(in, out);
        // A mode of 3 has no prompt of its own. The message takes the prompt's place, yet the
        // password is still read.
        EXPECT_EQ(provider.getPasswordFor("d", 3), "x");
        EXPECT_EQ(out.str(), "Internal Error");
    }
    struct Case {
        std::size_t length;
        NVStatus expected;
    };
    // 99 characters is the longest line accepted. From 100 on, the call throws instead of
    // returning a shortened password, which would only look like a wrong one.
    for (const Case c : {Case{99, NV_SUCCESS}, Case{100, NV_INTERNAL_ERROR}, Case{150, NV_INTERNAL_ERROR}}) {
        std::istringstream in(std::string(c.length, 'q') + "\n");
        std::ostringstream out;
        KeyProviderPwdIStream provider(in, out);
        NVStatus status = NV_SUCCESS;
        std::string password;
        try {
            password = provider.getPassword(kKeyModeRead);
        } catch (const NVUtilException& e) {
            status = e.status;
        }
        EXPECT_EQ(status, c.expected) << c.length;
        if (status == NV_SUCCESS) {
            EXPECT_EQ(password, std::string(c.length, 'q'));
        }
    }
    std::istringstream empty("");
    std::ostringstream out;
    KeyProviderPwdIStream provider(empty, out);
    EXPECT_THROW(provider.getPassword(kKeyModeRead), NVUtilException) << "end of input is not an empty password";
}

TEST(KeyProvider, RegistryReplacesAndUnregistersOnlyItsOwnEntry)
{
    // A type without a provider gives an empty reference and no exception.
    EXPECT_FALSE(findKeyProvider(77));
    KeyProviderRef first(new ListPasswordProvider({"one"}));
    KeyProviderRef second(new ListPasswordProvider({"two"}));
    registerKeyProvider(first);
    EXPECT_EQ(findKeyProvider(kKeyTypePassword).get(), first.get());
    // There is one entry per key type, so the second provider takes the place of the first.
    registerKeyProvider(second);
    EXPECT_EQ(findKeyProvider(kKeyTypePassword).get(), second.get());
    // Removal goes by the provider object and not by its type, so a provider that was already
    // replaced cannot remove its successor.
    unregisterKeyProvider(first);
    EXPECT_EQ(findKeyProvider(kKeyTypePassword).get(), second.get()) << "the replaced provider leaves the entry";
    unregisterKeyProvider(second);
    EXPECT_FALSE(findKeyProvider(kKeyTypePassword));

    EXPECT_EQ(securityStatus([] { registerKeyProvider(KeyProviderRef()); }), 100000 + 3001);
    EXPECT_EQ(securityStatus([] { unregisterKeyProvider(KeyProviderRef()); }), 100000 + 3001);

    // Installs, lookups and releases from several threads at once.
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&found] {
            for (int i = 0; i < 200; ++i) {
                KeyProviderRef mine(new ListPasswordProvider({"p"}));
                registerKeyProvider(mine);
                // All threads register under the same type, so another one may replace or remove
                // this entry before the lookup. An empty result is legitimate here, and the final
                // count only has to be above zero.
                if (findKeyProvider(kKeyTypePassword)) {
                    ++found;
                }
                unregisterKeyProvider(mine);
            }
        });
    }
    for (auto& thread : threads) {
        // The count is read and the registry checked only after all threads have finished.
        thread.join();
    }
    EXPECT_GT(found.load(), 0);
    // Whichever provider was installed last is still removed by its own thread, so the entry ends
    // up empty.
    EXPECT_FALSE(findKeyProvider(kKeyTypePassword));
}

TEST(KeyProvider, SharedBuffersCountAndRelease)
{
    KeyBuffer a;
    unsigned char* bytes = a.allocate(5);
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 7, 5);
    KeyBuffer b = a;
    KeyBuffer c;
    c = b;
    // Gives up only the share held by a. The other two still refer to the same 5 bytes, so the
    // pointer taken at the start stays valid for the comparison below.
    a.reset(nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(c.size(), 5u);
    EXPECT_EQ(c.get(), bytes);
    EXPECT_EQ(c.get()[4], 7);
}

TEST(Encryption, UnlockingALockedQV2Image)
{
    const Bytes content = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    Encryption writer;
    writer.setKeyText(deriveKeyText("qv2 password", kKeyTypePassword).c_str());
    Bytes wrapped = content;
    writer.decrypt(wrapped.data(), wrapped.size());
    writer.setKey(content.data(), content.size());
    Bytes signature(kSignatureCheckText, kSignatureCheckText + 32);
    writer.encrypt(signature.data(), signature.size());
    NVIMetadataDatabase metadata;
    // The lock record holds the key type, which decides the provider to be asked.
    const std::uint8_t keyType = kKeyTypePassword;
    metadata.addRecord(NVIMetadataRecord(kTagFileIsLocked, NVI_METADATA_UINT8, &keyType));
    metadata.addRecord(NVIMetadataRecord(kTagImageKey, NVI_METADATA_UINT8, wrapped.data(), 8));
    metadata.addRecord(NVIMetadataRecord(kTagImageSignature, NVI_METADATA_UINT8, signature.data(), 32));

    Encryption cipher;
    // No provider, a provider without a password and a wrong password give three different codes,
    // so a caller can tell what was lacking.
    EXPECT_EQ(unlockQV2Image(cipher, metadata), NV_SECURITY_UNLOCK_NO_PROVIDER);
    {
        KeyProviderRef empty(new ListPasswordProvider({}));
        registerKeyProvider(empty);
        EXPECT_EQ(unlockQV2Image(cipher, metadata), NV_SECURITY_UNLOCK_NO_KEY);
        unregisterKeyProvider(empty);
    }
    {
        KeyProviderRef wrong(new ListPasswordProvider({"other"}));
        registerKeyProvider(wrong);
        // The failed attempt must not leave the cipher looking unlocked, as the right provider is
        // asked with this same object below.
        EXPECT_EQ(unlockQV2Image(cipher, metadata), NV_SECURITY_WRONG_KEY);
        unregisterKeyProvider(wrong);
    }
    // The raw pointer is kept only to read the counter; the reference owns the provider until the
    // end of the test.
    auto* right = new ListPasswordProvider({"qv2 password"});
    KeyProviderRef ref(right);
    registerKeyProvider(ref);
    EXPECT_EQ(unlockQV2Image(cipher, metadata), NV_SUCCESS);
    EXPECT_EQ(unlockQV2Image(cipher, metadata), NV_SUCCESS);
    EXPECT_EQ(right->asked, 1u) << "an unlocked cipher is not asked again";
    Bytes data = signature;
    // Deciphering the signature shows that the cipher now holds the content key and no longer the
    // key made from the password.
    cipher.decrypt(data.data(), data.size());
    EXPECT_EQ(data, Bytes(kSignatureCheckText, kSignatureCheckText + 32));

    NVIMetadataDatabase unmarked;
    Encryption fresh;
    // Without a lock record the missing tag is reported, even though a working provider is still
    // registered.
    EXPECT_EQ(unlockQV2Image(fresh, unmarked), NV_METADATA_TAG_NOT_FOUND);
    unregisterKeyProvider(ref);
}
