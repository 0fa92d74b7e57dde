// "opened": the opened files of the command's client, of one client, one
// user or every client, or the exclusive-open reservations, per file
// argument, as tagged records or text lines.
#include <memory>
#include <vector>

#include "db/journal.h"

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmopened.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/files/msguseropened.h"
#include "server/files/useropened.h"
#include "server/forms/msguserstreams.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphopened.h"
#include "support/options.h"

namespace {

const ErrorId &LineId(bool shortForm, bool other, bool locked, bool exclusive) {
    static const ErrorId *const ids[2][2][3] = {
        {{&MsgUserOpened::LongOwnLocked, &MsgUserOpened::LongOwnExcl, &MsgUserOpened::LongOwn},
         {&MsgUserOpened::LongOtherLocked, &MsgUserOpened::LongOtherExcl, &MsgUserOpened::LongOther}},
        {{&MsgUserOpened::ShortOwnLocked, &MsgUserOpened::ShortOwnExcl, &MsgUserOpened::ShortOwn},
         {&MsgUserOpened::ShortOtherLocked, &MsgUserOpened::ShortOtherExcl, &MsgUserOpened::ShortOther}},
    };
    // A lock wins over the exclusive modifier.
    int suffix = locked ? 0 : exclusive ? 1 : 2;
    return *ids[shortForm][other][suffix];
}

// A reservation: orphaned (its workspace here no longer has the file open),
// held through another server (or a workspace unknown here), or held here.
void FormatExclusiveLine(const DmrWorking &w, Error *msg) {
    if (!(w.WOislocked & 1)) {
        msg->Set(MsgUserOpened::ExclOrphaned) << w.WOdfile << w.WOuser << w.WOclient;
    } else if (w.WOvirtual) {
        msg->Set(MsgUserOpened::ExclServer) << w.WOdfile << w.WOuser << w.WOclient << w.WOcfile;
    } else {
        msg->Set(MsgUserOpened::ExclHere) << w.WOdfile << w.WOuser << w.WOclient;
    }
}

void SendExclusiveTagged(Rh *rh, const DmrWorking &w) {
    rh->SetVar("depotFile", w.WOdfile);
    rh->SetVar("user", w.WOuser);
    rh->SetVar("client", w.WOclient);
    if (!(w.WOislocked & 1)) rh->SetVar("isOrphaned");
    if (w.WOvirtual) rh->SetVar("server", w.WOcfile);
    rh->Invoke("client-FstatInfo");
}

void FormatLine(Rh *rh, const DmOpenedData &od, const DmrWorking &w, bool shortForm, Error *msg) {
    bool other = !od.Own(w);
    msg->Set(LineId(shortForm, other, w.WOislocked & 1, w.WOtype & 0x40));
    *msg << w.WOdfile;
    if (!shortForm) *msg << FmtRevSpec(w.WOwrev);
    *msg << DmvFmtAction(w.WOaction, rh->ActionTextLevel()) << FmtChangeTitleLower(w.WOchange);
    if (!shortForm) *msg << DmvFileType::Fmt(w.WOtype, rh->FullFileTypes(Rh::LevelOf::Api));
    if (other) *msg << w.WOuser << w.WOclient;
}

// The fields after "client": an ordinary row names its character set, a
// graph row its repository.
void SetRowTail(Rh *rh, const DmrWorking &w) { rh->SetCharset(w); }

void SetRowTail(Rh *rh, const DmrWorkingG &w) {
    rh->SetVar("repo", w.WOrepo);
    rh->SetVar("repoName", StripGitSuffix(w.WOrepo));
}

template <typename Row>
void SendTaggedRow(Rh *rh, const Row &w, bool shortForm, bool fullType) {
    rh->SetVar("depotFile", w.WOdfile);
    if (!shortForm) {
        rh->SetVar("clientFile", w.WOcfile);
        if (DmActionMoves(w.WOaction)) rh->SetVar("movedFile", w.WOmfile);
        rh->SetVar("rev", DmvFmtRev(w.WOwrev));
        rh->SetVar("haveRev", DmvFmtRev(w.WOhrev));
    }
    rh->SetVar("action", DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
    rh->SetVar("change", DmvFmtChange(w.WOchange));
    if (!shortForm) rh->SetVar("type", DmvFileType::Fmt(w.WOtype, fullType));
    rh->SetVar("user", w.WOuser);
    rh->SetVar("client", w.WOclient);
    SetRowTail(rh, w);
    if (w.WOislocked & 1) rh->SetVar("ourLock");
    rh->Invoke("client-FstatInfo");
}

// The journal form: the rows as journal records, sent to the client in
// "client-OutputText" blocks that each end in a marker record.
class OpenedJournal : public DbJournalBuf {
public:
    explicit OpenedJournal(Rh *handler) : rh(handler) { SetMarkers(true); }

    void WriteBuffer(const StrPtr &block, Error *e) override {
        rh->SetVar("data", block);
        rh->Invoke("client-OutputText");
        if (rh->IsTerminated()) e->Set(MsgServer::Terminated);
    }

    // One opened file with its have, lock and resolve rows.
    void WriteFile(const DmOpenedData &od, const DmrWorking &row, Error *e) {
        const DbSchemas &s = GetSchemas();
        for (const DmrHave &h : od.Haves()) WriteRecord(StrRef("db.have"), *s.have, JNL_PV, &h, e);
        DmrWorking w = row;
        w.WOislocked = 0;
        WriteRecord(StrRef("db.working"), *s.working, JNL_PV, &w, e);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        WriteRecord(StrRef("db.locks"), *s.locks, JNL_PV, &l, e);
        for (const DmrResolve &r : od.Resolves()) WriteRecord(StrRef("db.resolve"), *s.resolve, JNL_PV, &r, e);
    }

private:
    Rh *rh;
};

// The stream spec the command's workspace has open for edit, told once
// before the rows, to a client that reads it.
void ReportOpenStream(Rh *rh, bool tagged, Error *e) {
    if (!rh->caller || rh->apiLevel < ClientLevels::OpenedStream) return;
    const StrPtr *client = rh->caller->OpenStreamSpec(nullptr);
    if (!client) return;
    const StrPtr &stream = rh->caller->client.DOstream;
    if (!tagged) {
        Error msg;
        msg.Set(MsgUserStreams::Opened) << stream;
        rh->ReportError(&msg);
        return;
    }
    DmrStream spec;
    rh->dm->GetOpenedStreamTemplate(*client, stream, nullptr, e, &spec);
    if (e->Test()) return;
    rh->SetVar("stream", stream);
    rh->SetVar("haveChange", DmvFmtChange(spec.STchange));
    rh->Invoke("client-FstatInfo");
}

}   // namespace

void SendOpenedTagged(Rh *rh, const DmrWorking &w, bool shortForm, bool fullType) {
    SendTaggedRow(rh, w, shortForm, fullType);
}

void SendOpenedTagged(Rh *rh, const DmrWorkingG &w, bool shortForm, bool fullType) {
    SendTaggedRow(rh, w, shortForm, fullType);
}

void userOpened(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("ac:C:gm#su:x", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserOpened::Usage, e);
    if (e->Test()) return;

    DmOpenedQuery q;
    q.all = argList.opts['a'] != nullptr;
    bool shortForm = argList.opts['s'] != nullptr;
    q.shortForm = shortForm;
    bool global = argList.opts['g'] != nullptr;
    bool distributed = rh->settings->HasService(SvcDistributedMaster);
    if (argList.opts['x']) {
        if (!rh->settings->GetReplicaFlags() && !distributed) {
            e->Set(MsgUserOpened::DistributedOnly);
            return;
        }
        if (argList.opts['c'] || argList.opts['C'] || argList.opts['u'] || shortForm || global) {
            e->Set(MsgUserOpened::ExclusiveUsage);
            return;
        }
        q.all = true;
        q.exclusive = true;
    }
    if (global) {
        if (!rh->settings->HasService(SvcLocalOpens) && !distributed) {
            e->Set(MsgUserOpened::DistributedOnly);
            return;
        }
        q.all = true;
    }
    if (const StrPtr *c = argList.opts['c']) {
        DmvParseChange(q.change, *c, e);
        if (e->Test()) return;
        q.changeGiven = true;
    }
    if (const StrPtr *u = argList.opts['u']) {
        q.userGiven = true;
        q.user.Set(*u);
    }
    StrBuf clientName;
    if (const StrPtr *c = argList.opts['C']) {
        clientName.Set(*c);
        q.client = &clientName;
    }
    if (const StrPtr *m = argList.opts['m']) q.max = (int)m->Atoi64();

    bool ownClient = !q.all && !q.client && !q.userGiven;
    rh->CheckAccess(ownClient ? Rh::GATE_CLIENT : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->CheckService(global ? (SVCF_META_RW | SVCF_MAY_FORWARD) : (SVCF_META_READ | SVCF_OWN_WORKSPACE), e)) return;
    if (rh->caller && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH)) return usergraphopened(rh, e);

    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows();
    std::unique_ptr<OpenedJournal> journal;
    if (rh->tagJournal && !tagged && q.changeGiven) journal = std::make_unique<OpenedJournal>(rh);
    q.journal = journal != nullptr;
    int n = argList.argc ? argList.argc : 1;
    bool streamTold = false;
    for (int i = 0; i < n; i++) {
        const StrPtr *arg = argList.argc ? &argList.argv[i] : nullptr;
        DmOpenedQuery aq = q;
        if (arg) {
            Error ae;
            fileArgs.SetArg(arg, 1, &ae);
            if (ae.GetSeverity() >= E_WARN) {
                rh->ReportError(&ae);
                continue;
            }
            aq.limited = StrPtr::SCompare(*arg, Dm::DefaultDepotMap()) != 0 && (shortForm || !global);
        } else if (ownClient) {
            Error ae;
            fileArgs.SetArg(nullptr, 1, &ae);
            if (ae.GetSeverity() >= E_WARN) {
                rh->ReportError(&ae);
                continue;
            }
        }
        DmOpenedData od(fileArgs, aq, e);
        if (e->Test()) return;
        if (!streamTold) {
            streamTold = true;
            ReportOpenStream(rh, tagged, e);
            if (e->Test()) return;
        }
        while (const DmrWorking *w = od.Next()) {
            if (journal) {
                journal->WriteFile(od, *w, e);
                if (e->Test()) return;
            } else if (q.exclusive && tagged) {
                SendExclusiveTagged(rh, *w);
            } else if (q.exclusive) {
                Error msg;
                FormatExclusiveLine(*w, &msg);
                rh->ReportError(&msg);
            } else if (tagged) {
                SendOpenedTagged(rh, *w, shortForm, rh->FullFileTypes(Rh::LevelOf::Api));
            } else {
                Error msg;
                FormatLine(rh, od, *w, shortForm, &msg);
                rh->ReportError(&msg);
            }
        }
        if (!tagged && od.Empty()) {
            Error none;
            none.Set(od.GetForm() == DmOpenedData::AnyClient ? MsgUserOpened::NotOpenedAnywhere
                                                             : MsgUserOpened::NotOpenedHere)
                << (arg ? *arg : StrRef(""));
            rh->ReportError(&none);
        }
        if (rh->IsTerminated()) return;
    }
    if (journal) {
        journal->Flush(e);
        if (e->Test()) return;
    }
    rh->Release(e);
}
