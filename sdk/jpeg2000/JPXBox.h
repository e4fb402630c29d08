#pragma once
// The top-level metadata boxes of a JP2 or JPX file kept as small trees:
// associations, labels, number lists, UUID and XML boxes. The reader source
// builds them once when the file is opened; the GMLJP2 reader walks them and
// writes the "gml.data" association back out, into memory, for GDAL.
//
// Every box owns what it holds; an association owns its first child and its
// children. Trees are at most as deep as the box reader nests (64 levels).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NVIOStreamInf.h"
#include "foundation/NVStatus.h"

class jp2_family_tgt;
class jp2_input_box;
class jp2_output_box;

namespace Norvane {

class JPXBox {
public:
    // The kinds, as getType gives them.
    enum Type : std::int32_t { XML = 1, UUID = 2, LABEL = 3, NLIST = 4, ASSOC = 5, RAW = 6 };

    explicit JPXBox(std::int32_t type) : m_type(type) {}
    JPXBox(const JPXBox&) = delete;
    JPXBox& operator=(const JPXBox&) = delete;
    virtual ~JPXBox() = default;

    std::int32_t getType() const { return m_type; }
    // Writes the box as a top-level box of target when it is given, else as
    // a sub-box of parent. Errors of the box writer are codec errors
    // (thrown); otherwise 0.
    virtual NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) = 0;
    // Reads the contents of the open box (which stays open for the caller to
    // close).
    virtual NVStatus read(jp2_input_box& box) = 0;

protected:
    // Opens the output box of type `boxType` in target or parent.
    static void openOutput(jp2_output_box& out, std::uint32_t boxType, jp2_family_tgt* target,
                           jp2_output_box* parent);
    static void writeBytes(jp2_output_box& out, const std::uint8_t* data, std::size_t length);

private:
    std::int32_t m_type;
};

class JPXBoxXML : public JPXBox {
public:
    JPXBoxXML() : JPXBox(XML) {}
    NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) override;
    NVStatus read(jp2_input_box& box) override;
    void get(const char*& text, std::uint32_t& length) const;
    // A copy of length bytes, or of a NUL-terminated text without its NUL
    // when length is negative.
    void setText(const char* text, std::int64_t length = -1);

private:
    std::string m_text;
};

class JPXBoxUUID : public JPXBox {
public:
    JPXBoxUUID() : JPXBox(UUID) {}
    NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) override;
    // The first 16 bytes are the identifier, the rest the data; a box shorter
    // than its identifier gives 50910.
    NVStatus read(jp2_input_box& box) override;
    void get(const std::uint8_t*& id, const std::uint8_t*& data, std::uint32_t& length) const;
    void set(const std::uint8_t id[16], const std::uint8_t* data, std::uint32_t length);

private:
    std::uint8_t m_id[16] = {};
    std::vector<std::uint8_t> m_data;
};

class JPXBoxLabel : public JPXBox {
public:
    JPXBoxLabel() : JPXBox(LABEL) {}
    NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) override;
    NVStatus read(jp2_input_box& box) override;
    const char* getText() const { return m_text.c_str(); }
    void setText(const char* text) { m_text = text != nullptr ? text : ""; }

private:
    std::string m_text;
};

class JPXBoxNList : public JPXBox {
public:
    JPXBoxNList() : JPXBox(NLIST) {}
    NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) override;
    // Whole big-endian words until the box ends; a trailing part word is
    // ignored.
    NVStatus read(jp2_input_box& box) override;
    std::int32_t getNumEntries() const { return static_cast<std::int32_t>(m_entries.size()); }
    std::int32_t getEntry(std::int32_t i) const;
    void addEntry(std::int32_t entry) { m_entries.push_back(entry); }

private:
    std::vector<std::int32_t> m_entries;
};

class JPXBoxAssoc : public JPXBox {
public:
    JPXBoxAssoc() : JPXBox(ASSOC) {}
    ~JPXBoxAssoc() override;
    NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) override;
    // Associations are read by the reader source, box by box: 6.
    NVStatus read(jp2_input_box& box) override;

    // Normally the label that names the association; may be null.
    JPXBox* getFirstChild() const { return m_firstChild.get(); }
    void setFirstChild(std::unique_ptr<JPXBox> child) { m_firstChild = std::move(child); }
    // 8 when the list cannot grow.
    NVStatus addChild(std::unique_ptr<JPXBox> child);
    std::int32_t getNumChildren() const { return static_cast<std::int32_t>(m_children.size()); }
    JPXBox* getChild(std::int32_t i) const;

private:
    std::unique_ptr<JPXBox> m_firstChild;
    std::vector<std::unique_ptr<JPXBox>> m_children;
};

// Whole boxes copied from a stream of JP2-family boxes.
class JPXBoxRaw : public JPXBox {
public:
    JPXBoxRaw() : JPXBox(RAW) {}
    // Copies one box, or every box until the stream ends; a box header that
    // cannot be read, or a payload the stream does not hold, is the stream's
    // error (50910 when it reports none).
    NVStatus write(jp2_family_tgt* target, jp2_output_box* parent) override;
    NVStatus read(jp2_input_box& box) override;
    void setSource(NVIOStreamInf* stream, bool oneBoxOnly)
    {
        m_stream = stream;
        m_oneBoxOnly = oneBoxOnly;
    }

private:
    NVIOStreamInf* m_stream = nullptr;
    bool m_oneBoxOnly = true;
};

// Reads a box header from the stream: the payload length (what follows the
// header) and the box type. A length field of 0 runs the box to the end of
// the stream. A short read gives the stream's last error; a length smaller
// than its header gives 50910.
NVStatus readBoxHeader(NVIOStreamInf& stream, std::int64_t& payloadLength, std::uint32_t& type);

} // namespace Norvane
