// The record pipes' tests use the engine tests' small value kinds; they
// are compiled into this binary from the engine tests' helper.
#include "tests/db/record_kinds_helper.cc"
