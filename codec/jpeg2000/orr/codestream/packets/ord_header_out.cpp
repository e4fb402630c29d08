/*
 * Packs header bits into bytes, emitting each byte late, when the next bit needs room or `finish`
 * flushes it.
 */
#include "orr/codestream/packets/ord_header_out.h"

#include "orr/orr_output.h"

void ord_header_out::emit()
{
    if (out != nullptr)
        out->write(&byte, 1);
    bytes++;
    last_was_ff = (byte == 0xFF);
    free_bits = last_was_ff ? 7 : 8;
    byte = 0;
    pending = false;
}

int ord_header_out::finish()
{
    if (pending)
        emit();
    if (last_was_ff)
        emit(); // the stuffed 0x00
    return bytes;
}
