/*
 * Builds a small depot, client and protections, then writes rows straight into the tables so that
 * a test can plan a submit over them. Rev, Open, Lock and Resolved are setup steps that share the
 * tables behind dm. Plan comes after them, since it works on whatever rows they left.
 */
#include "tests/dmc/submit_helper.h"

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"

// The file-argument fixture is shared with the data-manager tests.
#include "tests/dm/dm16_helper.cc"
#include "tests/dm/dm_helper.cc"
#include "tests/dm/fileargs_helper.cc"

SubmitFixture::SubmitFixture() {
    AddDepot("depot");
    AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
    Protect({"write //..."});
    caller.user.USuser.Set("alice");
    Start("ws", "/home/ws");
    caller.user.USuser.Set("alice");
}

// Arguments left at zero or null are derived: rev 3 without a change gets change 3, archive
// revision 1.3, size 103 and digest bytes 0x30 to 0x3f. Digest bytes wrap at 256, so revs 1 and 17
// share a digest.
DmrRev SubmitFixture::Rev(const char *dfile, int rev, DmAction action, int type, const char *afile, const char *arev,
                          int atype, int change) {
    DmrRev r;
    r.REdfile.Set(dfile);
    r.RErev = rev;
    r.REtype = type;
    r.REaction = action;
    r.REchange = change ? change : rev;
    r.REdate = 1700000000 + rev;
    r.REmodtime = 1600000000 + rev;
    for (int i = 0; i < 16; i++) r.REdigest[i] = (unsigned char)(rev * 16 + i);
    r.REsize = 100 + rev;
    r.REafile.Set(afile ? afile : dfile);
    StrBuf a;
    a << "1." << r.REchange;
    r.REarev.Set(arev ? StrRef(arev) : StrRef(a));
    r.REatype = atype ? atype : type;
    DmPutRow(*dm, TBL_REV, &r);
    bool deleted = action == 2 || action == 6 || action == 7 || action == 9;
    DbLockSet ls(dm->Env());
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    Error e;
    if (ls.Lock(&e)) {
        DmrRev old;
        old.REdfile.Set(dfile);
        // Both index rows of the file go before one is put back, so it ends up in REVHX or REVDX,
        // not both. The last call wins whatever its rev, so add a file's revisions oldest first.
        hx->Delete(&old, &e);
        dx->Delete(&old, &e);
        (deleted ? dx : hx)->Put(&r, &e);
    }
    return r;
}

DmrWorking SubmitFixture::Open(const char *dfile, DmAction action, int haveRev, int change, int type,
                               const char *movedFile) {
    StrBuf cfile;
    cfile << "//ws/" << (dfile + 8);   // "//depot/" dropped
    DmrWorking w = kit::WorkingRow(cfile, dfile, "ws", "alice", haveRev, action, change);
    w.WOtype = type;
    w.WOsize = 7;
    for (int i = 0; i < 16; i++) w.WOdigest[i] = (unsigned char)(0xa0 + i);
    w.WOmfile.Set(movedFile);
    DmPutRow(*dm, dm->WorkingTable(), &w);
    return w;
}

void SubmitFixture::Lock(const char *dfile, const char *client, const char *user) {
    DmrLocks l;
    l.LOdfile.Set(dfile);
    l.LOclient.Set(client);
    l.LOuser.Set(user);
    l.LOislocked = 1;
    l.LOchange = 1;
    DmPutRow(*dm, dm->LocksTable(), &l);
}

void SubmitFixture::Resolved(const char *target, const char *source, int sfrev, int efrev, DmIntegHow how, int state) {
    DmrResolve r;
    StrBuf cfile;
    // The target has to start with //depot/, eight characters: //depot/a becomes //ws/a.
    cfile << "//ws/" << (target + 8);
    r.RStfile.Set(cfile);
    r.RSffile.Set(source);
    r.RSsfrev = sfrev;
    r.RSefrev = efrev;
    r.RShow = how;
    r.RSstate = state;
    r.RSbfile.Set(source);
    DmPutRow(*dm, dm->ResolveTable(), &r);
}

std::unique_ptr<DmSubmitData> SubmitFixture::Plan(int change, Error *e, int reopen, int taskStream) {
    // The fixture keeps both bundles because the plan gets raw pointers to them. Another Plan call
    // replaces them, so finish with the earlier plan first.
    args = Bundle(PB_WRITE, e);
    if (e->Test()) return nullptr;
    args->SetArg(nullptr, 7, e);
    viewArgs = Bundle(PB_WRITE, e);
    if (e->Test()) return nullptr;
    viewArgs->SetArg(nullptr, 7, e);
    StrRef none("");
    // The constructor reports through e as well, so callers test e and not just the pointer.
    return std::make_unique<DmSubmitData>(args.get(), viewArgs.get(), &none, &none, nullptr, change, reopen, 0, 1, 1,
                                          taskStream, 0, 0, nullptr, nullptr, nullptr, e);
}
