/*
 * Feeds pairs of names into one running digest while counting them, and closes the digest with the
 * count. A separate function writes such a result to the journal as a note.
 */
#include "dmc/submit/dmdigesttally.h"

#include "db/journal.h"
#include "dm/dm.h"
#include "support/tunables.h"

void DigestTally::Add(const StrPtr &depotFile, const StrPtr &archiveFile) {
    digest.Update(depotFile);
    digest.Update(archiveFile);
    count++;
}

void DigestTally::Final(int32_t *countOut, StrBuf &result) {
    if (countOut) *countOut = count;
    result.Clear();
    StrBuf n;
    n.Append((int64_t)count);
    // The count is digested last, so Final ends the tally.
    digest.Update(n);
    digest.Final(result);
}

void WriteChangeChecksumNote(Dm *dm, int change, int count, const StrPtr &digest, Error *e) {
    DbJournal *j = dm->Journal();
    if (!j || Tunables::Get(TN_RPL_CHECKSUM_CHANGE) <= 0) return;
    DbJournalNote n;
    n.type = 15;
    n.n[0] = change;
    n.n[1] = count;
    n.s[0].Set(digest);
    j->WriteNote(n, e);
}
