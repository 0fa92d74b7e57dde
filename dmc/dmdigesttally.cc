/*
 * Folds pairs of file names into one digest, in call order, and closes it with their count.
 */
#include "dmc/dmdigesttally.h"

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
    digest.Update(n);
    digest.Final(result);
}
