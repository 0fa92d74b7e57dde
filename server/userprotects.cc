// The protects command: the protections entries that apply to a user, a
// group or everyone, or the highest access held on a path.
#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmprotect.h"
#include "dm/msgdmuserforms.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"
#include "schema/vocabusers.h"
#include "server/msguserprotect.h"
#include "server/rh.h"
#include "server/rhhandlers.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

const DmrProtect &Row(const DbArray &a, int i) { return *(const DmrProtect *)a.Get(i); }

// Modes ranked by the access they give, not by their values ("review"
// holds read access only, so "write" outranks it); values break ties.
int Rank(int perm) {
    static const int ladder[] = {0x40, 0x80, 0x10, 0x08, 0x02, 0x01};
    for (int i = 0; i < 6; i++)
        if (perm & ladder[i]) return 6 - i;
    return 0;
}

bool Outranks(int a, int b) { return Rank(a) != Rank(b) ? Rank(a) > Rank(b) : a > b; }

}  // namespace

void userProtects(Rh *rh, Error *e) {
    rh->LoadLanguage();
    std::vector<StrRef> list;
    for (int i = 0; i < rh->GetArgc(); i++) list.push_back(StrRef(*rh->GetArgv(i)));
    int argc = (int)list.size();
    StrPtr *argv = list.data();
    Options opts;
    static const int longOpts[] = {'a', 'u', 0};
    opts.Parse(argc, argv, "ag:h:mMT:s:u:", longOpts, Options::NONE | Options::ONE | Options::MORE,
               MsgUserProtect::UsageProtects, e);
    if (e->Test()) return;
    const StrPtr *user = opts['u'], *group = opts['g'], *host = opts['h'];
    const bool all = opts['a'], maxMode = opts['m'], maxLevel = opts['M'];
    if (maxLevel && (host || opts['s'] || all)) {
        e->Set(MsgUserProtect::UsageProtectsMax);
        return;
    }
    if ((all && (user || group)) || (user && group)) {
        e->Set(MsgUserProtect::UsageProtects);
        return;
    }
    if (opts['s']) {
        // Archived forms are not read by this server yet.
        e->Set(MsgDmUserForms::BadSpecRevision) << *opts['s'];
        return;
    }
    const int privileged = Tunables::Get(TN_DM_PROTECTS_ALLOW_ADMIN) ? 0x80 : 0x40;
    const int needed = (user || group || all) ? privileged : 0x01;

    if (rh->CheckService(0x1, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, needed, 1, e);
    if (e->Test()) return;

    Dm *dm = rh->dm;
    StrBuf name;
    int isGroup = 0;
    bool filter = true;
    if (user || group) {
        name.Set(user ? *user : *group);
        DmvValidateName(name, 77, e);
        if (e->Test()) return;
        isGroup = group != nullptr;
        if (user) {
            DmrUser u;
            if (dm->GetUser(name, u, e) && u.UStype != 0 && !maxMode && !maxLevel) {
                rh->Release(e);
                return;
            }
            if (e->Test()) return;
        }
    } else if (all) {
        filter = false;
    } else if (rh->caller) {
        name.Set(rh->caller->user.USuser);
    }

    DbArray groups(*GetSchemas().group);
    if (filter) dm->GroupsOfUser(name, isGroup, groups, e);
    if (e->Test()) return;
    DbArray table(*GetSchemas().protect);
    dm->ProtectRows(table, e);
    if (e->Test()) return;
    std::unique_ptr<DmProtectHost> hostMatch(host ? new DmProtectHost(*host) : nullptr);
    const bool hide = Tunables::Get(TN_DM_PROTECTS_HIDE) && needed == 0x01;
    const bool tagged = rh->taggedOutput != 0;

    std::vector<StrBuf> files;
    for (int i = 0; i < argc; i++) files.emplace_back(argv[i]);
    const bool noFiles = files.empty();
    if (noFiles) files.emplace_back();

    for (const StrBuf &file : files) {
        if (maxLevel) {
            StrBuf path(noFiles ? StrRef("//...") : StrRef(file));
            const char *answer = "none";
            static const struct {
                int bit;
                const char *name;
            } ladder[] = {{0x40, "super"}, {0x80, "admin"}, {0x10, "write"},
                          {0x08, "open"},  {0x02, "read"},  {0x01, "list"}};
            for (const auto &l : ladder) {
                // A level the name is refused counts as not held.
                Error le;
                std::unique_ptr<ViewMap> m(fileArgs.ProtectMap(name, isGroup, l.bit, nullptr, nullptr, &le));
                if (!le.Test() && m && ViewMap::CoversPath(*m, LHS, path)) {
                    answer = l.name;
                    break;
                }
            }
            if (tagged) {
                rh->SetVar("permMax", answer);
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserProtects::Max) << answer;
                rh->ReportError(&line);
            }
            if (rh->IsTerminated()) return;
            continue;
        }

        if (!table.Count()) {
            e->Set(MsgDmUserForms::ProtectTableEmpty);
            return;
        }
        std::unique_ptr<ViewMap> argMap;
        if (!noFiles) {
            argMap = std::make_unique<ViewMap>();
            argMap->Insert(file, file);
        }
        int best = -1, lineNo = 0;
        for (int i = 0; i < table.Count(); i++) {
            const DmrProtect &r = Row(table, i);
            if (r.PRgroup == PK_COMMENT || r.PRgroup == PK_LINE_COMMENT) continue;
            lineNo++;
            if (argMap) {
                ViewMap rowMap;
                rowMap.Insert(r.PRdfile, r.PRdfile);
                if (!ViewMap::Overlaps(*argMap, LHS, rowMap, LHS)) continue;
            }
            if (filter && !Dm::EntryApplies(r, name, isGroup, &groups)) continue;
            if (hostMatch && !hostMatch->Matches(r.PRhost)) continue;
            if (r.PRperm != PB_OWNER && r.PRmapflag != 1 && (best < 0 || Outranks(r.PRperm, best))) best = r.PRperm;
            if (maxMode) continue;
            if (hide && r.PRmapflag == 1) continue;
            if (tagged) {
                if (r.PRgroup == PK_GROUP) rh->SetVar("isgroup", "");
                if (r.PRmapflag == 1) rh->SetVar("unmap", "");
                rh->SetVar("line", StrNum(lineNo));
                rh->SetVar("perm", FmtProtectLevel(r.PRperm));
                rh->SetVar("user", r.PRuser);
                rh->SetVar("host", r.PRhost);
                rh->SetVar("depotFile", r.PRdfile);
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserProtects::Line) << FmtProtectLevel(r.PRperm) << (r.PRgroup == PK_GROUP ? "group" : "user")
                                                << r.PRuser << r.PRhost << DmvFmtMapFlag(r.PRmapflag) << r.PRdfile;
                rh->ReportError(&line);
            }
        }
        if (maxMode) {
            StrBuf answer(best < 0 ? StrRef("none") : StrRef(FmtProtectLevel(best)));
            if (tagged) {
                rh->SetVar("permMax", answer);
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserProtects::Max) << answer;
                rh->ReportError(&line);
            }
        }
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}
