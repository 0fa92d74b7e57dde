// The depot command ("user-depot"), its callbacks, the depot listing
// ("user-depots") and the depot manager's maker.
#include <memory>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmdepots.h"
#include "map/msgmap.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/forms/rhspec.h"
#include "server/forms/userdepotmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"

namespace {

// At most 128 characters, each run of white space one blank.
void ShortDescription(const StrPtr &desc, StrBuf &out) {
    // White space is only noted when met and written as one blank before the next visible
    // character. Leading and trailing runs thus vanish: "  a \n b " becomes "a b".
    StrBuf squeezed;
    bool blank = false;
    for (int i = 0; i < desc.Length(); i++) {
        char c = desc[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
            continue;
        }
        if (blank && squeezed.Length()) squeezed.Append(" ");
        blank = false;
        squeezed.Append(&c, 1);
    }
    out.Set(DmvShortenDesc(squeezed, 129));
}

// Whether the caller can see any repository of the "repo" graph depot.
bool ReposVisible(Rh *rh, const StrPtr &depot, Error *e) {
    // Once the caller's repository list is built it decides alone, and the table is not read.
    // Otherwise the repositories are matched below.
    if (rh->caller && rh->caller->reposBuilt) return rh->caller->repos && rh->caller->repos->Count() > 0;
    ViewMap names;
    StrBuf wild;
    MakeDepotWild(wild, depot);
    // The wildcard is mapped to itself because the map serves only as a filter on names, not to
    // translate them.
    names.Insert(wild, wild);
    DbArray rows(*GetSchemas().repo);
    rh->dm->ListReposMatching(rows, names, e);
    return rows.Count() > 0;
}

}   // namespace

DmSpecMgr *RhMakeDepotMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    DepotMgrInputs in;
    in.services = rh->services;
    // Any nonzero force counts the same here; depots have no second level as clients do.
    in.force = a.force != 0;
    in.typeName = a.arg1;
    if (rh->settings) in.serverServices = rh->settings->Services();
    if (rh->services) in.depotRoot.Set(rh->services->Config().depotRoot);
    auto *m = new DepotMgr(rh->dm, rh->caller, a.msg, in, e);
    // As with the domain managers, a failed constructor leaves its error in e and the caller gets
    // null.
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

// The modes are tried in the order -i, -o, -d, and a plain edit is what remains. Each branch
// refuses the flags of the later ones, so "-o -d" is a usage error and not a delete. A name is
// required except with -i, which allows none.
void userDepot(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'t', LO_EXISTS};
    args.Parse(codes, "dioft:", Options::ANY, MsgUserDepot::Usage, e);
    if (e->Test()) return;
    const StrPtr *type = args.opts['t'];
    int mode = RSM_EDIT;
    if (args.opts['i']) {
        mode = RSM_INPUT;
        if (args.argc || args.opts['o'] || args.opts['d']) {
            e->Set(MsgUserDepot::UsageInput);
            return;
        }
    } else if (args.opts['o']) {
        mode = RSM_OUTPUT;
        if (args.argc != 1 || args.opts['d']) {
            e->Set(MsgUserDepot::UsageOutput);
            return;
        }
    } else if (args.opts['d']) {
        mode = RSM_DELETE;
        if (args.argc != 1 || type) {
            e->Set(MsgUserDepot::UsageDelete);
            return;
        }
    } else if (args.argc != 1) {
        e->Set(MsgUserDepot::Usage);
        return;
    }
    if (type) {
        int t = 0;
        // The number is not used further; parsing refuses an unknown type before the server is
        // asked for anything. The text goes on to the manager.
        DmvParseDepotType(t, *type, e);
        if (e->Test()) return;
    }
    const bool force = args.opts['f'] != nullptr;

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    StrBuf name;
    if (args.argc) name.Set(args.argv[0]);
    // With this option a missing depot ends the command; without it, -o goes on to the form for a
    // name that does not exist.
    if (mode == RSM_OUTPUT && args.opts[LO_EXISTS]) {
        DmrDomain row;
        if (!rh->dm->GetDomain('d', name, row, 1, e)) return;
    }

    StrBuf typeName;
    if (type) typeName.Set(*type);
    RhSpec spec(rh, RSK_DEPOT);
    // Anything but showing the form needs PB_SUPER, forced or not. Force changes the force value
    // and the callback's name, not the permission.
    spec.Edit(mode == RSM_INPUT ? nullptr : &name, mode, force ? 1 : 0, mode == RSM_OUTPUT ? PB_LIST : PB_SUPER,
              force ? "dm-UpdateDepotSpecF" : "dm-UpdateDepotSpec", type ? &typeName : nullptr, nullptr, nullptr,
              nullptr, 0, e);
    // A deleted depot leaves the maps at the next command, as a saved one.
    if (mode == RSM_DELETE) rh->depotMapsStale = 1;
}

