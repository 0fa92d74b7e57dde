// "renameuser": gives an existing user a new name in every table that
// records the user, all or nothing (dm/dmrename.h); a super user's
// command. Without --force it refuses to rename the current user or onto
// a name that is already in use.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrename.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "server/auth/msglogin.h"
#include "server/auth/rhauth.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

namespace {

constexpr int UserNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;

}   // namespace

void userRenameuser(Rh *rh, Error *e) {
    // 1.
    rh->LoadLanguage();
    RhArgs a(rh);
    static const int codes[] = {'f', LO_FROM, LO_TO};
    a.Parse(codes, "f", Options::NONE, MsgLogin::RenameUsage, e);
    const StrPtr *fromOpt = a.opts[LO_FROM];
    const StrPtr *toOpt = a.opts[LO_TO];
    if (e->Test() || !fromOpt || !toOpt) {
        e->Clear();
        e->Set(MsgLogin::RenameUsage);
        return;
    }
    const bool force = a.opts['f'];

    // 2.
    if (rh->CheckService(SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    { DmFileArgs perm(rh->dm, rh->services, rh->caller, PB_SUPER, 1, e); }
    if (e->Test()) return;

    // 3, 4.
    StrBuf from(*fromOpt), to(*toOpt);
    DmvValidateName(from, UserNameOpts | VN_ALLOW_DASH_NUMERIC, e);
    if (e->Test()) return;
    if (rh->settings->Auth().IsEmpty()) {
        DmrUser u;
        if (!rh->dm->GetUser(from, u, e)) {
            if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << *fromOpt;
            return;
        }
    }
    // 5.
    if (!force && !StrPtr::SCompare(from, rh->caller->user.USuser)) {
        e->Set(MsgLogin::RenameCurrent) << from;
        return;
    }
    // 6.
    DmvValidateName(to, UserNameOpts, e);
    if (e->Test()) return;
    DmrUser target;
    const bool exists = rh->dm->GetUser(to, target, e);
    if (e->Test()) return;
    // 7.
    if (!force) {
        if (exists) {
            e->Set(MsgLogin::RenameExists) << to;
            return;
        }
        if (DmUserHasChanges(rh->dm, to, e)) {
            e->Set(MsgLogin::RenameHasChanges) << to;
            return;
        }
        if (e->Test()) return;
        if (DmUserOwnsDomain(rh->dm, to, e)) {
            e->Set(MsgLogin::RenameHasSpecs) << to;
            return;
        }
        if (e->Test()) return;
    }
    // 8, 9.
    DmRenameUser(rh->dm, from, to, e);
    if (e->Test()) return;
    // 10.
    Error done;
    done.Set(MsgLogin::Renamed) << from << to;
    rh->ReportError(&done);
    rh->Release(e);
}
