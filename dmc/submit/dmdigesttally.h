// DigestTally: one MD5 and a count over revision rows, so that two
// servers (or one at two times) can compare a change's revisions cheaply.
// The names are not delimited: callers must add rows in one agreed order
// (depot-file order) for tallies to compare.
#pragma once

#include <cstdint>

#include "schema/dmrrows.h"
#include "support/digest.h"
#include "support/strbuf.h"

class Dm;
class Error;

class DigestTally {
public:
    DigestTally() = default;
    void Add(const DmrRev &r) { Add(r.REdfile, r.REafile); }
    void Add(const StrPtr &depotFile, const StrPtr &archiveFile);
    // Stores the count when asked; result: 32 upper-case hex digits.
    void Final(int32_t *countOut, StrBuf &result);
    int32_t Count() const { return count; }

private:
    MD5 digest;
    int32_t count = 0;
};

// The change-checksum journal note (kind 15) every writer uses, in the
// order the replicas read: number 1 the change, number 2 the count of
// revisions tallied, text 1 the digest. Written only when the data manager
// keeps a journal and "rpl.checksum.change" is above 0.
void WriteChangeChecksumNote(Dm *dm, int change, int count, const StrPtr &digest, Error *e);
