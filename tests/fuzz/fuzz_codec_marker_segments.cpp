// Feeds arbitrary marker segments to a JPEG 2000 parameter tree as the header
// readers do, then completes and writes out the tree. Malformed segments must
// end in the codec's error (the integer -1), never in a crash, a leak or
// undefined behaviour.
//
// Input: one byte choosing the number of components (times 2, so that both
// index widths are reached), then records of [marker low byte][tile byte,
// 255 for the main header][tile-part byte][16-bit body length][body].
#include <cstddef>
#include <cstdint>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/orr_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    constexpr int TILES = 4;
    codec_test::ParamTree tree(TILES, 1 + data[0] * 2);
    std::size_t pos = 1;
    try {
        while (pos + 5 <= size) {
            std::uint16_t code = static_cast<std::uint16_t>(0xFF00 | data[pos]);
            int tile = data[pos + 1] == 255 ? -1 : data[pos + 1] % TILES;
            int tpart = data[pos + 2];
            std::size_t length = static_cast<std::size_t>(data[pos + 3] << 8 | data[pos + 4]);
            pos += 5;
            if (length > size - pos)
                length = size - pos;
            tree.root->dispatch_marker_segment(code, static_cast<int>(length), data + pos, tile, tpart);
            pos += length;
        }
        tree.root->finalize_all(-1);
        for (int t = 0; t < TILES; ++t)
            tree.root->finalize_all(t);
        orr_message discard;
        tree.root->textualize_attributes(discard, -1, TILES - 1, false);
        // Writing back: the sizing pass, then the headers themselves.
        tree.root->clear_marks();
        codec_test::ByteOutput out;
        for (int t = -1; t < TILES; ++t) {
            tree.root->generate_marker_segments(nullptr, t, 0);
            tree.root->generate_marker_segments(&out, t, 0);
        }
    } catch (int) {
    }
    return 0;
}
