#include "jpeg2000/Jpeg2000ReaderSource.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "jpeg2000/JPXBox.h"
#include "orr/jp2/jp2_input_box.h"

namespace Norvane {

namespace {
// Metadata payloads are read whole into memory: larger ones are refused
// rather than allowed to take memory a file merely claims.
constexpr std::int64_t kMaxPayload = std::int64_t(64) << 20;
} // namespace

NVStatus readBoxPayload(jp2_input_box& box, std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length)
{
    data.reset();
    length = 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1024];
    try {
        for (;;) {
            const int n = box.read(chunk, sizeof(chunk));
            if (n < 0) {
                box.close();
                return J2K_ERROR_READING_METADATA;
            }
            if (n == 0)
                break;
            if (static_cast<std::int64_t>(bytes.size()) + n > kMaxPayload) {
                box.close();
                return J2K_ERROR_READING_METADATA;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        data.reset(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    if (!bytes.empty())
        std::memcpy(data.get(), bytes.data(), bytes.size());
    length = static_cast<std::int64_t>(bytes.size());
    return NV_SUCCESS;
}

NVStatus findJP2UUIDBox(jp2_family_src& familySource, const std::uint8_t id[16],
                        std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length)
{
    data.reset();
    length = 0;
    jp2_input_box box;
    bool open = box.open(&familySource, jp2_locator());
    while (open) {
        if (box.get_box_type() == jp2_box_type("uuid")) {
            std::uint8_t boxId[16];
            int got = 0;
            while (got < 16) {
                const int n = box.read(boxId + got, 16 - got);
                if (n <= 0)
                    break;
                got += n;
            }
            if (got < 16) {
                box.close();
                return J2K_ERROR_READING_METADATA;
            }
            if (std::memcmp(boxId, id, 16) == 0) {
                const NVStatus status = readBoxPayload(box, data, length);
                box.close();
                return status;
            }
        }
        box.close();
        open = box.open_next();
    }
    return J2K_UUID_NOT_FOUND;
}

Jpeg2000ReaderSource::~Jpeg2000ReaderSource()
{
    releaseCodec();
}

void Jpeg2000ReaderSource::releaseCodec()
{
    for (std::size_t i = 0; i < m_codestreams.size(); ++i) {
        if (m_codestreams[i] && m_codestreams[i]->exists())
            m_codestreams[i]->destroy();
        m_codestreams[i].reset();
        if (i < m_codestreamBoxes.size() && m_codestreamBoxes[i] != nullptr)
            m_codestreamBoxes[i]->close();
    }
    m_codestreams.clear();
    m_codestreamSources.clear();
    m_codestreamBoxes.clear();
    m_originAndSize.clear();
    m_jpxSource.reset();
    m_familySource.reset();
    deleteMetadataBoxes();
    m_compressedSource.reset();
    m_accessControl.reset();
    m_count = 0;
}

orr_codestream* Jpeg2000ReaderSource::getCodestream(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_codestreams.size()))
        return nullptr;
    return m_codestreams[static_cast<std::size_t>(index)].get();
}

const Jpeg2000ReaderSource::OriginAndSize* Jpeg2000ReaderSource::getOriginAndSize(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_originAndSize.size()))
        return nullptr;
    return m_originAndSize[static_cast<std::size_t>(index)].get();
}

