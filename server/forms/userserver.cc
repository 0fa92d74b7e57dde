// The server command ("user-server"), its callback, the server listing and
// replication status ("user-servers"), and the server manager's maker.
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/forms/dmservermgr.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmservers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/forms/rhspec.h"
#include "server/forms/userdepotmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/uuid.h"

namespace {

// The long options of server, and of servers.
// server also takes the option parser's names of kServerCodes.
constexpr RhLong kServerLongs[] = {
    {"--generate", 'g', RhLong::Letter},
    {"--replication-status", 'J', RhLong::Letter},
    {"--configure", 'c', RhLong::Letter, true},
};
constexpr int kServerCodes[] = {'d', 'i', 'o', LO_EXISTS};

bool SameText(const StrPtr &a, const char *b) { return !StrPtr::SCompare(a, StrRef(b)); }

// One row of the replication status.
struct JnlRow {
    StrBuf id, type;
    int updated = 0;
    int pjnl = 0, ajnl = 0;
    int64_t ppos = 0, apos = 0;
    int flags = 0, alive = 0;
};

void SendJnlRow(Rh *rh, const JnlRow &r) {
    StrBuf updated(DmvFmtDate(r.updated)), flags(FmtJnlAckFlags(r.flags));
    if (rh->TaggedRows(Rh::LevelOf::Protocol)) {
        rh->SetVar("ServerID", r.id);
        rh->SetVar("Updated", updated);
        rh->SetVar("ServerType", r.type);
        rh->SetVar("PersistedJournal", StrNum(r.pjnl));
        rh->SetVar("PersistedSequence", StrNum(r.ppos));
        rh->SetVar("AppliedJournal", StrNum(r.ajnl));
        rh->SetVar("AppliedSequence", StrNum(r.apos));
        rh->SetVar("JAFlags", flags);
        rh->SetVar("IsAlive", StrNum(r.alive));
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    line.Set(MsgUserDepot::JournalLine) << r.id << updated << r.type << StrNum(r.pjnl) << StrNum(r.ppos)
                                        << StrNum(r.ajnl) << StrNum(r.apos) << flags << StrNum(r.alive);
    rh->ReportError(&line);
}

void ReplicationStatus(Rh *rh, Error *e) {
    ServerSettings *s = rh->settings;
    JnlRow own;
    if (s && !s->ServerId().IsEmpty()) own.id.Set(s->ServerId());
    // A connection without a transport address (a pipe) reports "unknown".
    else if (!rh->GetServerAddress(own.id) || own.id.IsEmpty() || own.id == "unknown") own.id.Set("<local>");
    const int n = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return;
    const SvcMask services = s ? s->Services() : SvcMask();
    StrBuf file;
    if (services & SvcJournalCopy) {
        const StrPtr &prefix = rh->services ? rh->services->Config().journalPrefix : StrRef::Null();
        if (prefix.IsEmpty()) file.Set("journal.");
        else {
            file.Set(prefix);
            file.Append(".jnl.");
        }
        file.Append(StrNum(n));
    } else if (rh->services) {
        file.Set(rh->services->Config().journal);
    }
    struct stat st;
    if (!file.IsEmpty() && stat(file.Text(), &st) == 0) {
        own.updated = (int)st.st_mtime;
        own.ppos = own.apos = (int64_t)st.st_size;
    } else {
        own.updated = (int)time(nullptr);
    }
    own.type.Set(DmvFmtServerServices(services));
    own.pjnl = own.ajnl = n;
    own.flags = 1;
    own.alive = 1;
    SendJnlRow(rh, own);

    DmJnlAcksList acks(rh->dm, e);
    if (e->Test()) return;
    std::vector<JnlRow> rows;
    while (const DmrJnlAck *a = acks.Next()) {
        JnlRow r;
        r.id.Set(a->JAid);
        r.updated = a->JAupdate;
        r.type.Set(DmvFmtServerServices(a->JAservices));
        r.pjnl = a->JApjnum;
        r.ajnl = a->JAajnum;
        r.ppos = a->JApjoff;
        r.apos = a->JAajoff;
        r.flags = a->JAjcflags;
        r.alive = a->JAalive;
        rows.push_back(std::move(r));
    }
    for (const JnlRow &r : rows) {
        if (rh->IsTerminated()) return;
        SendJnlRow(rh, r);
    }
    rh->Release(e);
}

}   // namespace

DmSpecMgr *RhMakeServerMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    ServerMgrInputs in;
    in.services = rh->services;
    in.requested = a.arg1;
    in.populate = a.arg2 != nullptr;
    in.protocolLevel = rh->clientLevel;
    if (rh->settings) in.thisServerId.Set(rh->settings->ServerId());
    auto *m = new ServerMgr(rh->dm, rh->caller, a.msg, in, e);
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

void userServer(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    if (!args.Parse(kServerLongs, kServerCodes, "c:dglio", Options::ANY, MsgUserDepot::UsageServer, e)) return;
    Options &opts = args.opts;
    const bool i = opts['i'], o = opts['o'], d = opts['d'], g = opts['g'], l = opts['l'];
    const StrPtr *c = opts['c'];
    int mode = RSM_EDIT;
    auto usage = [&](const ErrorId &id) {
        e->Set(id);
        return false;
    };
    auto choose = [&]() {
        if (i) {
            mode = RSM_INPUT;
            return (o || d || g || l || args.argc) ? usage(MsgUserDepot::UsageServerInput) : true;
        }
        if (g) {
            mode = o ? RSM_OUTPUT : RSM_EDIT;
            return (d || c || l || args.argc) ? usage(MsgUserDepot::UsageServer) : true;
        }
        if (o || l) {
            mode = RSM_OUTPUT;
            return (d || (l && !o) || (l && c) || args.argc != 1) ? usage(MsgUserDepot::UsageServerOutput) : true;
        }
        if (d) {
            mode = RSM_DELETE;
            return (c || args.argc != 1) ? usage(MsgUserDepot::UsageServerDelete) : true;
        }
        if (c) return args.argc != 1 ? usage(MsgUserDepot::UsageServerConfigure) : true;
        return args.argc != 1 ? usage(MsgUserDepot::UsageServer) : true;
    };
    if (!choose()) return;
    if (c && !SameText(*c, "edge-server") && !SameText(*c, "commit-server")) {
        e->Set(MsgUserDepot::UsageServerConfigure);
        return;
    }

    StrBuf id;
    if (g) {
        WeakUUID u;
        u.Fmt(id);
    } else if (args.argc) {
        id.Set(args.argv[0]);
    }

    StrBuf requested;
    bool known = false;
    if (c) {
        requested.Set(*c);
        known = true;
    } else if (l) {
        DmrServer row;
        Error ignored;
        if (rh->dm->GetServer(id, row, 0, &ignored)) {
            StrBuf svc(DmvFmtServerServices(row.SVservices));
            if (SameText(svc, "edge-server") || SameText(svc, "commit-server")) {
                requested.Set(svc);
                known = true;
            }
        }
    }

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    // The callback's manager learns the requested services from "altArg".
    StrBufDict flowVars;
    if (c) flowVars.SetVar("altArg", *c);
    const bool populate = known && (mode == RSM_EDIT || (mode == RSM_OUTPUT && c));

    if (mode == RSM_OUTPUT && opts[LO_EXISTS]) {
        DmrServer row;
        if (!rh->dm->GetServer(id, row, 1, e)) return;
    }

    RhSpec spec(rh, RSK_SERVER);
    spec.Edit(mode == RSM_INPUT ? nullptr : &id, mode, 0, mode == RSM_OUTPUT ? PB_LIST : PB_SUPER,
              "dm-UpdateServerSpec", known ? &requested : nullptr, populate ? &requested : nullptr, nullptr,
              c ? &flowVars : nullptr, 0, e);
}

void dmUpdateServerSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_SERVER);
    spec.UpdateCallback(e);
}

