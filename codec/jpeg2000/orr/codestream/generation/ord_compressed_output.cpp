#include "orr/codestream/generation/ord_compressed_output.h"

#include <exception>

#include "orr/orr_compressed_target.h"
#include "orr/params/ord_param_report.h"

ord_compressed_output::~ord_compressed_output()
{
    // Whatever is left goes out unless an error is already on its way; a
    // destructor cannot report a refusing target.
    if (next_buf_ > buffer_ && std::uncaught_exceptions() == 0 && target_ != nullptr)
        target_->write(buffer_, static_cast<int>(next_buf_ - buffer_));
    next_buf_ = buffer_;
}

void ord_compressed_output::flush_buf()
{
    int n = static_cast<int>(next_buf_ - buffer_);
    next_buf_ = buffer_;
    if (n == 0)
        return;
    if (target_ == nullptr || !target_->write(buffer_, n))
        ord_core_error("The compressed data target did not accept all of the code-stream bytes written to it "
                       "(is the device full?); the code-stream cannot be completed.");
    flushed_ += n;
}
