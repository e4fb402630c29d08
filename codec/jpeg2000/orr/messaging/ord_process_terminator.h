#pragma once
// Ends a codec operation after an error has been delivered: `terminate`
// throws the integer -1, which unwinds to the code that called the codec.

class ord_process_terminator {
public:
    virtual ~ord_process_terminator();
    [[noreturn]] virtual void terminate();
};

// The one terminator of the process.
ord_process_terminator& ord_get_process_terminator();
