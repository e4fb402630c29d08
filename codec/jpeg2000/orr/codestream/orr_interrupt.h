#pragma once
// Asked by a code-stream's decoding, before each tile it opens, each
// code-block it reads and every few thousand packets it passes, whether the
// work is still wanted. Once the answer is
// true, the call under way ends as a failed codec call does (the integer -1
// is thrown), with no message; the caller knows why. Asked on one thread at
// a time (under the code-stream's lock when threads share it).
class orr_interrupt {
public:
    virtual ~orr_interrupt() = default;
    virtual bool should_stop() = 0;
};
