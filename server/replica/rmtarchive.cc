// Archive files for the servers that depend on this one: the contents of
// one revision's archive ("rmt-FileFetch"), of several in one request
// ("rmt-FileFetchMulti"), and whether one exists ("rmt-FileExists"). The
// caller names the archive itself; what it may read is decided here, from
// the protections of its user and this server's own revision rows, and
// only that archive revision is opened.
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/remote/dmxfer.h"
#include "lbr/lbr.h"
#include "lbr/lbrrcsreads.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "server/replica/rmtservice.h"
#include "support/strops.h"
#include "support/tunables.h"

// A depot path that names one file: "//" and components that are neither
// empty, "." nor "..", without wildcards.
bool RmtPlainDepotPath(const StrPtr &path) {
    const char *p = path.Text();
    const int n = path.Length();
    if (n < 3 || p[0] != '/' || p[1] != '/' || memchr(p, 0, (size_t)n)) return false;
    if (strstr(p, "...") || strchr(p, '*') || strstr(p, "%%")) return false;
    for (int start = 2; start <= n;) {
        const char *slash = static_cast<const char *>(memchr(p + start, '/', (size_t)(n - start)));
        const int end = slash ? (int)(slash - p) : n;
        const int len = end - start;
        if (len == 0 || (len == 1 && p[start] == '.') || (len == 2 && p[start] == '.' && p[start + 1] == '.'))
            return false;
        start = end + 1;
    }
    return true;
}

namespace {

bool InDepotMap(Rh *rh, const StrPtr &path) {
    ViewMap *depots = rh->services->DepotMap();
    if (depots && depots->Check(LHS, path)) return true;
    Error reload;
    rh->services->LoadDepotMaps(&reload);
    depots = rh->services->DepotMap();
    return !reload.Test() && depots && depots->Check(LHS, path);
}

// Whether some revision of depotFile has the archive file.
bool RevisionUses(Rh *rh, const StrPtr &depotFile, const StrPtr &lbrFile, Error *e) {
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DmrRev key, row;
    GetSchemas().rev->SetLowest(&key);
    key.REdfile.Set(depotFile);
    DbCursor c(t);
    c.Position(&key);
    while (c.Next(&row, e)) {
        if (row.REdfile != depotFile) break;
        if (row.REafile == lbrFile) return true;
    }
    return false;
}

// The permission rule: the archive path itself is covered by the caller's
// protections, or a depot file they cover has a revision stored in that
// archive. Either way the archive must be a plain path of a depot here.
bool Permitted(Rh *rh, DmFileArgs &args, const StrPtr &lbrFile, const StrPtr *depotFile, Error *e) {
    auto refuse = [&](const StrPtr &named) {
        e->Set(MsgFileArgs::NoPermission) << named;
        return false;
    };
    if (!RmtPlainDepotPath(lbrFile) || !InDepotMap(rh, lbrFile)) return refuse(lbrFile);
    ViewMap *access = args.AccessMap();
    if (access && ViewMap::CoversPath(*access, LHS, lbrFile)) return true;
    if (!depotFile) return refuse(lbrFile);
    if (!RmtPlainDepotPath(*depotFile) || !access || !ViewMap::CoversPath(*access, LHS, *depotFile))
        return refuse(*depotFile);
    if (RevisionUses(rh, *depotFile, lbrFile, e)) return true;
    if (!e->Test()) refuse(lbrFile);
    return false;
}

struct ArchiveRequest {
    const StrPtr *func2 = nullptr, *handle = nullptr, *xfer3 = nullptr, *open = nullptr, *save = nullptr;
    const StrPtr *depotFile = nullptr, *digest = nullptr;
    const StrPtr *confirm = nullptr;
    StrBuf lbrFile, lbrRev;
    int lbrType = 0;
    int change = 0;   // nonzero: the revision is "1.<change>"
    bool existsOnly = false;
};

// The archive's size on disk, or -1 when it is no plain file.
int64_t FileSize(Rh *rh, const char *name) {
    if (!name) return -1;
    StrBuf path;
    if (name[0] != '/' && rh->settings->AbsRoot().Length()) {
        path.Set(rh->settings->AbsRoot());
        path.Append("/");
    }
    path.Append(name);
    struct stat st;
    return stat(path.Text(), &st) == 0 && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
}

// The RCS reads of this connection come from what it keeps of the last
// archive it read (a replica asks for an archive's revisions a batch at a
// time, and each batch would walk its history again); wanted: the
// revisions of the archive this request reads, the row's own among them.
void UseKeptReads(Rh *rh, Lbr *lbr, const std::vector<StrBuf> &wanted) {
    if (!rh->keptReads) rh->keptReads = std::make_unique<LbrRcsKeptReads>();
    rh->keptReads->Use(lbr, wanted);
}

// A request's end: what may not be kept past it goes.
struct KeptReadsRequest {
    Rh *rh;
    ~KeptReadsRequest() {
        if (rh->keptReads) rh->keptReads->EndRequest();
    }
};

// The caller's read protections, made once a request: each row of a
// batched fetch made them again.
class RequestRights {
public:
    explicit RequestRights(Rh *r) : rh(r) {}
    // Whether the archive may be read (Permitted); the rows of a batch
    // named by the archive alone ask for the same one in turn, and the
    // answer for it stands for the request.
    bool Permits(DmFileArgs &rights, const StrPtr &lbrFile, const StrPtr *depotFile, Error *e) {
        if (depotFile) return Permitted(rh, rights, lbrFile, depotFile, e);
        if (!asked || lastFile != lbrFile) {
            lastFile.Set(lbrFile);
            lastRefusal.Clear();
            asked = true;
            lastAnswer = Permitted(rh, rights, lbrFile, nullptr, &lastRefusal);
        }
        if (lastRefusal.GetSeverity() != E_EMPTY) *e = lastRefusal;
        return lastAnswer;
    }
    DmFileArgs *Get(Error *e) {
        if (!args && !failed.Test()) {
            Error ae;
            args = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_READ, &ae);
            if (ae.GetSeverity() > E_WARN) {
                failed = ae;
                args.reset();
            }
        }
        if (failed.Test()) *e = failed;
        return args.get();
    }

private:
    Rh *rh;
    std::unique_ptr<DmFileArgs> args;
    Error failed;
    StrBuf lastFile;
    Error lastRefusal;
    bool asked = false, lastAnswer = false;
};

