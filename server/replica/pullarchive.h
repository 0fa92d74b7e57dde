// The archive modes of "pull": the replica copies the archives its
// transfer table ("rdb.lbr") lists from its master, one by one (-u), in
// batches (--batch), through a site program (--trigger) or, for one
// change, from another server (-t -c --batch); it makes failed transfers
// eligible again (-R), cancels one (-d -f -r) and reports the table (-l,
// -l -s). userpull.cc parses the command line and checks the roles.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class Rh;
struct LbrStatusEntry;

struct PullArchiveArgs {
    bool copy = false;      // -u
    bool status = false;    // -l
    bool summary = false;   // -s
    bool cancel = false;    // -d
    bool retry = false;     // -R
    bool trigger = false;   // --trigger
    const StrPtr *change = nullptr, *file = nullptr, *rev = nullptr;
    StrBuf target;          // -t
    bool loop = false;      // -i or -I given
    int64_t interval = 0;   // ms
    int batch = 1;
    int64_t minSize = 0, maxSize = 0;
    std::vector<StrBuf> files;   // -R arguments
};

void PullArchive(Rh *rh, const PullArchiveArgs &a, Error *e);

// Whether the archive a transfer row names is here already: present, or
// with digest, present with the row's digest.
bool ArchiveIsCurrent(Rh *rh, bool digest, const LbrStatusEntry &row);
