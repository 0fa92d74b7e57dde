// unload: clients, labels and task streams out of the live tables into
// their unload files, by name or (-a) every client and label of an owner
// or last accessed before a date; -o delivers one domain's unload file to
// the client and leaves the domain loaded.
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmunload.h"
#include "dmc/archive/msgdmunload.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/submit/usershelve.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// The options that hold for every domain of one command. A null output means a real unload;
// otherwise it is the file the client wants the result in. promote is set only together with edge.
struct UnloadRequest {
    bool force = false, compress = false, locked = false, promote = false;
    const StrPtr *output = nullptr;
    bool edge = false;
};

// Sends an information message or an error at once and clears it.
void Tell(Rh *rh, Error &msg) {
    // Test() is false for plain information, so the severity is looked at too; without it such
    // messages would be dropped. An error object that was never set prints nothing.
    if (msg.Test() || msg.GetSeverity() != E_EMPTY) rh->ReportError(&msg);
}

// One domain; a refusal that lets the command go on is told and cleared,
// anything else stays in e and ends the command.
void UnloadOne(Rh *rh, DmFileArgs &fileArgs, const UnloadRequest &req, char letter, const StrPtr &name, Error *e) {
    const StrPtr &user = rh->caller->user.USuser;
    DmUnloadData unload(&fileArgs, rh->locks, req.force, req.compress, letter, user, name, rh->settings->ServerId(),
                        req.edge, req.output != nullptr, e);
    if (e->Test()) return;
    if (letter == 'c' && req.promote) {
        // The commit server takes the shelves the client would take along.
        for (const DmrChange &c : unload.ShelvedChanges(false, e)) {
            // This also catches a failure of ShelvedChanges itself, since both report through e.
            if (e->Test()) break;
            rh->dm->SetChangeShelved(c.CHchange, 0, 1, e);
            if (!e->Test()) RhPropagateClientShelf(rh, name, c.CHchange, StrBufDict(), e);
        }
        if (e->Test()) return;
    }
    if (letter == 'c' && req.edge) {
        // Asked again with true, and after any promotion above, so that the list handed to unload
        // reflects what has just been promoted.
        unload.SetPromotedShelves(unload.ShelvedChanges(true, e));
        if (e->Test()) return;
    }
    // The message goes into an Error of its own and e stays clear, so the caller goes on to the
    // next domain. The lock refusal below works the same way.
    if (unload.DomainIsReadOnly()) {
        Error msg;
        msg.Set(MsgDmUnload::Partitioned) << unload.Domain().DOname;
        Tell(rh, msg);
        return;
    }
    if (!req.locked && unload.DomainIsLocked()) {
        Error msg;
        msg.Set(MsgDmUnload::NeedLocked) << SpecTypeName(letter) << unload.Domain().DOname;
        Tell(rh, msg);
        return;
    }
    // The order matters: the domain is unlocked after its unload has succeeded, and a failure in
    // either step returns before success is reported or a file is sent.
    unload.Unload(e);
    if (e->Test()) return;
    unload.Unlock(e);
    if (e->Test()) return;
    if (!req.output) {
        Error msg;
        unload.UserMessage(&msg);
        Tell(rh, msg);
        return;
    }
    DmrRev rev = unload.UxRev();
    // A client that expands gzip itself gets the file as stored.
    const bool proxyOk = !rh->proxyLevel || rh->proxyLevel >= ProxyLevels::CompressedDelivery;
    // The low four bits of REatype are swapped and the higher ones kept: 0x13 becomes 0x17. rev is
    // a local copy, so the change affects this delivery and not a stored row. The digest is
    // zeroed, which stands for no digest recorded.
    if ((rev.REatype & 0xf) == 3 && rh->clientLevel >= ClientLevels::CompressedDelivery && proxyOk) {
        rev.REtype |= 0x400000;
        rev.REatype = (rev.REatype & ~0xf) | 7;
        memset(rev.REdigest, 0, sizeof rev.REdigest);
    }
    rh->SendFile(1, 1, *req.output, StrRef("unload"), rev, 0xffff, 0, e);
    Error ue;
    // The file was made for this delivery, so it is removed even when sending failed. Its error
    // goes into ue first, so that it cannot hide a send error already in e.
    unload.Unlink(&ue);
    if (!e->Test() && ue.Test()) *e = ue;
}

}   // namespace

