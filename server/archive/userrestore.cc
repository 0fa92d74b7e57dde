// restore: archived revisions' content brought back from an archive depot.
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/msgdmarchive.h"
#include "map/viewmap.h"
#include "server/archive/userarchive.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "support/options.h"
#include "support/tunables.h"

void userRestore(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {{"--depot", 'D', RhLong::Letter, true}, {"--preview", 'n', RhLong::Letter}};
    if (!argList.Parse(forms, "D:n", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgDmArchive::RestoreUsage, e))
        return;
    if (!argList.opts['D']) {
        e->Set(MsgDmArchive::RestoreUsage);
        return;
    }
    const bool preview = argList.opts['n'];
    archivepass::EachArgument(
        rh, argList, preview,
        [&](const StrPtr &arg, DmFileArgs &args, const StrBuf &depot, ViewMap *map, int batch) {
            DmArchiveData data(args, depot, map, DmArchiveData::RESTORE, true, true, preview, e);
            if (e->Test()) return;
            data.Rewind();
            while (DmpBucket *b = data.Next()) {
                if (rh->IsTerminated()) break;
                if (b->state != DmArchiveData::RESTORED) continue;
                archivepass::Output(rh, *b, "restored", Rh::LevelOf::Protocol, e);
                if (!preview) archivepass::Copy(rh, *b, false);
            }
            Error none;
            data.ReportNone(arg, &none);
            if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
            if (preview) return;
            data.CommitRestore(batch, e);
            if (!e->Test()) archivepass::Delete(rh, data, DmArchiveData::RESTORED, false, "restore", e);
        },
        e);
}
