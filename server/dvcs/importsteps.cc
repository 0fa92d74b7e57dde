#include "server/dvcs/importsteps.h"

#include <unistd.h>

#include <cstdlib>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dmc/dvcs/dmunzip.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "support/strdict.h"

void ImportFileLocks::Release() {
    if (!held) return;
    held = false;
    Error ue;
    engine.UnlockImportedFiles(nullptr, exclusive, rh->caller->user.USuser, rh->caller->ClientName(), &ue);
    if (ue.Test()) rh->ReportError(&ue);
}

void CommitImport(Rh *rh, DmUnzipData &engine, ProgressReport *revisions, bool concurrent, int &first, int &last,
                  Error *e) {
    rh->locks->LockCommitExclusive(e);
    if (e->Test()) return;
    // Under the commit lock no other import or submit moves a head.
    if (concurrent) engine.CheckConcurrentChanges(e);
    if (!e->Test()) {
        DbLockSet ls(rh->dm->Env());
        engine.LockForCommit(ls, e);
        engine.Commit(ls, first, last, revisions, e);
    }
    if (!e->Test() && last != -1) {
        rh->WaitJournalDurable(nullptr, e);
        if (!e->Test()) rh->dm->SetMaxCommitChange(last, e);
    }
    Error ue;
    rh->locks->UnlockCommit(&ue);
}

void ReportImportResult(Rh *rh, DmUnzipData &engine, int skip) {
    ImportResultCursor cur = engine.NewResultCursor(skip);
    if (rh->taggedOutput) {
        StrBufDict vars;
        while (engine.NextTaggedChange(cur, vars)) {
            StrRef name, value;
            for (int i = 0; vars.GetVar(i, name, value); i++) rh->SetVar(name, value);
            rh->Invoke("client-FstatInfo");
            vars.Clear();
        }
        return;
    }
    Error m;
    while (engine.NextResultMessage(cur, &m)) {
        rh->ReportError(&m);
        m.Clear();
    }
}

std::string ImportTempDir() {
    const char *dir = getenv("TEMP");
    if (!dir || !*dir) dir = getenv("TMP");
    if (!dir || !*dir) dir = "/tmp";
    return dir;
}

bool WriteWhole(int fd, const char *p, size_t left) {
    while (left) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}
