// The record pipes' tests share the engine tests' small tables and value
// kinds; they are compiled into this binary from the engine tests' helpers.
#include "tests/db/bt_helper.cc"
#include "tests/db/record_kinds_helper.cc"