void userServers(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    if (!args.Parse(kServerLongs, "J", Options::NONE, MsgUserDepot::UsageServers, e)) return;
    const Options &opts = args.opts;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckPerm(PB_LIST, e)) return;

    if (opts['J']) {
        ReplicationStatus(rh, e);
        return;
    }

    DmServersList list(rh->dm, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows(Rh::LevelOf::Protocol);
    while (const DmrServer *row = list.Next()) {
        const DmrServer &r = *row;
        if (rh->IsTerminated()) return;
        StrBuf type(DmvFmtServerType(r.SVtype)), svc(DmvFmtServerServices(r.SVservices));
        if (tagged) {
            rh->SetVar("ServerID", r.SVid);
            rh->SetVar("Name", r.SVname);
            rh->SetVar("Address", r.SVaddress);
            if (!r.SVexternalAddress.IsEmpty()) rh->SetVar("ExternalAddress", r.SVexternalAddress);
            rh->SetVar("Type", type);
            rh->SetVar("Services", svc);
            rh->SetVar("Description", r.SVdesc);
            if (!r.SVuser.IsEmpty()) rh->SetVar("User", r.SVuser);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        StrBuf desc(DmvShortenDesc(r.SVdesc, 128));
        Error line;
        line.Set(MsgUserDepot::ServerLine) << r.SVid << type << r.SVname << r.SVaddress << svc << desc;
        rh->ReportError(&line);
    }
    rh->Release(e);
}
