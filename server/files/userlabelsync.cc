// The labelsync and tag commands ("user-labelsync", "user-tag"): one
// handler, told apart by "func".
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmlabelsync.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "server/forms/rhspec.h"
#include "server/forms/userclient.h"
#include "server/forms/userclientmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

// Brings a label's file list into line with the arguments, or shows what would change under -n.
// Options are first reduced to a mode and to where the label is kept, which decides the service
// check. Locks follow, and tag creates a label that does not exist yet. Then each argument gets
// its own DmLabelSyncData, which is applied unless previewing and afterwards read for its results.
// The locks must come before that loop, because it changes the label.
void userLabelsync(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func");
    // A missing func counts as labelsync.
    const bool tag = func && *func == "user-tag";
    const ErrorId &usage = tag ? MsgUserClient::UsageTag : MsgUserClient::UsageLabelsync;

    RhArgs argList(rh);
    static const int codes[] = {'a', 'l', 'g', 'U', 'n', 'q'};
    // tag insists on at least one file argument; labelsync may have none.
    const int counts = tag ? Options::ONE | Options::TWO | Options::THREE | Options::MORE
                           : Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE;
    argList.Parse(codes, "adgl:nsqU", counts, usage, e);
    if (e->Test()) return;
    const StrPtr *labelOpt = argList.opts['l'];
    // -l is required by both commands, and -U is refused for labelsync, since only tag creates
    // labels.
    if (!labelOpt || (!tag && argList.opts['U'])) {
        e->Set(usage);
        return;
    }
    const StrBuf labelName(*labelOpt);
    const bool preview = argList.opts['n'] != nullptr, quiet = argList.opts['q'] != nullptr;
    // tag adds by default, labelsync only with -a. So "tag -l L f" adds, while -d or -s turns that
    // default off.
    const bool add = argList.opts['a'] || (tag && !argList.opts['d'] && !argList.opts['s']);
    if (add && argList.opts['d']) {
        e->Set(MsgUserClient::AddAndDelete);
        return;
    }
    // Mode 1 adds, 2 deletes and 0 is neither. "labelsync -l L" gives 0, "tag -d -l L f" gives 2,
    // and -a together with -s still gives 1.
    const int mode = add ? 1 : argList.opts['d'] ? 2 : 0;

    ServerSettings *settings = rh->settings;
    const SvcMask services = settings ? settings->Services() : SvcMask();
    if (settings && settings->GetReplicaFlags()) {
        rh->InitCaller(e, 0);
        if (e->Test()) return;
    }
    bool global = argList.opts['g'] != nullptr;
    // The tunable inverts -g: when it is set, a plain command is global and -g makes it local.
    if (Tunables::Get(TN_RPL_LABELS_GLOBAL)) global = !global;
    const bool localOpens = bool(services & ServerSettings::SVC_LOCAL_OPENS);
    const bool edge = (services & ServerSettings::SVC_DB_REPLICATION) &&
                      (services & ServerSettings::SVC_FILE_REPLICATION) && localOpens;
    const StrPtr *requiredServer = nullptr;
    if (edge && !global) {
        // The pointer refers to the settings' own server id, which must outlive the loop below.
        // settings is not null here, because edge needs service bits that come from it. This
        // branch makes no CheckService call.
        requiredServer = &settings->ServerId();
    } else {
        // Only a labelsync preview asks for read access alone. A tag preview still asks for read
        // and write, and a global command may be forwarded.
        const SvcFlags flags = global              ? (SVCF_META_RW | SVCF_MAY_FORWARD)
                               : (!tag && preview) ? (SVCF_META_READ | SVCF_OWN_WORKSPACE)
                                                   : (SVCF_META_RW | SVCF_OWN_WORKSPACE);
        if (rh->CheckService(flags, e)) return;
    }
    // labelsync needs a client to work from; tag does not.
    rh->CheckAccess(tag ? Rh::GATE_NO_CLIENT : Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;

    std::unique_ptr<DmFileArgs> args(new DmFileArgs(rh->dm, rh->services, rh->caller, PB_OPEN, e));
    if (e->Test()) return;
    // A preview writes nothing, so it may run on a full disk.
    if (!preview && rh->services) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    if (!tag && rh->locks && rh->caller) {
        rh->locks->Lock(StrRef("clients"), rh->caller->client.DOname, 0, e);
        if (e->Test()) return;
    }

    bool missing = false;
    if (tag) {
        DmrDomain row;
        if (!rh->dm->GetClientOrLabel(labelName, row, e)) {
            // A false result means either a failed lookup or no such label; only the second may go
            // on to create one.
            if (e->Test()) return;
            missing = true;
            // A preview writes nothing, the label included.
            if (!preview) {
                StrBuf templ;
                bool hasTemplate = false;
                if (settings && !settings->Text(ST_TEMPLATE_LABEL).IsEmpty()) {
                    DmrDomain t;
                    Error ignored;
                    // The template is used only if no label of this name is found, so an existing
                    // one is never overlaid. The lookup's own error is dropped because only the
                    // yes or no matters.
                    if (!rh->dm->GetDomain('l', labelName, t, 0, &ignored)) {
                        templ.Set(settings->Text(ST_TEMPLATE_LABEL));
                        hasTemplate = true;
                    }
                }
                RhSpec spec(rh, RSK_LABEL);
                spec.Edit(&labelName, RSM_UPDATE, 0, PB_LIST, nullptr, hasTemplate ? &templ : nullptr, nullptr, nullptr,
                          nullptr, argList.opts['U'] ? 1 : 0, e);
                if (e->Test()) return;
                // The label's own report (its "saved") is not shown.
                e->Clear();
                // Stays true only for a preview, where DmLabelSyncData is told that the label does
                // not exist.
                missing = false;
            }
        }
    }
    if (RhLabelRestricted(rh, labelName, e)) return;
    // An autoreload label's unload file is read and rewritten whole: no
    // other command may use it until this one ends.
    if (rh->locks) {
        DmrDomain row;
        Error ignored;
        if (rh->dm->GetDomain('l', labelName, row, 0, &ignored) && (row.DOoptions & 0x8000)) {
            rh->locks->Lock(StrRef("labels"), row.DOname, 1, e);
            // A label tag made just now is held since its save.
            if (e->CheckId(MsgServerLocks::AlreadyLocked)) e->Clear();
            if (e->Test()) return;
        }
    }

    const bool tagged = rh->TaggedRows();
    // Without arguments labelsync makes one pass with a null arg.
    const int n = argList.argc ? argList.argc : 1;
    for (int i = 0; i < n; i++) {
        const StrPtr *arg = argList.argc ? &argList.argv[i] : nullptr;
        args->SetArg(arg, 7, e);
        // A bad argument is reported and skipped, while errors from the sync itself further down
        // end the command.
        if (rh->ReportIfError(e)) continue;
        e->Clear();
        DmLabelSyncData sync(args.get(), labelName, mode, tag, rh->locks, requiredServer, e, missing);
        if (e->Test()) return;
        if (!preview) {
            // Changes are applied before the results are read, so rows are sent only once the
            // whole argument has been written without error.
            sync.Apply(rh->peekLocks, e);
            if (e->Test()) return;
        }
        // Restarts the count for the reading pass below, whatever Apply left in it.
        sync.count = 0;
        while (const DmLabelSyncData::Result *r = sync.Next(e)) {
            if (rh->IsTerminated()) return;
            if (tagged) {
                rh->SetVar("depotFile", r->file);
                rh->SetVar("rev", DmvFmtRev(r->rev));
                // Indexed by syncAction, so the order must follow its values: 0 is added, 1
                // deleted, 2 replaced, 3 updated.
                static const char *const names[] = {"added", "deleted", "replaced", "updated"};
                rh->SetVar("action", names[r->syncAction]);
                // Tagged rows are sent even with -q, which silences only the text lines and the
                // closing message.
                rh->Invoke("client-FstatInfo");
            } else if (!quiet) {
                Error line;
                sync.FormatResult(*r, &line);
                rh->ReportError(&line);
            }
        }
        if (!quiet && !e->Test()) {
            Error why;
            // Without an argument the message names //..., the whole depot tree.
            sync.ReportInSync(args.get(), arg ? *arg : StrRef("//..."), &why);
            rh->ReportError(&why);
        }
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}
