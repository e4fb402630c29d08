/*
 * Ends an operation by throwing an integer through one function-local static object, constructed
 * on first use.
 */
#include "orr/messaging/ord_process_terminator.h"

ord_process_terminator::~ord_process_terminator() = default;

void ord_process_terminator::terminate()
{
    throw -1;
}

ord_process_terminator& ord_get_process_terminator()
{
    static ord_process_terminator terminator;
    return terminator;
}
