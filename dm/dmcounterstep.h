// Adding one to a stored counter or key, read and written under one lock
// set so that nothing changes the value in between.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;

enum class DmCounterStep { Done, NotNumeric, TooLarge };

// name: the stored (validated) name; keys: db.nameval instead of
// db.counters. A missing row counts as "0". old gets the value before,
// next the value written. A protected counter never passes 2^31-1.
DmCounterStep DmIncrementCounter(Dm *dm, const StrPtr &name, int keys, StrBuf &old, StrBuf &next, Error *e);
