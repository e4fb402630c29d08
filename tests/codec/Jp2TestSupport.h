#pragma once
// Test support of the JP2 file-format suites: boxes built byte by byte, a
// compressed source over bytes in memory, a box walker over our reader, and
// files built by the independent fixture script around opj_compress
// code-streams.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CodecFixtures.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/orr_compressed_source.h"
#include "orr/orr_compressed_target.h"

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

Bytes be16(std::uint32_t v);
Bytes be32(std::uint32_t v);
Bytes be64(std::uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes text(const std::string& s);
// A box with an 8-byte header of its true length.
Bytes box(const char* type, const Bytes& body);
// A box with the given LBox value, whatever its body.
Bytes boxWithLength(std::uint32_t lbox, const char* type, const Bytes& body);

// Bytes in memory as a compressed source, seekable or not.
class MemorySource : public orr_compressed_source {
public:
    explicit MemorySource(Bytes data, bool seekable = true) : data_(std::move(data)), seekable_(seekable) {}
    int get_capabilities() override;
    int read(std::uint8_t* buf, int num_bytes) override;
    bool seek(std::int64_t offset) override;
    std::int64_t get_pos() override { return pos_; }

private:
    Bytes data_;
    bool seekable_;
    std::int64_t pos_ = 0;
};

// A compressed target that keeps its bytes and can step back over them, as a
// code-stream generator's target does.
class MemoryTarget : public orr_compressed_target {
public:
    bool write(const std::uint8_t* buf, int num_bytes) override;
    bool open_rewrite(std::int64_t backtrack) override;
    bool close_rewrite() override;
    Bytes bytes;
    std::size_t pos = 0;
    std::int64_t restore = -1;
    bool rewindable = true;
    bool fail = false;
};

// A family source over bytes in memory (opened on a MemorySource).
struct MemoryFamily {
    explicit MemoryFamily(Bytes data, bool seekable = true);
    MemorySource source;
    jp2_family_src src;
};

// A cache of data-bins in memory, as a client of an image server would keep
// them: each data-bin holds the bytes received so far and whether that is
// all of it.
class MemoryBinCache : public jp2_data_bin_cache {
public:
    struct Bin {
        Bytes bytes;
        bool complete = true;
    };
    void put(int bin_class, std::int64_t codestream, std::int64_t id, Bytes bytes, bool complete = true);
    int get_capabilities() override;
    int read(std::uint8_t* buf, int num_bytes) override;
    bool seek(std::int64_t offset) override;
    std::int64_t get_pos() override { return pos_; }
    int select_data_bin(int bin_class, std::int64_t codestream, std::int64_t id, bool& complete) override;
    int query_data_bin(int bin_class, std::int64_t codestream, std::int64_t id, bool& complete) override;

    std::map<std::tuple<int, std::int64_t, std::int64_t>, Bin> bins;
    // Every data-bin selected so far, by class.
    std::map<int, std::set<std::pair<std::int64_t, std::int64_t>>> selected;

private:
    const Bin* selected_ = nullptr;
    std::int64_t pos_ = 0;
};

// The rest of an open box's contents.
Bytes readAll(jp2_input_box& box);
// Opens the first box of `src` at the top level; fails the test when none.
void openFirst(jp2_input_box& box, jp2_family_src& src);
// Opens the first sub-box of `super`, or the first box of the source when
// `super` is null, whose type is `type`; false when there is none. Skipped
// boxes are closed.
bool findBox(jp2_input_box& box, jp2_input_box* super, jp2_family_src* src, const char* type);

// Every box of the file as "<depth> <offset> <length> <type>" lines (length 0
// for a rubber-length box), walking into the known super-boxes down to the
// nesting limit, as the fixture script's independent walker does.
std::string walkBoxes(jp2_family_src& src);

// The fixture script. `makeFixture` builds the recipe's file around the
// code-stream in `codestream` (a path) and returns the file's path.
std::string fixtureScript();
std::string makeFixture(const TempDir& dir, const std::string& recipe, const std::string& codestream,
                        const std::string& extra = "");
std::string scriptWalk(const std::string& path);
// The top-level box types of a file, as the fixture script's walker sees
// them, comma-separated, leaving out the types in `skip`.
std::string topBoxes(const std::string& path, const std::set<std::string>& skip = {});
// A box type as text, trailing spaces dropped.
std::string fourcc(std::uint32_t t);
// A metadata node's box type and its label in quotes, if it has one.
std::string nodeHead(jpx_metanode n);
// The same with the node's number list (c: code-streams, l: layers, R: the
// rendered result) and its region count, where it has them.
std::string nodeText(jpx_metanode n);

// Runs `body`; the error text it raised, or "" when none.
template <typename F> std::string errorOrEmpty(F&& body)
{
    const std::string error = errorText(std::forward<F>(body));
    return error == "<no error>" ? "" : error;
}

// Runs `reader` on the first box of `file`, opened on a family source in
// memory; the error text, or "" when none.
template <typename F> std::string readFirstBox(const Bytes& file, F&& reader)
{
    MemoryFamily f(file);
    jp2_input_box box;
    box.open(&f.src, jp2_locator());
    return errorOrEmpty([&] { reader(box); });
}

// A small 8-bit test image compressed by opj_compress into `name` (a .j2c or a
// .jp2 path below `dir`) from a PNG made with ImageMagick: "grey", "rgb",
// "rgba" or "grey-alpha".
std::string opjImage(const TempDir& dir, const std::string& kind, const std::string& name);

} // namespace codec_test
