// "rmt-Fetch": a partner fetches from this server. The request is checked
// (allowed, compatible, a service user, the gate), its depot map read, and
// a Pusher made the connection's: it answers with the bundle now and
// serves the partner's "push-SendArchives" and "push-FetchComplete" later.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "map/viewmap.h"
#include "schema/vocabnames.h"
#include "server/auth/pusher.h"
#include "server/dvcs/msgpush.h"
#include "server/dvcs/pushhandler.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/replica/rmtservice.h"
#include "server/submit/msguserunsubmit.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// The partner's view of the remote spec that names this server:
// "depotFileN" (this server's side, with its map-line mark) and "toFileN".
ViewMap *ReadPartnerDepotMap(Rh *rh, ViewMap *reach, const StrPtr &remoteName, Error *e) {
    // The map stays in a unique_ptr until the release at the end, so a refusal half way frees the
    // lines read so far. A null return comes with e set.
    auto map = std::make_unique<ViewMap>();
    for (int n = 0;; n++) {
        StrBuf dname("depotFile"), tname("toFile");
        dname << StrNum((int64_t)n);
        tname << StrNum((int64_t)n);
        StrPtr *d = rh->GetVar(dname);
        if (!d) break;
        StrBuf left(*d);
        MapType type = MapInclude;
        // The mark must come off before the name is validated. "-//depot/a/..." becomes the path
        // "//depot/a/..." with MapExclude; a path without a mark stays MapInclude.
        if (left.Length() && (left[0] == '-' || left[0] == '+' || left[0] == '&')) {
            type = left[0] == '-' ? MapExclude : left[0] == '+' ? MapOverlay : MapVariant;
            left.Set(StrRef(d->Text() + 1, d->Length() - 1));
        }
        const int opts = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
        DmvValidateName(left, opts, e);
        if (e->Test()) return nullptr;
        StrPtr *t = rh->GetVar(tname);
        if (!t) break;
        StrBuf right(*t);
        DmvValidateName(right, opts, e);
        if (e->Test()) return nullptr;
        ViewMap::ValidateLine(left, right, e);
        if (e->Test()) return nullptr;
        map->Insert(left, right, type);
    }
    // Lines none of the request's files can reach are no map for it.
    if (reach) {
        // Both sides are joined on their left, this server's paths, so one line that overlaps the
        // request is enough to pass. The join only serves as the test; the caller gets the full
        // map.
        std::unique_ptr<ViewMap> joined(ViewMap::Join(*reach, LHS, *map, LHS));
        if (!joined || !joined->Count()) {
            e->Set(MsgPush::InvalidPatterns) << remoteName;
            return nullptr;
        }
    } else if (!map->Count()) {
        e->Set(MsgPush::InvalidPatterns) << remoteName;
        return nullptr;
    }
    return map.release();
}

// A variable the partner did not send counts as 0, so optional settings need no check of their
// own.
int IntVar(Rh *rh, const char *name) {
    StrPtr *v = rh->GetVar(name);
    return v ? v->Atoi() : 0;
}

}   // namespace

// Settings and the partner's compatibility are checked before any request variable is read, and
// the variables before a Pusher exists. A refusal up to that point leaves nothing installed on the
// connection.
void rmtFetch(Rh *rh, Error *e) {
    if (Tunables::Get(DT_DVCS) > 0) DebugPrintf("Received fetch request\n");
    if (Tunables::Get(TN_SERVER_ALLOWFETCH) < 2) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    if (!CheckPartnerCompatible(rh, e)) return;
    rh->LoadLanguage();
    StrPtr *user = rh->GetVar("user", e);
    // Each lookup runs only if the one before succeeded, so e names the first required variable
    // that is missing.
    StrPtr *doIt = user ? rh->GetVar("do", e) : nullptr;
    StrPtr *integ = doIt ? rh->GetVar("includeInteg", e) : nullptr;
    StrPtr *archives = integ ? rh->GetVar("includeArchives", e) : nullptr;
    if (e->Test() || !archives) return;
    const bool preview = doIt->Atoi() == 0;
    const bool output = IntVar(rh, "output") != 0;
    const bool integrations = integ->Atoi() != 0;
    const int depth = IntVar(rh, "fetchMaxRevs");
    const int level = IntVar(rh, "server2");
    const bool progress = IntVar(rh, "progress") != 0;
    StrPtr *fileV = rh->GetVar("file");
    StrPtr *shelfV = rh->GetVar("shelved");
    StrPtr *branchV = rh->GetVar("branch");
    // Kept: the request's variables give way to the next message's.
    const StrBuf file(fileV ? *fileV : StrRef()), shelf(shelfV ? *shelfV : StrRef()),
        branch(branchV ? *branchV : StrRef());

    if (!RmtPartnerCaller(rh, user, e)) return;
    // InstallAnswering takes the Pusher over, and nothing here deletes it. Its modes are set
    // first, so it is never installed without them.
    auto *pusher = new Pusher(rh, StrRef(""), *user);
    pusher->SetModes(preview, output, progress);
    Pusher::InstallAnswering(rh, pusher, e);
    if (e->Test()) return;

    auto args = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    const StrRef everything("//...");
    // A shelf request skips this block, so its args carry no file argument. Otherwise a missing
    // "file" means the whole depot.
    if (!shelfV) {
        args->SetArg(fileV ? static_cast<const StrPtr *>(&file) : &everything, 8, e);
        if (!e->Test()) args->MaxCommitChange(e);
        if (e->GetSeverity() >= E_FAILED) return;
        // Anything milder than E_FAILED, such as a warning about the file argument, is dropped
        // here. Left in e, it could end the request at a later e->Test().
        e->Clear();
    }
    // Stays null when the partner sent no "branch"; AnswerFetch then gets no map.
    ViewMap *map = nullptr;
    if (branchV) {
        map = ReadPartnerDepotMap(rh, shelfV ? args->AccessMap() : args->LimitLHS(), branch, e);
        if (e->Test()) return;
    }
    pusher->AnswerFetch(std::move(args), shelfV ? &shelf : nullptr, fileV ? &file : nullptr, integrations, depth, level,
                        map, e);
    if (e->Test()) return;
    rh->Release(e);
}
