// The user command ("user-user"), its callbacks, the user listing
// ("user-users") and the user manager's maker.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmusermgr.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "dm/ident/msgdmident.h"
#include "dmc/reports/dmusers.h"
#include "map/mappattern.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabusers.h"
#include "server/auth/rhauth.h"
#include "server/forms/msguserforms.h"
#include "server/forms/rhspec.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The mask text in the password field does not count as a password.
bool HasPassword(const DmrUser &u) { return !u.USpassword.IsEmpty() && u.USpassword != DmvPassword::MaskText; }

}   // namespace

// Makes the user form's manager from the connection's state. It may fail through e, and then the
// manager is freed and null returned, so callers must test the result.
DmSpecMgr *RhMakeUserMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    DmUserMgrInputs in;
    in.canSetPassword = rh->clientLevel >= ClientLevels::SetPassword;
    in.passwdOnly = a.kind == RSK_USER_PASSWD;
    // Set by -F in userUser, as the last argument of Edit.
    in.forceDelete = a.kindFlag != 0;
    // An apiLevel of 0 falls back to clientLevel; 67 is too low and 68 is enough. So apiLevel 0
    // with clientLevel 70 gives true.
    in.showPasswordChange = (rh->apiLevel ? rh->apiLevel : rh->clientLevel) > 67;
    in.defaultAuth = rh->settings->AuthDefaultMethod();
    auto *m = new DmUserMgr(rh->dm, rh->caller, a.msg, in, e);
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

// Passwords are set only through "passwd" once the server asks for
// strong authentication.
static int UserKind(Rh *rh) { return rh->SecurityAtLeast2() ? RSK_USER_PASSWD : RSK_USER; }

// Turns the options into one mode, checks rights, then starts the form flow for the named user or,
// without a name, the caller. A save returns through dm-UpdateUserSpec, or through the F name when
// forced.
void userUser(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'d', 'i', 'o', 'f', 'F', LO_EXISTS};
    args.Parse(codes, "diofF", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
               MsgUserForms::UserUsage, e);
    if (e->Test()) return;
    const bool del = args.opts['d'], input = args.opts['i'], output = args.opts['o'], forceDelete = args.opts['F'];
    int mode = RSM_EDIT;
    if (input) {
        mode = RSM_INPUT;
        if (args.argc || output || del || forceDelete) {
            e->Set(MsgUserForms::UserUsageInput);
            return;
        }
    } else if (output) {
        mode = RSM_OUTPUT;
        if (args.argc > 1 || del || forceDelete) {
            e->Set(MsgUserForms::UserUsageOutput);
            return;
        }
    } else if (del) {
        mode = RSM_DELETE;
        // Exactly one name is needed, so a delete cannot fall back to the caller's own account.
        if (args.argc != 1) {
            e->Set(MsgUserForms::UserUsageDelete);
            return;
        }
    } else if (forceDelete) {
        // -F only strengthens -d; alone it is a usage error.
        e->Set(MsgUserForms::UserUsageDelete);
        return;
    } else if (args.argc > 1) {
        e->Set(MsgUserForms::UserUsage);
        return;
    }

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    StrBuf name(args.argc ? StrRef(args.argv[0]) : StrRef(rh->caller ? rh->caller->user.USuser : StrRef::Null()));
    if (forceDelete) {
        // Runs before the form flow, so a refusal leaves the user in place.
        DmCheckLastGroupMember(rh->dm, name, e);
        if (e->Test()) return;
    }
    // -F implies -f, and so PB_SUPER and the F callback.
    const bool force = args.opts['f'] || forceDelete;
    if (mode == RSM_OUTPUT && args.opts[LO_EXISTS]) {
        DmrUser row;
        if (!rh->dm->GetUser(name, row, e)) {
            // GetUser may return false without an error; then the missing user is named here,
            // otherwise its own error stays.
            if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << name;
            return;
        }
    }

    RhSpec spec(rh, UserKind(rh));
    spec.Edit(&name, mode, force, force ? PB_SUPER : PB_LIST, force ? "dm-UpdateUserSpecF" : "dm-UpdateUserSpec",
              nullptr, nullptr, nullptr, nullptr, forceDelete ? 1 : 0, e);
}

void dmUpdateUserSpec(Rh *rh, Error *e) {
    // UserKind is worked out again in the callback, by the same rule as in userUser, so both pick
    // the same kind while the security setting stays the same.
    RhSpec spec(rh, UserKind(rh));
    spec.UpdateCallback(e);
}

