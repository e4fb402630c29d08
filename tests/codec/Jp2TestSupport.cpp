/*
 * Builds JP2 boxes as byte strings, serves them to the reader from memory, and turns what the
 * reader reports into plain text that tests can compare. Box bytes go into a MemoryFamily, whose
 * source feeds the family source that boxes are opened on, while MemoryBinCache delivers data-bins
 * and records which were asked for. The box walk emits one line per box, in the order the boxes
 * are met. A second path shells out to a Python script, ImageMagick and opj_compress to make real
 * files and to list their boxes independently of the reader.
 */
#include "Jp2TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace codec_test {

// Keeps the low 16 bits only: 0x12345 becomes the bytes 23 45.
Bytes be16(std::uint32_t v)
{
    return {std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes be64(std::uint64_t v)
{
    return cat({be32(std::uint32_t(v >> 32)), be32(std::uint32_t(v))});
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

Bytes boxWithLength(std::uint32_t lbox, const char* type, const Bytes& body)
{
    // Exactly four characters of type are copied, so trailing spaces in a type must be spelled
    // out.
    return cat({be32(lbox), Bytes(type, type + 4), body});
}

Bytes box(const char* type, const Bytes& body)
{
    // The 8 covers the length field and the type: a 3-byte body gives a length of 11.
    return boxWithLength(static_cast<std::uint32_t>(body.size() + 8), type, body);
}

int MemorySource::get_capabilities()
{
    return seekable_ ? (ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE) : ORR_SOURCE_CAP_SEQUENTIAL;
}

int MemorySource::read(std::uint8_t* buf, int num_bytes)
{
    // With 10 bytes held and the position at 8, a request for 5 yields 2, and the next one yields
    // 0. num_bytes must not be negative, or the clamp bounds would cross.
    const std::int64_t n = std::clamp<std::int64_t>(static_cast<std::int64_t>(data_.size()) - pos_, 0, num_bytes);
    if (n > 0)
        std::memcpy(buf, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return static_cast<int>(n);
}

bool MemorySource::seek(std::int64_t offset)
{
    if (!seekable_)
        return false;
    // A seek beyond the end lands on the end and still succeeds; the next read then returns 0.
    pos_ = std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(data_.size()));
    return true;
}

void MemoryBinCache::put(int bin_class, std::int64_t codestream, std::int64_t id, Bytes bytes, bool complete)
{
    // An existing bin is replaced in its map node, so a bin that is currently selected can grow
    // between reads with its position kept.
    bins[{bin_class, codestream, id}] = Bin{std::move(bytes), complete};
}

int MemoryBinCache::get_capabilities()
{
    return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE | ORR_SOURCE_CAP_CACHED;
}

int MemoryBinCache::read(std::uint8_t* buf, int num_bytes)
{
    if (selected_ == nullptr)
        return 0;
    const Bytes& data = selected_->bytes;
    // The position may lie past the bytes held, since seek sets no upper bound. With 4 bytes and
    // position 10 the difference is -6, which clamps to 0, and the position stays put until more
    // bytes are put.
    const std::int64_t n = std::clamp<std::int64_t>(static_cast<std::int64_t>(data.size()) - pos_, 0, num_bytes);
    if (n > 0)
        std::memcpy(buf, data.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return static_cast<int>(n);
}

bool MemoryBinCache::seek(std::int64_t offset)
{
    pos_ = std::max<std::int64_t>(offset, 0);
    return true;
}

int MemoryBinCache::query_data_bin(int bin_class, std::int64_t codestream, std::int64_t id, bool& complete)
{
    // Leaves the selection and position alone. An absent bin and an empty one both give 0; only
    // the complete flag tells them apart.
    const auto it = bins.find({bin_class, codestream, id});
    complete = it != bins.end() && it->second.complete;
    return it == bins.end() ? 0 : static_cast<int>(it->second.bytes.size());
}

int MemoryBinCache::select_data_bin(int bin_class, std::int64_t codestream, std::int64_t id, bool& complete)
{
    // Recorded before the lookup, so requests for absent bins are noted too.
    selected[bin_class].insert({codestream, id});
    const auto it = bins.find({bin_class, codestream, id});
    // Points into the map: adding other bins keeps it valid, erasing this one would not. A bin put
    // after a failed selection must be selected again to be read.
    selected_ = it == bins.end() ? nullptr : &it->second;
    pos_ = 0;
    return query_data_bin(bin_class, codestream, id, complete);
}

MemoryFamily::MemoryFamily(Bytes data, bool seekable) : source(std::move(data), seekable)
{
    src.open(&source);
}

Bytes readAll(jp2_input_box& box)
{
    Bytes out;
    std::uint8_t buf[1000];
    for (int n; (n = box.read(buf, sizeof(buf))) > 0;)
        out.insert(out.end(), buf, buf + n);
    return out;
}

void openFirst(jp2_input_box& box, jp2_family_src& src)
{
    // A failed ASSERT returns from this helper only, so the caller carries on with the box
    // unopened.
    ASSERT_TRUE(box.open(&src, jp2_locator()));
}

bool findBox(jp2_input_box& box, jp2_input_box* super, jp2_family_src* src, const char* type)
{
    // The cast views the pointer as a five-character array, so type must have four characters and
    // a terminator.
    const std::uint32_t wanted = jp2_box_type(*reinterpret_cast<const char(*)[5]>(type));
    bool open = super ? box.open(super) : box.open(src, jp2_locator());
    // Each mismatch is closed before the next sibling is opened; a match is left open for the
    // caller.
    while (open && box.get_box_type() != wanted) {
        box.close();
        open = box.open_next();
    }
    return open;
}

namespace {

bool isSuperBox(std::uint32_t type)
{
    for (const char* t : {"jp2h", "res ", "jpch", "jplh", "asoc", "uinf", "cgrp", "ftbl", "comp", "jclx", "grp "})
        if (type == jp2_box_type(*reinterpret_cast<const char(*)[5]>(t)))
            return true;
    return false;
}

std::string describe(jp2_input_box& box, int depth)
{
    const std::uint32_t t = box.get_box_type();
    const char type[5] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t), 0};
    const std::int64_t length = box.bytes_left() < 0 ? 0 : box.total_length();
    // The explicit count of 4 keeps zero bytes in a type, which a plain C string would cut short.
    return std::to_string(depth) + " " + std::to_string(box.get_locator().file_pos) + " " + std::to_string(length) +
           " " + std::string(type, 4);
}

// Walks the sub-boxes of an open box; checks the depth before opening, as
// metadata walkers do.
void walkInto(jp2_input_box& super, std::vector<std::string>& out)
{
    // A box at the limit is still listed by the caller, but its contents are not.
    if (super.get_depth() >= JP2_MAX_BOX_DEPTH)
        return;
    jp2_input_box sub;
    for (bool open = sub.open(&super); open; open = sub.open_next()) {
        out.push_back(describe(sub, sub.get_depth()));
        if (isSuperBox(sub.get_box_type()))
            walkInto(sub, out);
        sub.close();
        if (!super.exists())
            break; // a rubber-length sub-box closed its super-box
    }
}

} // namespace

bool MemoryTarget::write(const std::uint8_t* buf, int num_bytes)
{
    if (fail)
        return false;
    for (int i = 0; i < num_bytes; ++i, ++pos) {
        // Overwrites up to the end, then appends: with 10 bytes and pos 8, writing 5 replaces 2
        // and adds 3.
        if (pos < bytes.size())
            bytes[pos] = buf[i];
        else
            bytes.push_back(buf[i]);
    }
    return true;
}

bool MemoryTarget::open_rewrite(std::int64_t backtrack)
{
    // A restore value of 0 or more marks an open rewrite, so rewrites cannot nest. From pos 20, a
    // backtrack of 8 saves 20 and moves to 12; close_rewrite returns to 20 wherever writing
    // stopped.
    if (!rewindable || restore >= 0 || backtrack > static_cast<std::int64_t>(pos))
        return false;
    restore = static_cast<std::int64_t>(pos);
    pos -= static_cast<std::size_t>(backtrack);
    return true;
}

bool MemoryTarget::close_rewrite()
{
    if (restore < 0)
        return false;
    pos = static_cast<std::size_t>(restore);
    restore = -1;
    return true;
}

std::string walkBoxes(jp2_family_src& src)
{
    std::vector<std::string> out;
    jp2_input_box box;
    for (bool open = box.open(&src, jp2_locator()); open; open = box.open_next()) {
        out.push_back(describe(box, 1));
        if (isSuperBox(box.get_box_type()))
            walkInto(box, out);
        box.close();
    }
    std::string joined;
    for (const std::string& line : out)
        joined += line + "\n";
    return joined;
}

std::string fixtureScript()
{
    // parent_path only steps up a directory if NV_TEST_FIXTURES has no trailing slash.
    return (std::filesystem::path(NV_TEST_FIXTURES).parent_path() / "codec" / "jp2_fixtures.py").string();
}

std::string makeFixture(const TempDir& dir, const std::string& recipe, const std::string& codestream,
                        const std::string& extra)
{
    const std::string out = dir.path() + "/" + recipe + ".jpx";
    const std::string command = "/usr/bin/python3 '" + fixtureScript() + "' make " + recipe + " '" + codestream +
                                "' '" + out + "'" + (extra.empty() ? "" : " '" + extra + "'");
    // A failure is recorded without stopping, so the path is returned even if no file was made.
    EXPECT_EQ(run(command), 0) << command;
    return out;
}

std::string scriptWalk(const std::string& path)
{
    return capture("/usr/bin/python3 '" + fixtureScript() + "' walk '" + path + "'");
}

std::string topBoxes(const std::string& path, const std::set<std::string>& skip)
{
    const std::string walk = scriptWalk(path);
    std::string types;
    std::size_t start = 0;
    for (std::size_t end; (end = walk.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = walk.substr(start, end - start);
        // The type is the last four characters, spaces included, so entries in skip need their
        // padding too.
        const std::string type = line.substr(line.size() - 4);
        if (line.rfind("1 ", 0) == 0 && !skip.count(type))
            types += (types.empty() ? "" : ",") + type;
    }
    return types;
}

std::string fourcc(std::uint32_t t)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s += static_cast<char>((t >> shift) & 0xFF);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::string nodeHead(jpx_metanode n)
{
    std::string s = fourcc(n.get_box_type());
    if (const char* label = n.get_label())
        s += "\"" + std::string(label) + "\"";
    return s;
}

std::string nodeText(jpx_metanode n)
{
    std::string s = nodeHead(n);
    int nc = 0, nl = 0;
    bool rendered = false;
    // Code-streams 0 and 1, layer 3 and the rendered result give [c0,1;l3;R]; layer 3 alone gives
    // [l3].
    if (n.get_numlist_counts(nc, nl, rendered)) {
        s += "[";
        for (int i = 0; i < nc; ++i)
            s += (i ? "," : "c") + std::to_string(n.numlist_codestream_array()[i]);
        for (int i = 0; i < nl; ++i)
            s += (i ? "," : (nc ? ";l" : "l")) + std::to_string(n.numlist_layer_array()[i]);
        s += rendered ? ";R]" : "]";
    }
    if (n.region_count() > 0)
        s += "{" + std::to_string(n.region_count()) + "}";
    return s;
}

std::string opjImage(const TempDir& dir, const std::string& kind, const std::string& name)
{
    // Named by kind alone, so a second call with the same kind and directory overwrites the PNG.
    const std::string png = dir.path() + "/" + kind + ".png";
    std::string make;
    if (kind == "grey")
        make = "-size 64x48 gradient: -depth 8 -type Grayscale PNG:";
    else if (kind == "rgb")
        make = "-size 64x48 gradient:red-blue -depth 8 PNG24:";
    else if (kind == "rgba")
        make = "-size 64x48 gradient:red-blue -alpha set -channel A -fx i/w PNG32:";
    else
        make = "-size 64x48 gradient: -depth 8 -alpha set -channel A -fx j/h -type GrayscaleAlpha PNG:";
    EXPECT_EQ(run("convert " + make + "'" + png + "'"), 0) << kind;
    const std::string out = dir.path() + "/" + name;
    // Three resolutions mean two halvings, taking 64x48 down to 16x12.
    EXPECT_EQ(run("opj_compress -n 3 -i '" + png + "' -o '" + out + "'"), 0) << name;
    return out;
}

} // namespace codec_test