void ServeArchiveFile(Rh *rh, RequestRights &rights, const ArchiveRequest &q, Error *e,
                      const std::vector<StrBuf> *wanted = nullptr) {
    DmFileArgs *args = rights.Get(e);
    if (!args) return;
    if (!rights.Permits(*args, q.lbrFile, q.depotFile, e)) return;

    DmrRev rev;
    GetSchemas().rev->SetLowest(&rev);
    rev.REdfile.Set(q.lbrFile);
    rev.REafile.Set(q.lbrFile);
    StrBuf lbrRev;
    if (q.change) MakeLbrRev(lbrRev, q.change);
    else lbrRev.Set(q.lbrRev);
    rev.REarev.Set(lbrRev);
    rev.REtype = q.lbrType;
    rev.REatype = q.lbrType & 0x3f;
    DmvDigest::Clear(rev.REdigest);
    if (q.digest && q.digest->Length()) {
        DmvDigest::ParseHex(rev.REdigest, *q.digest, e);
        if (e->Test()) return;
    }
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_NONE, Rh::ACCESS_DELIVER, e));
    if (!lbr || e->Test()) return;

    if (q.existsOnly) {
        if (lbr->Exists()) rh->SetVar("commit");
        rh->Invoke(q.confirm->Text());
        return;
    }

    if (q.xfer3) {
        const int64_t size = FileSize(rh, lbr->FileName());
        Xfer *x = size >= Tunables::Get(TN_NET_X3_MINSIZE) ? rh->GetXfer(e) : nullptr;
        if (x) {
            StrBuf path;
            if (lbr->FileName()[0] != '/' && rh->settings->AbsRoot().Length()) {
                path.Set(rh->settings->AbsRoot());
                path.Append("/");
            }
            path.Append(lbr->FileName());
            Error te;
            StrBuf token = x->GetToken(path, &te);
            if (!te.Test() && !token.IsEmpty()) {
                rh->CopyVars();
                rh->SetVar("token", token);
                rh->SetVar("size", StrNum(size));
                rh->InvokeFlowControlled(q.xfer3->Text());
                rh->WaitFlowAcks();
                return;
            }
        }
    }

    if (wanted) UseKeptReads(rh, lbr.get(), *wanted);
    else UseKeptReads(rh, lbr.get(), {lbrRev});

    if (q.open) {
        if (q.func2) rh->SetVar("func2", *q.func2);
        if (q.digest) rh->SetVar("digest", *q.digest);
        rh->SetVar("lbrFile", q.lbrFile);
        rh->SetVar("lbrRev", lbrRev);
        rh->SetVar("lbrType", StrNum(q.lbrType));
    }
    rh->SendLbrFile(q.handle, lbr.get(), q.digest && q.digest->Length() ? q.digest : nullptr, 0, 0,
                    q.open ? q.open->Text() : nullptr, q.confirm->Text(), q.save ? q.save->Text() : nullptr, e);
}

// Reads lbrFile, lbrRev and lbrType (name suffix appended when given);
// false with the error when one is missing or the type is no number.
bool ArchiveNames(Rh *rh, ArchiveRequest &q, const char *suffix, bool required, Error *e) {
    StrPtr *v[3];
    const char *names[3] = {"lbrFile", "lbrRev", "lbrType"};
    for (int i = 0; i < 3; i++) {
        StrBuf name(names[i]);
        if (suffix) name.Append(suffix);
        v[i] = required ? rh->GetVar(name, e) : rh->GetVar(name);
        if (!v[i]) return false;
    }
    q.lbrFile.Set(*v[0]);
    q.lbrRev.Set(*v[1]);
    q.lbrType = v[2]->Atoi();
    return true;
}

