// The protects command: the protections entries that apply to a user, a
// group or everyone, or the highest access held on a path.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmprotectmgr.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmprotects.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabusers.h"
#include "server/forms/msguserprotect.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The rows the request hands in ("protect0", "protect1" ... in journal
// words), placed ahead of the table. They come from outside: each must be
// a whole row whose values the protections form would accept.
bool HandedInRows(Rh *rh, DbArray &out, Error *e) {
    // Reads protect0, protect1 and so on until the first missing number, so rows after a gap are
    // not seen. One bad row fails the whole request instead of being skipped, and the rows keep
    // the order of their numbers.
    const DbSchema &layout = *GetSchemas().protect;
    for (int i = 0;; i++) {
        StrBuf var("protect");
        var << i;
        StrPtr *words = rh->GetVar(var);
        if (!words) return true;
        DmrProtect r;
        Error pe;
        bool ok = layout.ImportFields(&r, *words, &pe) && !pe.Test();
        // Besides user and group rows, only the two comment kinds are let in. Comment rows skip
        // the level, flag and name checks below.
        if (ok && r.PRgroup != PK_USER && r.PRgroup != PK_GROUP)
            ok = r.PRgroup == PK_COMMENT || r.PRgroup == PK_LINE_COMMENT;
        if (ok && r.PRgroup <= PK_GROUP) {
            int perm = 0;
            // The numeric level is turned into its name and parsed back. It passes only if the
            // same number returns, which refuses values that have no exact name of their own.
            DmvParsePerm(perm, FmtProtectLevel(r.PRperm), &pe);
            ok = !pe.Test() && perm == r.PRperm &&
                 (r.PRmapflag == 0 || r.PRmapflag == 1 || r.PRmapflag == 2 || r.PRmapflag == 5);
            StrBuf user(r.PRuser), host(r.PRhost), path(r.PRdfile);
            // Each name check runs only while the earlier ones have passed, so pe keeps the first
            // failure.
            if (ok) DmvValidateName(user, 45, &pe);
            if (ok && !pe.Test()) DmvValidateName(host, 37, &pe);
            if (ok && !pe.Test()) DmvValidateName(path, 100, &pe);
            ok = ok && !pe.Test();
        }
        if (!ok) {
            e->Set(MsgDmUserForms::BadProtectRow) << *words;
            return false;
        }
        out.New(&r);
    }
}

// The protections table of an archived revision of the protections form
// ("//spec/protect.q9s#3"), checked as the form checks a main table.
bool ProtectionsFromSpecRevision(Rh *rh, const StrPtr &text, DbArray &out, Error *e) {
    StrBuf checked;
    DmvSetPathRev(checked, text, e);
    if (e->Test()) return false;
    // Splits at the first "#": "//spec/protect.q9s#3" gives the path "//spec/protect.q9s" and the
    // revision text "3". Without a "#" the whole text becomes the path, which is then named in the
    // refusal.
    const char *hash = strchr(checked.Text(), '#');
    StrBuf path(StrRef(checked.Text(), hash ? (int)(hash - checked.Text()) : checked.Length()));
    if (!hash || !rh->services || rh->services->DepotType(path) != 2) {
        e->Set(MsgDmUserForms::BadSpecRevision) << path;
        return false;
    }
    int revNo = 0;
    DmvParseRev(revNo, StrRef(hash + 1), e);
    if (e->Test()) return false;

    DmrRev rev;
    int found;
    {
        // The lock set lives only in this block, so it is gone before the archive is opened and
        // the form is read and parsed.
        DbLockSet ls(rh->dm->Env());
        DbTable *sx = ls.GetDb(TBL_REVSX, DbLockSet::PEEK);
        if (!ls.Lock(e)) return false;
        rev.REdfile.Set(path);
        rev.RErev = revNo;
        found = sx->Get(&rev, e);
        if (e->Test()) return false;
    }
    // A revision whose action deletes the file has no form to read, so it gets the same answer as
    // one that does not exist.
    if (!found || DmActionDeletes(rev.REaction)) {
        e->Set(MsgDmUserForms::NoSuchSpecRevision) << text;
        return false;
    }
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_NONE, Rh::ACCESS_PRINT, e));
    if (!lbr || e->Test() || !rh->OpenLbrOrFetch(lbr.get(), 0, 1, nullptr, 0, e)) return false;
    StrBuf form;
    std::vector<char> buf((size_t)std::max(Lbr::BufferSize(), 4096));
    // Collects the whole form in memory, one buffer at a time, because the parser takes it as a
    // single text. End of file and a read error both end the loop; the test after Close tells them
    // apart.
    for (int n; (n = lbr->Read(buf.data(), (int)buf.size(), e)) > 0 && !e->Test();) form.Append(buf.data(), n);
    lbr->Close(e);
    if (e->Test()) return false;

    // Only read: no save follows, so the checks are those of a super
    // user's form and no Update date is compared.
    RhSpecMsg msg(rh);
    // out is handed to the manager and touched nowhere else here, so the caller's rows come from
    // its work on the form. Validate runs only on a form that parsed without error.
    ProtectMgr mgr(rh->dm, rh->caller, &msg, true, false, false, false, &out, e);
    if (e->Test()) return false;
    std::unique_ptr<SpecData> data(mgr.MakeSpecData(false, false, e));
    mgr.GetSpec()->ParseForm(form, data.get(), e, true);
    if (!e->Test()) mgr.Validate(data.get(), e);
    return !e->Test();
}

}   // namespace

