// Spec depot archive and form triggers.
#include "server/rhspecform.h"

#include "dm/dmspec.h"
#include "server/rh.h"

void RhSpecForm::RunFormTrigger(int, const StrPtr *, const StrPtr *, StrBuf *, Error *) {}

// Answers no for any form type and leaves the error unset.
bool RhSpecForm::HasFormTrigger(int, Error *) { return false; }

int RhSpecForm::ArchiveSpec(const StrPtr &, const StrPtr *, Error *) { return 0; }

void RhSpecForm::PurgeSpecRevs(const DmrRev &, Error *) {}

// The output is cleared, not left alone, so a reused buffer cannot hand back an earlier path;
// ArchivePath does the same.
void RhSpecForm::DepotPath(const StrPtr &, const StrPtr &, const StrPtr &, const StrPtr &, StrBuf &out) { out.Clear(); }

void RhSpecForm::ArchivePath(const StrPtr &, const StrPtr &, const StrPtr &, const StrPtr &, int, StrBuf &out) {
    out.Clear();
}