// The archive handlers' journal writer is closed while they stream (they
// write nothing), and open again for what the connection does next.
struct JournalPause {
    Rh *rh;
    explicit JournalPause(Rh *r) : rh(r) { rh->dm->CloseJournal(); }
    ~JournalPause() {
        Error e;
        if (!rh->settings->Journal().IsEmpty()) rh->dm->OpenJournal(rh->settings->Journal().Text(), &e);
    }
};

// A refusal is a warning, which the frame would not pass on: it goes to
// the caller here and ends the request.
bool EndedByRefusal(Rh *rh, Error *e) {
    if (e->GetSeverity() != E_WARN) return false;
    rh->ReportError(e);
    rh->Release(e);
    return true;
}

// The variables of a request for one archive; its "user", or null with
// the error.
StrPtr *SingleRequest(Rh *rh, ArchiveRequest &q, Error *e) {
    rh->LoadLanguage();
    StrPtr *user = rh->GetVar("user", e);
    if (e->Test() || !ArchiveNames(rh, q, nullptr, true, e)) return nullptr;
    q.confirm = rh->GetVar("confirm", e);
    return e->Test() ? nullptr : user;
}

}   // namespace

void rmtFileFetch(Rh *rh, Error *e) {
    ArchiveRequest q;
    StrPtr *user = SingleRequest(rh, q, e);
    if (!user) return;
    q.depotFile = rh->GetVar("depotFile");
    q.handle = rh->GetVar("handle");
    q.open = rh->GetVar("open");
    q.save = rh->GetVar("save");
    q.func2 = rh->GetVar("func2");
    q.digest = rh->GetVar("digest");
    q.xfer3 = rh->GetVar("3rd-xfer");
    const bool leave = rh->GetVar("leaveUnchanged") != nullptr;
    if (StrPtr *change = rh->GetVar("change")) {
        DmvParseChange(q.change, *change, e);
        if (e->Test()) return;
    }
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(user, e)) return;
    {
        JournalPause pause(rh);
        KeptReadsRequest request{rh};
        RequestRights rights(rh);
        ServeArchiveFile(rh, rights, q, e);
    }
    if (EndedByRefusal(rh, e)) return;
    if (!e->Test() && !leave) rh->Release(e);
}

void rmtFileFetchMulti(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *user = rh->GetVar("user", e);
    StrPtr *confirm = user ? rh->GetVar("confirm", e) : nullptr;
    if (e->Test() || !confirm) return;
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(user, e)) return;
    // The rows first, their digests copied: serving sets variables.
    std::vector<ArchiveRequest> rows;
    std::vector<StrBuf> digests;
    std::vector<char> hasDigest;
    for (int n = 0;; n++) {
        ArchiveRequest q;
        if (!ArchiveNames(rh, q, StrNum(n).Text(), false, e)) break;
        StrPtr *digest = rh->GetVar(StrOps::Indexed("digest", n));
        digests.emplace_back(digest ? StrRef(*digest) : StrRef(""));
        hasDigest.push_back(digest != nullptr);
        rows.push_back(std::move(q));
    }
    for (size_t n = 0; n < rows.size(); n++) rows[n].digest = hasDigest[n] ? &digests[n] : nullptr;
    JournalPause pause(rh);
    KeptReadsRequest request{rh};
    RequestRights rights(rh);
    // The names every row sends with, looked up once and copied as the
    // digests are.
    const char *const names[] = {"confirm", "handle", "open", "save", "func2"};
    StrBuf given[5];
    const StrPtr *at[5];
    for (int i = 0; i < 5; i++) {
        StrPtr *v = rh->GetVar(names[i]);
        if (v) given[i].Set(*v);
        at[i] = v ? &given[i] : nullptr;
    }
    StrBuf groupFile;
    std::vector<StrBuf> group;
    for (size_t n = 0; n < rows.size(); n++) {
        ArchiveRequest &q = rows[n];
        q.confirm = at[0];
        q.handle = at[1];
        q.open = at[2];
        q.save = at[3];
        q.func2 = at[4];
        if (n == 0 || groupFile != q.lbrFile) {
            groupFile.Set(q.lbrFile);
            group.clear();
            for (size_t k = n; k < rows.size(); k++)
                if (rows[k].lbrFile == q.lbrFile) group.push_back(rows[k].lbrRev);
        }
        Error fe;
        ServeArchiveFile(rh, rights, q, &fe, &group);
        if (fe.GetSeverity() != E_EMPTY) {
            Error logged(fe);
            rh->LogError(&logged);
            rh->ReportError(&fe);
        }
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}

void rmtFileExists(Rh *rh, Error *e) {
    ArchiveRequest q;
    StrPtr *user = SingleRequest(rh, q, e);
    if (!user) return;
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return;
    if (!rh->CheckRemoteCaller(user, e)) return;
    StrPtr *typeText = rh->GetVar("lbrType");
    DmvFileType::ParseFull(q.lbrType, *typeText, e);
    if (e->Test()) return;
    q.existsOnly = true;
    {
        JournalPause pause(rh);
        RequestRights rights(rh);
        ServeArchiveFile(rh, rights, q, e);
    }
    if (EndedByRefusal(rh, e)) return;
    if (!e->Test()) rh->Release(e);
}
