// DmCachepurgeData: the revisions whose archive files a replica may delete
// (it fetches them from its master again when a command needs them),
// read once per run under read locks and handed out one at a time within
// the count and size limits.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DmFileArgs;

class DmCachepurgeData {
public:
    // maxRevs, maxBytes: 0 for no limit. random: picks with replacement;
    // oldest: by revision date; skipNewest: the newest this many of each
    // file are never handed out.
    DmCachepurgeData(DmFileArgs &args, int64_t maxRevs, int64_t maxBytes, bool random, bool oldest, int skipNewest,
                     Error *e);

    // The next revision to purge, or null.
    const DmrRev *Next();

    static void ReportPurging(const DmrRev &r, Error *e);
    // When nothing was handed out; arg is the -D text (empty without).
    void ReportNone(const StrPtr &arg, Error *e) const;

    int64_t Kept() const { return (int64_t)rows.size(); }
    int64_t HandedOut() const { return handedOut; }

private:
    std::vector<DmrRev> rows;
    size_t cursor = 0;
    int64_t maxRevs, maxBytes;
    bool random;
    int64_t total = 0, handedOut = 0, handedBytes = 0;
    std::mt19937_64 pick;
};
