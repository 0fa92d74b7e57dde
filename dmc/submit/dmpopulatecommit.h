// The commit of a populate: the planned rows written as one submitted
// change under one lock set.
#pragma once

#include <vector>

#include "dmc/submit/dmpopulate.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class Dm;
class ViewMap;

// Whether every target file may be written: the plan reads the target's
// names; the new revisions need the write right. access is the target
// side's access map.
bool DmPopulateWritable(ViewMap *access, const std::vector<DmpPopResult> &rows);

// Writes the integration records both ways, the revisions, the archive map
// of the lazy copies and the submitted change with its description. The
// target is checked again under these locks (recheck fails when files
// appeared since the plan). change: the provisional number on entry, the
// final one after. A task stream's rows go to its own tables (db.integtx
// and db.revtx), its revisions marked as task revisions.
void DmPopulateCommit(Dm *dm, DmPopulateData &plan, std::vector<DmpPopResult> &rows, int taskTarget, int &change,
                      DmrChange &ch, DmrDesc &desc, int date, Error *e);
