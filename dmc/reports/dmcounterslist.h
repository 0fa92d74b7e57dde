// DmCountersList: the counters listing (db.counters) or the keys listing
// (db.nameval), filtered by a name map and limited to a maximum, copied
// under one lock set. A counters listing also shows the five counters kept
// as configuration variables of "any" ("monitor", "security", "unicode",
// "minClient", "minClientMessage"), read under the same locks; they are
// never written to db.counters.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class Dm;
class ViewMap;
struct DmrCounter;

class DmCountersList {
public:
    // map: one include line per pattern (both sides the pattern), or null;
    // pattern: the last pattern given in map form, or null. max 0: no
    // limit.
    DmCountersList(Dm *dm, bool keys, const StrPtr *pattern, ViewMap *map, int max, Error *e);
    ~DmCountersList();
    DmCountersList(const DmCountersList &) = delete;
    DmCountersList &operator=(const DmCountersList &) = delete;

    const DmrCounter *Next();
    // "%counterName% = %counterValue%" (information).
    static void Format(const DmrCounter &row, Error *e);

private:
    std::unique_ptr<DbArray> rows;
    int next = 0;
};