void dmUpdateUserSpecF(Rh *rh, Error *e) { dmUpdateUserSpec(rh, e); }

// Lists users, with one query for each argument or a single query without any. Rows go out as
// tagged records or as formatted lines, and each pass that lists nothing reports so by itself.
void userUsers(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'a', 'c', 'r', 'l', 'm'};
    args.Parse(codes, "acrlm#", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
               MsgDmUserForms::UsersUsage, e);
    if (e->Test()) return;
    const int max = args.opts['m'] ? args.opts['m']->Atoi() : 0;
    const bool longForm = args.opts['l'], allTypes = args.opts['a'];

    if (rh->CheckService(SVCF_META_READ, e)) return;
    const int sources = DmUserSources(args.opts['c'], args.opts['r'], rh->settings->GetReplicaFlags() != 0, e);
    if (e->Test()) return;
    // Listing users needs no account of one's own unless the long form
    // (tickets, password dates) is asked for.
    const bool authorize = longForm || Tunables::Get(TN_RUN_USERS_AUTHORIZE) != 0;
    rh->CheckAccess(authorize ? Rh::GATE_NO_CLIENT : Rh::GATE_AUTH, 0, e);
    if (e->Test()) return;
    // The long form needs PB_SUPER, as it shows ticket and password dates.
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, longForm ? PB_SUPER : PB_LIST, 1, e);
    if (e->Test()) return;

    const bool tagged = rh->taggedOutput != 0;
    const int passes = args.argc ? args.argc : 1;
    for (int a = 0; a < passes; a++) {
        DmUsersQuery q;
        q.pattern = args.argc ? &args.argv[a] : nullptr;
        // A negative -m ends up as 0, like no -m at all.
        q.max = max > 0 ? max : 0;
        q.sources = sources;
        q.type = allTypes ? 3 : UT_STANDARD;
        DmUsersData list(rh->dm, q, e);
        if (e->Test()) return;
        int listed = 0;
        while (const DmrUser *row = list.Next()) {
            const DmrUser &u = *row;
            listed++;
            // USauth carries more than the method, so it is masked before the comparison. The
            // tagged Password and PasswordChange fields are left out for users of other methods.
            const bool ownPassword = (u.USauth & UA_METHOD_MASK) == UA_PASSWORD;
            if (tagged) {
                rh->SetVar("User", u.USuser);
                rh->SetVar("Update", StrNum(u.USupdate));
                rh->SetVar("Access", StrNum(u.USaccess));
                rh->SetVar("FullName", u.USfullname);
                rh->SetVar("Email", u.USemail);
                rh->SetVar("Type", FmtUserType(u.UStype));
                if (HasPassword(u) && ownPassword) rh->SetVar("Password", "enabled");
                if (longForm) {
                    rh->SetVar("AuthMethod", DmvFmtUserAuth(u.USauth));
                    if (!u.USticket.IsEmpty()) rh->SetVar("TicketExpiration", StrNum(u.USenddate));
                    if (u.USpassdate && ownPassword) rh->SetVar("PasswordChange", StrNum(u.USpassdate));
                    if (u.USattempts > 0) rh->SetVar("PasswordInvalidAttempts", StrNum(u.USattempts));
                }
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                if (longForm) {
                    // "(never)" stands for a missing ticket, even if USenddate holds a value; the
                    // date is used only beside a ticket.
                    StrBuf ends(u.USticket.IsEmpty() ? StrRef("(never)") : StrRef(DmvFmtDate(u.USenddate)));
                    StrBuf changed(u.USpassdate ? StrRef(DmvFmtDate(u.USpassdate)) : StrRef("(never)"));
                    line.Set(MsgUserForms::UserLineLong)
                        << u.USuser << u.USemail << u.USfullname << DmvFmtDateDay(u.USaccess) << FmtUserType(u.UStype)
                        << ends << changed;
                } else {
                    line.Set(MsgUserForms::UserLine)
                        << u.USuser << u.USemail << u.USfullname << DmvFmtDateDay(u.USaccess);
                }
                rh->ReportError(&line);
            }
            // Tested after each row, so a terminated command stops early and skips both the empty
            // report and the release.
            if (rh->IsTerminated()) return;
        }
        // listed starts at 0 for each argument, so with two patterns one can report no users while
        // the other lists some.
        if (!listed) {
            Error none;
            StrBuf what(args.argc ? StrRef(args.argv[a]) : StrRef(""));
            none.Set(MsgDmUserForms::NoSuchUsers) << what;
            rh->ReportError(&none);
        }
    }
    rh->Release(e);
}
