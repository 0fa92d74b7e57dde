// The client command ("user-client", "user-workspace"), its callback and
// the connection's temporary client; the makers of the domain managers.
#include "server/forms/userclient.h"

#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgr.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmvwords.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "server/forms/rhspec.h"
#include "server/forms/userclientmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhgate.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/strdict.h"

namespace {

// Needs both kinds of replication; a server with just one of the two bits does not count as a
// replica here.
bool IsReplica(SvcMask s) { return (s & SvcDbReplication) && (s & SvcFileReplication); }

// The server's and the request's facts every domain manager gets.
DmDomainInputs *CommonInputs(RhSpecMakeArgs &a, char kind) {
    Rh *rh = a.rh;
    auto *in = new DmDomainInputs;
    in->kind = kind;
    in->services = rh->services;
    in->serverLocks = rh->locks;
    in->entityLocks = rh->peekLocks;
    in->depotMap = a.fileArgs ? a.fileArgs->DepotMap() : nullptr;
    in->oldClientLevel = rh->winGui;
    in->streamsCapable = rh->streamsEnabled != 0;
    in->graphCapable = rh->graphEnabled != 0;
    // The quiet delete of a temporary client counts as a delete too, so DeleteTemporaryClient gets
    // the same delete handling as "client -d".
    in->deleteMode = a.mode == RSM_DELETE || a.mode == RSM_DELETE_QUIET;
    // Force has three values: 0 for none, 1 for a plain force and 2 for a forced delete with -Fs.
    // Testing for 2 keeps a plain -f from setting this.
    in->keepShelved = a.force == 2;
    // Without settings these fields keep what the DmDomainInputs constructor gave them, so the
    // manager must work with those values as well.
    if (ServerSettings *s = rh->settings) {
        in->serverId.Set(s->ServerId());
        in->serverServices = s->Services();
        in->replica = IsReplica(s->Services());
        in->readonlyDir.Set(s->Text(ST_CLIENT_RO_DIR));
        in->serverLocksDisabled = s->LocksDir() == "disabled";
    }
    in->peeking = rh->peekLocks != nullptr;
    if (rh->caller) in->user.Set(rh->caller->user.USuser);
    return in;
}

DmSpecMgr *MakeDomainMgr(RhSpecMakeArgs &a, int kindIndex, DmDomainInputs *in, Error *e) {
    auto *m = new DmDomainMgr(a.rh->dm, a.rh->caller, a.msg, kindIndex, in, e);
    // The constructor reports failure through e. The half-made manager is deleted here and the
    // maker returns null, so a caller must look at e before it uses the result.
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

}   // namespace

DmSpecMgr *RhMakeClientMgr(RhSpecMakeArgs &a, Error *e) {
    DmDomainInputs *in = CommonInputs(a, 'c');
    if (a.arg1) in->templateName.Set(*a.arg1);
    if (a.arg2) in->stream.Set(*a.arg2);
    in->thirdArg = a.kindFlag;
    // An update counts as a switch only with a template or a stream to switch to. The flag then
    // means a forced switch; in other modes it reaches the manager just as thirdArg.
    in->switchRequest = a.mode == RSM_UPDATE && (a.arg1 || a.arg2);
    in->forcedSwitch = in->switchRequest && a.kindFlag;
    if (a.kindDict) {
        if (StrPtr *t = a.kindDict->GetVar("type")) in->clientType.Set(*t);
        // Reads repo entries by index and stops at the first gap, so the writer must number them
        // from 0 without holes, as userClient does.
        for (int i = 0;; i++) {
            StrPtr *r = a.kindDict->GetVar(StrRef("repo"), i);
            if (!r) break;
            in->repos.Put(*r);
        }
    }
    return MakeDomainMgr(a, SPK_CLIENT, in, e);
}

DmSpecMgr *RhMakeLabelMgr(RhSpecMakeArgs &a, Error *e) {
    DmDomainInputs *in = CommonInputs(a, 'l');
    if (a.arg1) in->templateName.Set(*a.arg1);
    // The flag means autoreload only in an update; in an edit or delete it is dropped.
    in->autoreload = a.mode == RSM_UPDATE && a.kindFlag;
    return MakeDomainMgr(a, SPK_LABEL, in, e);
}

DmSpecMgr *RhMakeBranchMgr(RhSpecMakeArgs &a, Error *e) {
    DmDomainInputs *in = CommonInputs(a, 'b');
    if (a.arg1) in->templateName.Set(*a.arg1);
    if (a.arg2) in->stream.Set(*a.arg2);
    in->thirdArg = a.kindFlag;
    return MakeDomainMgr(a, SPK_BRANCH, in, e);
}

// Runs in stages whose order matters: options and their combinations first, then the service and
// access checks, then lookups in the database, and last the form itself. A bad command line is
// thus refused before any table is read.
void userClient(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'d', 'f', 'i', 'o', 'S', LO_EXISTS};
    args.Parse(codes, "c:dfF:T:ioP:sS:t:xn:", Options::NONE | Options::ONE, MsgUserClient::Usage, e);
    if (e->Test()) return;
    const StrPtr *stream = args.opts['S'], *templ = args.opts['t'], *change = args.opts['c'], *fflag = args.opts['F'];
    if (stream && templ) {
        e->Set(MsgUserClient::Usage);
        return;
    }
    // The length is tested first so that both characters exist before they are read. "//ab"
    // passes, "/ab" and "/" are refused.
    if (stream && (stream->Length() < 2 || stream->Text()[0] != '/' || stream->Text()[1] != '/')) {
        e->Set(MsgVocab::StreamBegin) << *stream;
        return;
    }