// There are three kinds of answer: -M tests the levels one after another against a path, -m prints
// the highest level DmProtectsData found, and otherwise the matching lines are listed. The rows to
// search are gathered once, before the loop, and every file argument is then answered from them.
void userProtects(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'a', 'g', 'u', 'h', 'm'};
    argList.Parse(codes, "ag:h:mMT:s:u:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserProtect::UsageProtects, e);
    if (e->Test()) return;
    const StrPtr *user = argList.opts['u'], *group = argList.opts['g'], *host = argList.opts['h'];
    const bool all = argList.opts['a'], maxMode = argList.opts['m'], maxLevel = argList.opts['M'];
    // -M asks ProtectMap and never looks at the gathered rows, a host or an archived form, so
    // options that would change those are refused rather than ignored.
    if (maxLevel && (host || argList.opts['s'] || all)) {
        e->Set(MsgUserProtect::UsageProtectsMax);
        return;
    }
    if ((all && (user || group)) || (user && group)) {
        e->Set(MsgUserProtect::UsageProtects);
        return;
    }
    const DmRight privileged = Tunables::Get(TN_DM_PROTECTS_ALLOW_ADMIN) ? PB_ADMIN : PB_SUPER;
    // Looking at one's own entries needs only list access. Naming a user or group, asking for all
    // entries or reading an archived form needs admin or super, as the tunable decides. The result
    // is passed to fileArgs and also decides below whether rows may be hidden.
    const DmRight needed = (user || group || all || argList.opts['s']) ? privileged : PB_LIST;
    RhTagged tag(rh);
    if (const StrPtr *t = argList.opts['T']) {
        StrBuf fields(*t);
        if (tag.SetFields(fields)) {
            e->Set(MsgRhSpec::EmptyFields);
            return;
        }
    }

    if (rh->CheckService(SVCF_META_READ, e)) return;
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
            // A user of nonzero type gets an empty, successful answer when lines are asked for;
            // with -m or -M the command goes on. A failed lookup ends the command only if it set
            // an error.
            if (dm->GetUser(name, u, e) && u.UStype != 0 && !maxMode && !maxLevel) {
                rh->Release(e);
                return;
            }
            if (e->Test()) return;
        }
    } else if (all) {
        // With -a the name stays empty and the user check is turned off, so the rows are not
        // narrowed to one user.
        filter = false;
    } else if (rh->caller) {
        name.Set(rh->caller->user.USuser);
    }

    // The listed rows: the request's own first, then the archived form's
    // or the table's.
    DbArray extra(*GetSchemas().protect);
    if (!HandedInRows(rh, extra, e)) return;
    std::unique_ptr<DbArray> archived;
    if (argList.opts['s']) {
        // Stays null without -s. The query receives it as its replacement, while the handed-in
        // rows go in separately as extra, so both can be given together.
        archived = std::make_unique<DbArray>(*GetSchemas().protect);
        if (!ProtectionsFromSpecRevision(rh, *argList.opts['s'], *archived, e)) return;
    }
    // Hiding affects only callers who needed no more than list access, and only the listed lines:
    // the -m answer comes from Highest and does not pass through this filter.
    const bool hide = Tunables::Get(TN_DM_PROTECTS_HIDE) && needed == PB_LIST;
    const bool tagged = rh->taggedOutput != 0 || argList.opts['T'];

    std::vector<StrBuf> files;
    for (int i = 0; i < argList.argc; i++) files.emplace_back(argList.argv[i]);
    const bool noFiles = files.empty();
    // One empty entry makes the loop run once when no files are given. noFiles remembers that it
    // is not a real argument, so argMap stays null and no path limits the rows.
    if (noFiles) files.emplace_back();

    for (const StrBuf &file : files) {
        // The argument as the bundle reads it; a bad one is told and the
        // next one taken.
        ViewMap *argMap = nullptr;
        if (!noFiles) {
            Error ae;
            fileArgs.SetArg(&file, 0, &ae);
            if (rh->ReportIfError(&ae)) continue;
            argMap = fileArgs.PathLHS();
        }
        if (maxLevel) {
            StrBuf path(noFiles ? StrRef("//...") : StrRef(file));
            // This answer stands if no level's map covers the path.
            const char *answer = "none";
            static const struct {
                DmRight bit;
                const char *name;
            } ladder[] = {{PB_SUPER, "super"}, {PB_ADMIN, "admin"}, {PB_WRITE, "write"},
                          {PB_OPEN, "open"},   {PB_READ, "read"},   {PB_LIST, "list"}};
            // Runs from the highest level down and stops at the first map that covers the whole
            // path. If the super and admin maps do not cover it but the write map does, the answer
            // is "write" and the lower levels are not tried.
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
                tag.SetVar("permMax", answer);
                tag.Emit("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserProtects::Max) << answer;
                rh->ReportError(&line);
            }
            if (rh->IsTerminated()) return;
            // -M is finished with this file, so it takes precedence if -m is given as well.
            continue;
        }

        DmProtectsQuery pq;
        // The query holds pointers to the gathered rows, so extra and archived are declared
        // outside the loop and outlive each DmProtectsData.
        pq.extra = &extra;
        pq.replacement = archived.get();
        pq.argMap = argMap;
        pq.userCheck = filter;
        pq.name.Set(name);
        pq.isGroup = isGroup;
        pq.host = host;
        DmProtectsData data(dm, pq, e);
        // A stopped scan still lists the lines found before it.
        if (e->Test() && data.Empty()) return;
        const std::optional<DmRight> best = data.Highest();
        // With -m the condition is false before Next is called, so no line is listed and only the
        // highest level is printed below.
        for (const DmProtectsLine *l; !maxMode && (l = data.Next());) {
            const DmrProtect &r = l->row;
            if (hide && r.PRmapflag == 1) continue;
            if (tagged) {
                // isgroup and unmap carry no value: their presence is the message, so they are set
                // only on rows they apply to.
                if (r.PRgroup == PK_GROUP) tag.SetVar("isgroup", "");
                if (r.PRmapflag == 1) tag.SetVar("unmap", "");
                tag.SetVar("line", StrNum(l->line));
                tag.SetVar("perm", FmtProtectLevel(r.PRperm));
                tag.SetVar("user", r.PRuser);
                tag.SetVar("host", r.PRhost);
                tag.SetVar("depotFile", r.PRdfile);
                tag.Emit("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserProtects::Line)
                    << FmtProtectLevel(r.PRperm) << (r.PRgroup == PK_GROUP ? "group" : "user") << r.PRuser << r.PRhost
                    << DmvFmtMapFlag(r.PRmapflag) << r.PRdfile;
                rh->ReportError(&line);
            }
        }
        // A scan that stopped on an error may have missed a higher level, so no maximum is printed
        // for it, although its lines are listed.
        if (maxMode && !e->Test()) {
            StrBuf answer(!best ? StrRef("none") : StrRef(FmtProtectLevel(best->Level())));
            if (tagged) {
                tag.SetVar("permMax", answer);
                tag.Emit("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserProtects::Max) << answer;
                rh->ReportError(&line);
            }
        }
        // The error of a stopped scan, held back above so that its lines could be listed, ends the
        // command here before the next file.
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}