void userUnload(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {
        {"--unload-all", 'a', RhLong::Letter},   {"--client", 'c', RhLong::Letter, true},
        {"--date", 'd', RhLong::Letter, true},   {"--force", 'f', RhLong::Letter},
        {"--label", 'l', RhLong::Letter, true},  {"--locked", 'L', RhLong::Letter},
        {"--file", 'o', RhLong::Letter, true},   {"--promote", 'p', RhLong::Letter},
        {"--stream", 's', RhLong::Letter, true}, {"--user", 'u', RhLong::Letter, true},
        {"--compress", 'z', RhLong::Letter},
    };
    if (!argList.Parse(forms, "a.c:d:fl:Lo:ps:u:z", Options::NONE, MsgDmUnload::UnloadUsage, e)) return;
    const Options &o = argList.opts;
    const SvcMask services = rh->settings->Services();
    UnloadRequest req;
    req.force = o['f'] != nullptr;
    req.compress = o['z'] != nullptr;
    req.locked = o['L'] != nullptr;
    req.output = o['o'];
    req.edge = bool(services & ServerSettings::SVC_LOCAL_OPENS);
    // Without local opens on this server -p is accepted but has no effect.
    req.promote = req.edge && o['p'];
    const StrPtr *all = o['a'];
    bool usage;
    // With -a, at least one of -d and -u must narrow the choice, and the value may be empty, c or
    // l. So "-a" alone is refused, while "-ac -u ann" passes. Without -a a domain must be named,
    // and -d and -u are refused.
    if (all)
        usage = o['c'] || o['l'] || o['o'] || (!o['d'] && !o['u']) || all->Length() > 1 ||
                (all->Length() == 1 && *all != "c" && *all != "l");
    else usage = (!o['c'] && !o['l'] && !o['s']) || o['d'] || o['u'];
    if (usage) {
        e->Set(MsgDmUnload::UnloadUsage);
        return;
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // On a server with local opens the check is made only when a stream is named, and then with
    // forwarding allowed as well.
    if (!req.edge || o['s']) {
        if (rh->CheckService(req.edge ? (SVCF_META_RW | SVCF_MAY_FORWARD) : SVCF_META_RW, e)) return;
    }
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, req.force ? PB_ADMIN : PB_LIST, e);
    if (e->Test()) return;
    if (rh->services->UnloadDepot().IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }

    if (all) {
        DmUnloadSelection sel;
        sel.force = req.force;
        // A bare -a leaves the letter at 0, meaning that neither type was singled out.
        sel.typeLetter = all->Length() ? all->Text()[0] : 0;
        sel.user.Set(rh->caller->user.USuser);
        if (o['u']) sel.owner.Set(*o['u']);
        sel.distributedMaster = bool(services & ServerSettings::SVC_DISTRIBUTED_MASTER);
        sel.localOpens = req.edge;
        if (sel.distributedMaster || sel.localOpens) sel.serverId.Set(rh->settings->ServerId());
        if (o['d']) {
            DmvParseDate(sel.accessDate, *o['d'], e);
            if (e->Test()) return;
            // A date that parses to 0 would look the same as no date given, so it is refused.
            if (!sel.accessDate) {
                e->Set(MsgDmUnload::UnloadUsage);
                return;
            }
        }
        // Naming oneself with -u needs no force; naming another owner does.
        if (!req.force && !sel.owner.IsEmpty() && StrPtr::SCompare(sel.owner, sel.user)) {
            e->Set(MsgDmUnload::NeedForce);
            return;
        }
        // All rows are gathered before the first unload, so the loop does not read a selection
        // that its own unloads are changing. If the gathering fails, the test of e at the top of
        // the loop stops it.
        std::vector<DmrDomain> rows = DmUnloadBulk(*rh->dm, sel, e);
        for (const DmrDomain &d : rows) {
            if (e->Test() || rh->IsTerminated()) break;
            // Both cases of the letter l stand for labels here, and every other type is handled as
            // a client.
            UnloadOne(rh, fileArgs, req, (d.DOtype == 'l' || d.DOtype == 'L') ? 'l' : 'c', d.DOname, e);
        }
    } else {
        for (char letter : {'c', 'l', 's'})
            for (int i = 0; const StrPtr *name = o.GetValue(letter, 0, i); i++) {
                if (e->Test()) return;
                UnloadOne(rh, fileArgs, req, letter, *name, e);
            }
    }
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}