    // At most one of the four is true, in the order -i, -o, -s, -d. The branches below therefore
    // test args.opts again for the flags that lost: "-i -d" gives input alone and is then refused
    // because opts['d'] is set. With none of them the mode stays RSM_EDIT.
    const bool input = args.opts['i'], output = !input && args.opts['o'],
               switching = !input && !output && args.opts['s'],
               deleting = !input && !output && !switching && args.opts['d'];
    const bool force = args.opts['f'] != nullptr;
    int mode = RSM_EDIT;
    int outputChange = 0;
    if (input) {
        mode = RSM_INPUT;
        if (args.argc || args.opts['o'] || args.opts['d'] || args.opts['s'] || fflag) {
            e->Set(MsgUserClient::UsageInput);
            return;
        }
    } else if (output) {
        mode = RSM_OUTPUT;
        // An -F together with -S or -c is let through here because the check after the branches
        // refuses it with the more fitting UsageStream.
        if (args.opts['d'] || args.opts['s'] || (fflag && !stream && !change)) {
            e->Set(MsgUserClient::UsageOutput);
            return;
        }
        if (change) {
            DmvParseChange(outputChange, *change, e);
            if (e->Test()) return;
        }
    } else if (switching) {
        mode = RSM_UPDATE;
        if ((!stream && !templ) || args.opts['d'] || fflag) {
            e->Set(MsgUserClient::UsageSwitch);
            return;
        }
    } else if (deleting) {
        mode = RSM_DELETE;
        // A delete must name its client; it never falls back on the current one as an edit does.
        if (args.argc != 1) {
            e->Set(MsgUserClient::UsageDelete);
            return;
        }
    }
    if (fflag) {
        if (stream || change) {
            e->Set(MsgUserClient::UsageStream);
            return;
        }
        // Only the first letter of the -F value is tested, so "-Fs" and "-Fshelved" count alike.
        // It needs both -d and -f.
        if (!deleting || !force || fflag->IsEmpty() || fflag->Text()[0] != 's') {
            e->Set(MsgUserClient::UsageDelete);
            return;
        }
    }

