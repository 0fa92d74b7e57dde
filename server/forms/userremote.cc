// The remote and remotes commands and the remote form's callback.
#include <vector>

#include "dm/dm.h"
#include "dm/forms/dmremotesmgr.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmremotes.h"
#include "map/msgmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/forms/msgspecforms.h"
#include "server/forms/rhspec.h"
#include "server/forms/userdepotmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// The mode's own argument count, reported as the option parser does.
const int remoteCodes[] = {'d', 'i', 'o', 'f', LO_EXISTS};

void WrongCount(Rh *rh, const ErrorId &usage, int mask, Error *e) {
    RhArgs argList(rh);
    argList.Parse(remoteCodes, "diof", mask, usage, e);
}

}   // namespace

DmSpecMgr *RhMakeRemoteMgr(RhSpecMakeArgs &a, Error *e) { return new RemoteMgr(a.rh->dm, a.rh->caller, a.msg, e); }

void userRemote(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse(remoteCodes, "diof", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgRemoteCmd::Usage, e);
    if (e->Test()) return;
    const bool force = argList.opts['f'] != nullptr;
    int mode = RSM_EDIT;
    if (argList.opts['i']) {
        mode = RSM_INPUT;
        if (argList.opts['o'] || argList.opts['d']) return e->Set(MsgRemoteCmd::UsageInput), void();
        if (argList.argc) return WrongCount(rh, MsgRemoteCmd::UsageInput, Options::NONE, e);
    } else if (argList.opts['o']) {
        mode = RSM_OUTPUT;
        if (argList.opts['d']) return e->Set(MsgRemoteCmd::UsageOutput), void();
        if (argList.argc != 1) return WrongCount(rh, MsgRemoteCmd::UsageOutput, Options::ONE, e);
    } else if (argList.opts['d']) {
        mode = RSM_DELETE;
        if (argList.argc != 1) return WrongCount(rh, MsgRemoteCmd::UsageDelete, Options::ONE, e);
    } else if (argList.argc != 1) {
        return WrongCount(rh, MsgRemoteCmd::Usage, Options::ONE, e);
    }
    if (RhSpecGate(rh, mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;

    StrBuf id;
    if (argList.argc) id.Set(argList.argv[0]);
    if (mode == RSM_OUTPUT && argList.opts[LO_EXISTS]) {
        DmrRemote row;
        if (!rh->dm->GetRemote(id, row, 1, e)) return;
    }
    const DmRight access = force ? PB_ADMIN : mode == RSM_OUTPUT ? PB_LIST : PB_OPEN;
    RhSpec spec(rh, RSK_REMOTE);
    spec.Edit(mode == RSM_INPUT ? nullptr : &id, mode, force, access,
              force ? "dm-UpdateRemoteSpecF" : "dm-UpdateRemoteSpec", nullptr, nullptr, nullptr, nullptr, 0, e);
}

void dmUpdateRemoteSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_REMOTE);
    spec.UpdateCallback(e);
}

namespace {

// The listing's description: at most 128 characters (a multibyte
// character whole), each whitespace one blank.
void RemoteListDesc(const StrPtr &text, StrBuf &out) {
    const char *p = text.Text(), *end = text.End();
    for (int chars = 0; chars < 128 && p < end && *p; chars++) {
        const char *next = p + 1;
        if (StrPtr::Unicode())
            while (next < end && (*next & 0xc0) == 0x80) next++;
        const char c = *p;
        if (next == p + 1 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'))
            out.Extend(' ');
        else out.Append(p, (int)(next - p));
        p = next;
    }
}

}   // namespace

void userRemotes(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'m', 'e', 'E', 'u'};
    argList.Parse(codes, "m#e:E:u:", Options::NONE, MsgRemoteCmd::UsageList, e);
    if (e->Test()) return;
    if (argList.opts['e'] && argList.opts['E']) {
        e->Set(MsgUserDepot::EitherCase);
        return;
    }
    const int max = argList.opts['m'] ? (int)argList.opts['m']->Atoi64() : 0;
    StrBuf owner;
    if (const StrPtr *u = argList.opts['u']) {
        owner.Set(*u);
        DmvValidateName(owner, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, e);
        if (e->Test()) return;
    }
    StrBuf filter;
    const bool fold = argList.opts['E'] != nullptr;
    const StrPtr *q = argList.opts['e'] ? argList.opts['e'] : argList.opts['E'];
    if (q) {
        if (strstr(q->Text(), "**")) {
            e->Set(MsgMap::Juxtaposed) << *q;
            return;
        }
        for (int i = 0; i < q->Length(); i++) {
            char c = q->Text()[i];
            if (!strncmp(q->Text() + i, "...", 3)) {
                filter.Extend('*');
                i += 2;
            } else {
                filter.Extend(fold && c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c);
            }
        }
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckPerm(PB_LIST, e)) return;

    DmRemotesQuery rq;
    rq.pattern = q ? &filter : nullptr;
    rq.fold = fold;
    rq.owner = owner.IsEmpty() ? nullptr : &owner;
    rq.max = max;
    DmRemotesList list(rh->dm, rq, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows();
    for (const DmrRemote *row; (row = list.Next());) {
        const DmrRemote &r = *row;
        if (rh->IsTerminated()) return;
        if (tagged) {
            StrBuf options;
            DmvFmtRemoteOptions(options, r.RMoptions);
            rh->SetVar("RemoteID", r.RMid);
            rh->SetVar("Address", r.RMaddress);
            rh->SetVar("Description", r.RMdesc);
            rh->SetVar("Owner", r.RMowner);
            rh->SetVar("RemoteUser", r.RMrmtuser);
            rh->SetVar("Options", options);
            rh->SetVar("Update", r.RMupdate);
            rh->SetVar("Access", r.RMaccess);
            rh->SetVar("LastFetch", r.RMfetch);
            rh->SetVar("LastPush", r.RMpush);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        StrBuf desc;
        RemoteListDesc(r.RMdesc, desc);
        Error line;
        line.Set(MsgRemoteCmd::Line) << r.RMid << r.RMaddress << desc;
        rh->ReportError(&line);
    }
    rh->Release(e);
}