// The maps are marked stale even when the callback failed, since e is not looked at; the cost is
// one reload that may not have been needed.
void dmUpdateDepotSpec(Rh *rh, Error *e) {
    {
        RhSpec spec(rh, RSK_DEPOT);
        spec.UpdateCallback(e);
    }
    // The next command's gate reloads the depot maps.
    rh->depotMapsStale = 1;
}

void userDepots(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'t'};
    args.Parse(codes, "t:e:E:", Options::NONE, MsgUserDepot::UsageDepots, e);
    if (e->Test()) return;
    if (args.opts['e'] && args.opts['E']) {
        e->Set(MsgUserDepot::EitherCase);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;

    // -1 stands for no type filter. It goes to the data source and is tested again in the loop for
    // the "repo" depot.
    int wantType = -1;
    if (const StrPtr *t = args.opts['t']) {
        DmvParseDepotType(wantType, *t, e);
        if (e->Test()) return;
    }
    StrBuf pattern;
    bool fold = false;
    if (const StrPtr *p = args.opts['e'] ? args.opts['e'] : args.opts['E']) {
        // Each star becomes "..." below, so "**" would put two wildcards side by side; it is
        // refused first.
        if (strstr(p->Text(), "**")) {
            e->Set(MsgMap::Juxtaposed) << *p;
            return;
        }
        fold = args.opts['E'] != nullptr;
        for (int i = 0; i < p->Length(); i++) {
            if ((*p)[i] == '*') pattern.Append("...");
            else {
                char c = (*p)[i];
                // Folds the letters A to Z only; other bytes stay as they are. With -E, "Main*"
                // becomes "main...", and fold tells the data source to compare in the same way.
                if (fold && c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
                pattern.Append(&c, 1);
            }
        }
    }
    const bool hasPattern = args.opts['e'] || args.opts['E'];

    DmDepotsData data(fileArgs, hasPattern ? &pattern : nullptr, fold, wantType, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows();
    while (const DmpDepots *row = data.Next()) {
        if (rh->IsTerminated()) return;
        const DmrDepot &d = row->depot;
        const DmrDomain &dom = row->domain;
        // Depots of a kind this server or client can't use are left out silently, with no error.
        if (d.DPtype == DDT_STREAM && !rh->streamsEnabled) continue;
        if (d.DPtype == DDT_GRAPH) {
            if (!rh->graphEnabled) continue;
            // The graph depot "repo" is hidden from a caller who can see none of its repositories,
            // but only in an unfiltered listing. With -t the type was asked for, so the test is
            // skipped.
            if (wantType < 0 && !StrPtr::SCompare(d.DPname, StrRef("repo")) && !ReposVisible(rh, d.DPname, e)) continue;
            if (e->Test()) return;
        }
        if (d.DPtype == DDT_ARCHIVE && rh->apiLevel < ClientLevels::ArchiveActions) continue;

        if (tagged) {
            rh->SetVar("name", d.DPname);
            rh->SetVar("time", StrNum(dom.DOupdate));
            rh->SetVar("type", DmvFmtDepotType(d.DPtype));
            // The same field goes out as "depth" for a stream depot and as "extra" for the others,
            // and not at all when empty, so a reader of the tags must expect it to be absent.
            if (!d.DPextra.IsEmpty()) rh->SetVar(d.DPtype == DDT_STREAM ? "depth" : "extra", d.DPextra);
            rh->SetVar("map", d.DPmap);
            rh->SetVar("desc", dom.DOdesc);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        StrBuf desc, date(DmvFmtDateDay(dom.DOupdate)), location(DmvFmtDepotType(d.DPtype));
        // Only the text form shortens the description; the tagged form above sends it whole.
        ShortDescription(dom.DOdesc, desc);
        Error line;
        // An extra value needs a message with one more place, between the type and the map. The
        // arguments must follow the order of the chosen text.
        if (d.DPextra.IsEmpty())
            line.Set(MsgUserDepot::DepotLine) << "Depot" << d.DPname << date << location << d.DPmap << desc;
        else
            line.Set(MsgUserDepot::DepotLineExtra)
                << "Depot" << d.DPname << date << location << d.DPextra << d.DPmap << desc;
        // The line is an Error of its own and not e, so printing a row does not make the command
        // fail.
        rh->ReportError(&line);
    }
    rh->Release(e);
}