    ServerSettings *settings = rh->settings;
    const SvcMask services = settings ? settings->Services() : SvcMask();
    const bool boundReplica = IsReplica(services) && (services & SvcBoundClients);
    // A bound replica implies that settings is set, since without settings the services are empty;
    // that is why the pointer is used here with no test. The identity is needed because clients
    // are tied to a server by its id.
    if (boundReplica && settings->ServerId().IsEmpty()) {
        e->Set(MsgUserClient::BoundNeedsIdentity);
        return;
    }
    // Showing a form only reads metadata, while the other modes may write it and so need the
    // stricter service flag.
    SvcFlags flags = mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW;
    if (boundReplica) flags |= (services & ServerSettings::SVC_LOCAL_OPENS) ? SVCF_OWN_WORKSPACE : SVCF_BOUND_MAY_RUN;
    if (settings && settings->GetReplicaFlags()) {
        rh->InitCaller(e, 0);
        if (e->Test()) return;
    }
    if (rh->CheckService(flags, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    // The name may stay empty when there is neither an argument nor a caller. The lookups before
    // the form skip an empty name, and Edit then gets null.
    StrBuf name;
    if (args.argc) name.Set(args.argv[0]);
    else if (rh->caller) name.Set(rh->caller->client.DOname);

    // With -s, force is not an administrator's force: it goes along in third instead, so "client
    // -s -f" still needs just PB_LIST.
    int forceValue = force && !switching ? 1 : 0;
    if (deleting && fflag) forceValue = 2;

    DmrDomain existing;
    int exists = 0;
    if (!output && !name.IsEmpty()) {
        exists = rh->dm->GetDomain('c', name, existing, 0, e);
        if (e->Test()) return;
        if (exists && input && args.opts['x']) {
            e->Set(MsgUserClient::ClientExists) << name;
            return;
        }
        // SCompare gives 0 for equal, so this holds when the client belongs to another server. An
        // unbound client, with an empty id, passes. A client of server A can be changed on server
        // B only with -f and "-P A", and only if B does not have SvcBoundClients.
        if (exists && !existing.DOserverid.IsEmpty() && settings &&
            StrPtr::SCompare(existing.DOserverid, settings->ServerId())) {
            const StrPtr *serverIdArg = args.opts['P'];
            const bool allowed = !(services & SvcBoundClients) && force && serverIdArg &&
                                 !StrPtr::SCompare(*serverIdArg, existing.DOserverid);
            if (!allowed) {
                rh->dm->RestrictedError(existing.DOname, StrRef("Client"), existing.DOserverid, settings->ServerId(),
                                        e);
                return;
            }
        }
    }

    StrBuf templateName;
    bool hasTemplate = false;
    if (templ) {
        templateName.Set(*templ);
        // The configured template applies only to a client that does not exist yet, and an
        // explicit -t or -S goes before it. The row is looked up again because the lookup above is
        // skipped for -o.
        hasTemplate = true;
    } else if (!stream && settings && !settings->Text(ST_TEMPLATE_CLIENT).IsEmpty() && !name.IsEmpty()) {
        DmrDomain row;
        Error ignored;
        if (!rh->dm->GetDomain('c', name, row, 0, &ignored)) {
            templateName.Set(settings->Text(ST_TEMPLATE_CLIENT));
            hasTemplate = true;
        }
    }

    StrBufDict dict;
    if (const StrPtr *type = args.opts['T']) {
        int bits = 0;
        // The parsed bits are thrown away; the call is there to refuse a bad type. The text itself
        // goes into the dict, where RhMakeClientMgr reads it.
        DmvParseClientType(bits, *type, e);
        if (e->Test()) return;
        dict.SetVar("type", *type);
    }
    if (args.opts['n']) {
        const StrPtr *type = dict.GetVar("type");
        if (!type || *type != "graph") {
            e->Set(MsgUserClient::UsageOutput);
            return;
        }
        // Each repo must be found or the command ends before a form is made. The index i runs
        // without gaps, which the reading loop in RhMakeClientMgr relies on.
        for (int i = 0; const StrPtr *r = args.opts.GetValue('n', 0, i); i++) {
            StrBuf repoName;
            DmvSetRepoName(repoName, *r, e);
            if (e->Test()) return;
            DmrRepo repo;
            if (!rh->dm->GetRepo(repoName, repo, 1, e)) return;
            dict.SetVar(StrRef("repo"), i, StripGitSuffix(repoName));
        }
    }

    if (output && args.opts[LO_EXISTS]) {
        DmrDomain row;
        if (!rh->dm->GetDomain('c', name, row, 2, e)) return;
    }

    // One number with a meaning for each mode: "-o -c 12" gives 12, "-s -f" gives 1, and the rest
    // give 0.
    int third = output ? outputChange : switching ? (force ? 1 : 0) : 0;
    // The client the form creates becomes the connection's temporary
    // client when its callback saves it (the callback may come while the
    // form is still being sent).
    if (input && args.opts['x']) rh->temporaryClientPending = 1;
    RhSpec spec(rh, RSK_CLIENT);
    // With -i no name is passed, even though the checks above used the current client's. A nonzero
    // forceValue raises the needed permission to PB_ADMIN and picks the callback ending in F, so
    // the two must stay in step.
    spec.Edit(name.IsEmpty() || input ? nullptr : &name, mode, forceValue, forceValue ? PB_ADMIN : PB_LIST,
              forceValue ? "dm-UpdateClientSpecF" : "dm-UpdateClientSpec", hasTemplate ? &templateName : nullptr,
              stream, &dict, nullptr, third, e);
    if (e->Test()) {
        // Takes the mark back after a failure, or a later form on this connection would be taken
        // for the temporary client.
        rh->temporaryClientPending = 0;
        return;
    }
    if (switching) rh->Release(e);
}

void dmUpdateClientSpec(Rh *rh, Error *e) {
    // Read and cleared before anything can fail, so the mark serves one callback only.
    const int pending = rh->temporaryClientPending;
    rh->temporaryClientPending = 0;
    RhSpec spec(rh, RSK_CLIENT);
    spec.UpdateCallback(e);
    if (!pending || e->Test()) return;
    auto *mgr = dynamic_cast<DmDomainMgr *>(spec.Mgr());
    // An existing client that was merely edited must not be remembered, or it would be deleted
    // when the connection ends.
    if (!mgr || !mgr->CreatedNew()) return;
    // The owner it was made with: at the end it must still be so.
    DmrDomain row;
    Error ignored;
    // If the row can't be read, the client is not remembered and stays after the connection ends;
    // the error is not passed on.
    if (!rh->dm->GetDomain('c', mgr->name, row, 0, &ignored)) return;
    rh->temporaryClient.Set(mgr->name);
    rh->temporaryClientUser.Set(row.DOowner);
}

bool RhLabelRestricted(Rh *rh, const StrPtr &label, Error *e) {
    ServerSettings *settings = rh->settings;
    const SvcMask services = settings ? settings->Services() : SvcMask();
    const bool localOpens = bool(services & ServerSettings::SVC_LOCAL_OPENS);
    const bool commitServer = bool(services & ServerSettings::SVC_DISTRIBUTED_MASTER);
    if (!localOpens && !commitServer) return false;
    DmrDomain row;
    // A missing label is not restricted: the result is false unless the lookup itself failed, and
    // then true with the error set.
    if (!rh->dm->GetDomain('l', label, row, 0, e)) return e->Test();
    // Settings can't be null here, because without them both service bits are off and the function
    // has returned.
    const StrPtr &id = settings->ServerId();
    const bool differs = StrPtr::SCompare(row.DOserverid, id) != 0;
    // For a label with an empty id, an edge server refuses and a commit server allows. For a label
    // with another server's id both refuse, and with an equal id both allow.
    if ((localOpens && differs) || (commitServer && !row.DOserverid.IsEmpty() && differs)) {
        rh->dm->RestrictedError(row.DOname, StrRef("Label"), row.DOserverid, id, e);
        return true;
    }
    return false;
}

void DeleteTemporaryClient(Rh *rh, Error *e) {
    if (rh->temporaryClient.IsEmpty() || !rh->dm) return;
    // The name is copied before the member is cleared. Clearing first means that the early returns
    // below leave nothing behind, so a second call does nothing.
    StrBuf name(rh->temporaryClient);
    rh->temporaryClient.Clear();
    // Only the client this connection made, while it is still its user's.
    DmrDomain row;
    if (!rh->dm->GetDomain('c', name, row, 0, e) || e->Test()) return;
    if (StrPtr::SCompare(row.DOowner, rh->temporaryClientUser)) return;
    RhSpec spec(rh, RSK_CLIENT);
    // Named while it goes, so that no "form-delete" trigger runs for it.
    rh->temporaryClient.Set(name);
    // Forced but with only PB_LIST, unlike "client -d -f", since the user removing their own
    // temporary client need not be an administrator. The owner test above is what limits this.
    spec.Edit(&name, RSM_DELETE_QUIET, 1, PB_LIST, "dm-UpdateClientSpecF", nullptr, nullptr, nullptr, nullptr, 0, e);
    rh->temporaryClient.Clear();
}
