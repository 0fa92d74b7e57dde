// The passes archive and restore share over the rows of DmArchiveData:
// the tagged or message line of a row, the content copy and the deletion
// of the archive a row leaves behind.
#pragma once

#include <functional>

#include "dmc/archive/dmarchive.h"
#include "server/archive/dblockhold.h"
#include "server/frame/rh.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class Rh;
class RhArgs;
class ViewMap;

namespace archivepass {

// What both commands do before their first argument: the depot name
// checked (into depot), the service check and the gate, outside a preview
// the disk space and the exclusive database lock; the archive depot's map,
// null with e set.
ViewMap *Prepare(Rh *rh, const StrPtr &name, bool preview, StrBuf &depot, DbLockHold &hold, Error *e);

// The walk both commands make after parsing: Prepare with -D, the file
// arguments, and for each argument that names files pass (the argument,
// its bundle, the archive depot, its map and the "dm.flushtry" batch; it
// reports into the command's e), stopping at an error or a termination;
// the command released at the end.
using ArgumentPass =
    std::function<void(const StrPtr &arg, DmFileArgs &args, const StrBuf &depot, ViewMap *map, int batch)>;
void EachArgument(Rh *rh, RhArgs &argList, bool preview, const ArgumentPass &pass, Error *e);

// One client-FstatInfo of a row, or its message. The type's form follows
// the level the command's output is given by: archive the api level,
// restore the protocol level.
void Output(Rh *rh, const DmpBucket &b, const char *status, Rh::LevelOf typeLevel, Error *e);
// Copies the revision's content from its live archive into the archive
// depot (toArchive) or back. The row's state is 0 when the copy failed
// (reported to the client), so no commit or deletion touches it.
void Copy(Rh *rh, DmpBucket &b, bool toArchive);
// Deletes the live archive (own) or the archive depot's copy of every row
// in the state, after a "dl" note with the command word. A failure stops
// the pass.
void Delete(Rh *rh, DmArchiveData &data, int state, bool own, const char *word, Error *e);

}   // namespace archivepass
