// "diskspace" and "df": type, size, use and free space of the file systems
// the server writes to, named by setting word or depot.
#include <sys/stat.h>

#include "dm/dmservices.h"
#include "server/admin/msgdiag.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/protolevels.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "sys/filesys.h"

namespace {

// A depot no submit has written to has no directory yet: it is measured
// at the nearest directory that exists, where its own will be made.
void ExistingDirectory(StrBuf &path) {
    struct stat sb;
    int len = path.Length();
    while (len > 0 && stat(path.Text(), &sb) != 0) {
        while (len > 0 && path.Text()[len - 1] != '/') len--;
        if (len > 1) len--;   // the slash itself, unless it is the root
        path.SetLength(len);
    }
    if (!len) path.Set(".");
}

void ShowLocation(Rh *rh, const StrPtr &name) {
    Error e;
    StrBuf path;
    rh->services->FileSystemPath(path, name, &e);
    ExistingDirectory(path);
    DiskSpaceInfo info;
    FileSys::GetDiskSpace(path, &info, &e);
    if (e.Test()) {
        rh->ReportError(&e);
        return;
    }
    // In-memory file systems hold nothing that survives the server.
    if (info.fsType == "ramfs") return;
    if (info.freeBytes < 0) info.freeBytes = 0;
    if (rh->taggedOutput && rh->clientLevel >= ClientLevels::TaggedInfo) {
        rh->SetVar("location", name);
        rh->SetVar("usedBytes", StrNum(info.usedBytes));
        rh->SetVar("freeBytes", StrNum(info.freeBytes));
        rh->SetVar("totalBytes", StrNum(info.totalBytes));
        rh->SetVar("pctUsed", StrNum(info.pctUsed));
        rh->SetVar("fsType", info.fsType);
        rh->Invoke("client-FstatInfo");
        return;
    }
    StrBuf freeText, usedText, totalText;
    StrOps::FmtSize(freeText, info.freeBytes, 1024);
    StrOps::FmtSize(usedText, info.usedBytes, 1024);
    StrOps::FmtSize(totalText, info.totalBytes, 1024);
    Error line;
    line.Set(MsgDiag::DiskspaceLine) << name << info.fsType << freeText << usedText << totalText
                                     << StrNum(info.pctUsed);
    rh->ReportError(&line);
}

}   // namespace

void userDiskspace(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    RhArgs a(rh);
    // No options at all (the parser reads none from an empty flag list).
    for (int i = 0; i < a.argc; i++) {
        if (a.argv[i].Length() > 1 && a.argv[i].Text()[0] == '-') {
            e->Set(MsgDiag::DiskspaceUsage);
            return;
        }
    }
    StrArray names;
    if (a.argc == 0) rh->services->ListFileSystems(names);
    else
        for (int i = 0; i < a.argc; i++) names.Put(a.argv[i]);
    for (int i = 0; i < names.Count(); i++) ShowLocation(rh, *names.Get(i));
    rh->Release(e);
}