NVStatus Jpeg2000ReaderSource::closeCodestream(int index)
{
    if (index < 0 || index >= m_count)
        return NV_SUCCESS;
    const std::size_t i = static_cast<std::size_t>(index);
    if (m_codestreams[i]) {
        if (m_codestreams[i]->exists())
            m_codestreams[i]->destroy();
        m_codestreams[i].reset();
    }
    if (m_codestreamBoxes[i] != nullptr) {
        m_codestreamBoxes[i]->close();
        m_codestreamBoxes[i] = nullptr;
    }
    if (m_codestreamSources[i].exists()) {
        m_codestreamSources[i] = jpx_codestream_source();
        m_originAndSize[i].reset();
    }
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::prepareCodestreams()
{
    m_accessControl->beginAccess();
    if (m_jpxSource) {
        int count = 0;
        try {
            m_jpxSource->count_codestreams(count);
        } catch (...) {
            return NV_FAILURE;
        }
        if (count <= 0)
            return NV_FAILURE;
        m_count = count;
    } else
        m_count = 1;
    try {
        const std::size_t n = static_cast<std::size_t>(m_count);
        m_codestreams.clear();
        m_codestreams.resize(n);
        m_codestreamSources.assign(n, jpx_codestream_source());
        m_codestreamBoxes.assign(n, nullptr);
        m_originAndSize.clear();
        m_originAndSize.resize(n);
        if (m_jpxSource)
            m_metadataBoxes = std::make_unique<MetadataBoxList>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    if (m_jpxSource)
        if (NVStatus status = collectMetadataBoxes())
            return status;
    m_accessControl->endAccess();
    return NV_SUCCESS;
}

namespace {

// A new box of the metadata kind of `type`; null for any other box.
std::unique_ptr<JPXBox> makeMetadataBox(std::uint32_t type)
{
    if (type == jp2_box_type("lbl "))
        return std::make_unique<JPXBoxLabel>();
    if (type == jp2_box_type("nlst"))
        return std::make_unique<JPXBoxNList>();
    if (type == jp2_box_type("uuid"))
        return std::make_unique<JPXBoxUUID>();
    if (type == jp2_box_type("xml "))
        return std::make_unique<JPXBoxXML>();
    return nullptr;
}

} // namespace

NVStatus Jpeg2000ReaderSource::readMetadataBox(jp2_input_box& box, JPXBox*& tree)
{
    tree = nullptr;
    std::unique_ptr<JPXBox> made;
    if (const NVStatus status = readMetadataTree(box, made))
        return status;
    tree = made.release();
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::readMetadataTree(jp2_input_box& box, std::unique_ptr<JPXBox>& tree)
{
    tree.reset();
    try {
        if (box.get_box_type() != jp2_box_type("asoc")) {
            std::unique_ptr<JPXBox> made = makeMetadataBox(box.get_box_type());
            // A box larger than any payload the reader takes, or a "uuid"
            // box too short for its identifier, is not kept, rather than
            // failing the whole file.
            const std::int64_t left = box.bytes_left();
            if (!made || left > kMaxPayload || (made->getType() == JPXBox::UUID && left >= 0 && left < 16))
                return NV_SUCCESS;
            if (const NVStatus status = made->read(box))
                return status;
            tree = std::move(made);
            return NV_SUCCESS;
        }
        auto assoc = std::make_unique<JPXBoxAssoc>();
        // An association at the deepest level the box reader opens keeps no
        // children: nesting that deep is not metadata anyone wrote.
        if (box.get_depth() < JP2_MAX_BOX_DEPTH) {
            jp2_input_box sub;
            bool first = true;
            for (bool open = sub.open(&box); open; open = sub.open_next()) {
                std::unique_ptr<JPXBox> child;
                const NVStatus status = readMetadataTree(sub, child);
                sub.close();
                if (status)
                    return status;
                if (first)
                    assoc->setFirstChild(std::move(child));
                else if (child)
                    if (const NVStatus added = assoc->addChild(std::move(child)))
                        return added;
                first = false;
            }
        }
        tree = std::move(assoc);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::collectMetadataBoxes()
{
    jp2_input_box box;
    // The signature box is skipped.
    if (!box.open(m_familySource.get(), jp2_locator()))
        return NV_SUCCESS;
    box.close();
    while (box.open_next()) {
        JPXBox* tree = nullptr;
        const NVStatus status = readMetadataBox(box, tree);
        box.close();
        if (status)
            return status;
        if (tree != nullptr) {
            try {
                m_metadataBoxes->push_back(tree);
            } catch (const std::bad_alloc&) {
                // A box that cannot be listed is dropped.
                delete tree;
            }
        }
    }
    return NV_SUCCESS;
}

int Jpeg2000ReaderSource::getNumMetadataBoxes() const
{
    return m_metadataBoxes ? static_cast<int>(m_metadataBoxes->size()) : 0;
}

JPXBox* Jpeg2000ReaderSource::getMetadataBox(int i) const
{
    if (!m_metadataBoxes || i < 0 || i >= static_cast<int>(m_metadataBoxes->size()))
        return nullptr;
    return (*m_metadataBoxes)[static_cast<std::size_t>(i)];
}

void Jpeg2000ReaderSource::deleteMetadataBoxes()
{
    if (m_metadataBoxes)
        for (JPXBox* box : *m_metadataBoxes)
            delete box;
    m_metadataBoxes.reset();
}

NVStatus Jpeg2000ReaderSource::readUUIDBoxData(const std::uint8_t id[16], std::unique_ptr<std::uint8_t[]>& data,
                                               std::int64_t& length)
{
    data.reset();
    length = 0;
    if (!m_familySource || !m_accessControl)
        return J2K_UUID_NOT_FOUND;
    if (NVStatus status = m_accessControl->beginAccess())
        return status;
    std::unique_ptr<std::uint8_t[]> found;
    std::int64_t foundLength = 0;
    NVStatus lookup = NV_SUCCESS;
    try {
        lookup = findJP2UUIDBox(*m_familySource, id, found, foundLength);
    } catch (...) {
        // A box the codec refuses ends the lookup; the file is closed again.
        lookup = J2K_ERROR_READING_METADATA;
    }
    const NVStatus end = m_accessControl->endAccess();
    if (end)
        return end;
    if (lookup)
        return lookup;
    data = std::move(found);
    length = foundLength;
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target)
{
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;
    if (NVStatus status = readUUIDBoxData(id, data, length))
        return status;
    std::int64_t written = 0;
    while (written < length) {
        const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::int64_t>(length - written, 1 << 30));
        if (target.write(data.get() + written, piece) != piece) {
            // A short write is a failure even when the target keeps no error.
            const NVStatus error = target.getLastError();
            return error ? error : NV_FAILURE;
        }
        written += piece;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
