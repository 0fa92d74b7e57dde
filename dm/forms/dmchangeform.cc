// The change form: its values, loading and validation.
#include "dm/forms/dmchangeform.h"

#include <algorithm>
#include <ctime>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmworkrows.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/forms/dmjobsearch.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgdm16.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace {

// Bits of CHstatus. They combine, so each is tested by mask: 0x06 is a change both shelved and
// restricted.
constexpr int CH_SUBMITTED = 0x01, CH_SHELVED = 0x02, CH_RESTRICTED = 0x04, CH_PROMOTED = 0x10, CH_UNSUBMITTED = 0x20;
const char *const TemplateDesc = "<enter description here>\n";
// Name rules of the Client and User fields, of job names and of files.
constexpr int NameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
constexpr int JobNameOpts =
    VN_BLANK_TO_UNDERSCORE | VN_ALLOW_EMPTY | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_NUMERIC;
constexpr int FileOpts = VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// With the status compared too, job1 "open" and job1 "closed" are different rows, so a changed
// status shows up as one fix to remove and one to add.
int CompareJobs(const ChangeJobRow &a, const ChangeJobRow &b, bool withStatus) {
    int c = StrPtr::SCompare(a.fix.FXjob, b.fix.FXjob);
    if (c || !withStatus) return c;
    return StrPtr::SCompare(a.fix.FXstatus, b.fix.FXstatus);
}

// Removes from both sorted lists the rows they share.
template <class T, class Cmp>
void RemoveCommon(std::vector<T> &a, std::vector<T> &b, Cmp cmp) {
    std::vector<T> ka, kb;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Both lists must already be sorted by cmp. Equal rows cancel one for one: x, x against a
        // single x leaves one x in a.
        int c = cmp(a[i], b[j]);
        if (c < 0) ka.push_back(a[i++]);
        else if (c > 0) kb.push_back(b[j++]);
        else i++, j++;
    }
    while (i < a.size()) ka.push_back(a[i++]);
    while (j < b.size()) kb.push_back(b[j++]);
    a.swap(ka);
    b.swap(kb);
}

// The working rows of a client whose change is the given one, appended
// to out (an array of working rows); with a limit only the client files
// it maps.
void ClientRows(DbTable *wt, int table, const StrPtr &client, int change, const StrPtr *user, ViewMap *limit,
                DbArray &out, Error *e) {
    // The closing slash keeps client "ws" from picking up the rows of "ws2".
    StrBuf prefix;
    prefix << "//" << client << "/";
    // Generic, so that one test serves both working-row layouts. A null user or limit leaves that
    // condition out.
    auto mine = [&](const auto &w) {
        return w.WOchange == change && (!user || Same(w.WOuser, *user)) && (!limit || limit->Check(RHS, w.WOcfile));
    };
    if (table == TBL_WORKINGG) {
        DmScanPrefix(
            wt, &DmrWorkingG::WOcfile, prefix,
            [&](DmrWorkingG &g) {
                // True goes on with the scan, so an unwanted row is passed over; a failed Put
                // gives false and ends it.
                if (!mine(g)) return true;
                DmrWorking w;
                DmCopyWorkingColumns(w, g);
                return out.Put(&w, e) != nullptr;
            },
            e);
        return;
    }
    DmScanPrefix(
        wt, &DmrWorking::WOcfile, prefix, [&](DmrWorking &w) { return !mine(w) || out.Put(&w, e) != nullptr; }, e);
}

// The order the change's file sets are compared in.
DbRecord ByDepotFile(const DbRecord &layout) {
    // The depot path alone decides. Rows read from the form have no other column filled, yet must
    // compare equal to the full rows of the working table.
    DbRecord order;
    order.SetOrder(layout, "WOdfile");
    return order;
}

void FixesWithJobs(DbTable *fixrev, DbTable *jobs, int change, std::vector<ChangeJobRow> &out, Error *e) {
    DmrFix pos;
    // With the other key fields at their lowest, the cursor starts at the first fix of the change;
    // the loop ends at the first row of another change.
    fixrev->Key()->SetLowest(&pos);
    pos.FXchange = change;
    DbCursor c(fixrev);
    c.Position(&pos);
    DmrFix f;
    while (c.Next(&f, e)) {
        if (f.FXchange != change) break;
        ChangeJobRow row;
        row.fix = f;
        row.job.JOjob.Set(f.FXjob);
        // The result is not tested: a fix whose job row is missing is still listed, with just the
        // job name filled in.
        jobs->Get(&row.job, e);
        if (e->Test()) return;
        out.push_back(row);
        f = DmrFix();
    }
}

}   // namespace

// --- The form's values -----------------------------------------------------

ChangeSpecData::ChangeSpecData(JobMgr *jm, int level, bool forced)
    : jobs(jm),
      force(forced),
      actionLevel(level),
      files(*GetSchemas().working),
      filesToAdd(*GetSchemas().working),
      filesToRemove(*GetSchemas().working) {}

// x is the index of the value within the field. False means there is no such value: a list field
// ends past its last row, a single-valued one at x = 1, and an optional one may be left out at x =
// 0.
bool ChangeSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) {
    int code = sd->code;
    if (code == 208 || code == 209) {
        if (x < 0 || x >= (int)jobRows.size()) return false;
        const ChangeJobRow &r = jobRows[(size_t)x];
        words.Put(r.fix.FXjob);
        // The status is a second word of the line. Field 208 shows it if the spec gives the field
        // more than one word, field 209 in every case.
        if (sd->words > 1 || code == 209) words.Put(r.fix.FXstatus);
        cmt.Set(DmvShortenDesc(r.job.JOdesc, 32));
        return true;
    }
    if (code == 210) {
        if (!files.Get(x)) return false;
        const DmrWorking &w = File(files, x);
        words.Put(w.WOdfile);
        cmt.Set(DmvFmtAction(w.WOaction, actionLevel));
        return true;
    }
    if (x) return false;
    switch (code) {
    case 201: words.Put(isNew ? StrRef("new") : StrRef(DmvFmtChange(change.CHchange))); return true;
    case 202:
        if (isNew) return false;
        words.Put(DmvFmtDate(change.CHdate));
        return true;
    case 203: words.Put(change.CHclient); return true;
    case 204: words.Put(change.CHuser); return true;
    // A new change shows "new" here whatever its status bits are; SetValue turns the word back
    // into "pending".
    case 205: words.Put(isNew ? StrRef("new") : StrRef(FmtChangeStatus(change.CHstatus))); return true;
    case 206: words.Put(desc.DEdesc); return true;
    case 211:
        // Just the restricted type is written into the form. A public change leaves the field out,
        // and ExtraTags reports its type instead.
        if (type != 1) return false;
        words.Put(StrRef("restricted"));
        return true;
    case 212:
        if (change.CHimporter.IsEmpty()) return false;
        words.Put(change.CHimporter);
        return true;
    case 213:
        if (change.CHidentity.IsEmpty()) return false;
        words.Put(change.CHidentity);
        return true;
    default: return false;
    }
}

void ChangeSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    // A field without words leaves the data as it was; Validate later fills an empty client or
    // user and a zero date from the stored row.
    if (!words.Count()) return;
    const StrBuf &v = *words.Get(0);
    switch (sd->code) {
    case 201:
        if (v == "new") {
            isNew = true;
        } else {
            isNew = false;
            DmvParseChange(change.CHchange, v, e);
        }
        break;
    case 202: {
        // Parsed into a local first, so a bad date does not overwrite CHdate.
        int t = 0;
        DmvParseDate(t, v, e);
        if (!e->Test()) change.CHdate = t;
        break;
    }
    case 203:
        change.CHclient.Set(v);
        DmvValidateName(change.CHclient, NameOpts, e);
        break;
    case 204:
        change.CHuser.Set(v);
        DmvValidateName(change.CHuser, NameOpts, e);
        break;
    case 205: {
        // "new" is accepted as a status just for a new change. Field 201 sets isNew, so the order
        // in which the two fields are set matters.
        StrRef word = (isNew && v == "new") ? StrRef("pending") : StrRef(v);
        DmvParseStatusOr(change.CHstatus, word, e);
        break;
    }
    case 206:
        desc.DEdesc.Set(v);
        // The whole text is compared: the untouched template counts as no description, while a
        // template with anything added to it passes.
        if (desc.DEdesc == TemplateDesc) e->Set(MsgChangeForm::DescMissing);
        break;
    case 207:
        jobStatus.Set(v);
        // "(default)" leaves jobStatusGiven alone, so each job keeps its own status. Another value
        // is put on every job row by Validate.
        if (!(jobStatus == "(default)")) {
            if (jobs) jobs->CheckFixStatus(jobStatus, e);
            jobStatusGiven = true;
        }
        break;
    case 208:
    case 209: {
        ChangeJobRow r;
        r.fix.FXjob.Set(v);
        DmvValidateName(r.fix.FXjob, JobNameOpts, e);
        if (e->Test()) return;
        r.job.JOjob.Set(r.fix.FXjob);
        // A line of field 208 is read for its job name alone, and the status is the job manager's
        // choice or "closed" without a manager. Field 209 takes the status from the second word,
        // or an empty one if there is none.
        if (sd->code == 208) {
            if (jobs) jobs->GetFixStatus(r.fix.FXstatus);
            else r.fix.FXstatus.Set("closed");
        } else {
            r.fix.FXstatus.Set(words.Count() > 1 ? StrRef(*words.Get(1)) : StrRef(""));
            // LoadNew offers the JobView's jobs with this status, so such a line left unchanged in
            // field 209 adds no fix.
            if (r.fix.FXstatus == "ignore") return;
            if (jobs) jobs->CheckFixStatus(r.fix.FXstatus, e);
            if (e->Test()) return;
        }
        jobRows.push_back(r);
        break;
    }
    case 210: {
        // The row holds nothing but the path. Validate looks up the opened file's full row and
        // uses that instead.
        DmrWorking w;
        w.WOdfile.Set(v);
        DmvValidateName(w.WOdfile, FileOpts, e);
        if (!e->Test()) files.Put(&w, e);
        break;
    }
    case 211: {
        int t = 0;
        DmvParseChangeType(t, v, e);
        if (e->Test()) return;
        type = t;
        if (t == 1) change.CHstatus |= CH_RESTRICTED;
        // Tells Validate that the form stated a type, so that it does not carry over the
        // restricted bit of the stored change.
        typeGiven = true;
        break;
    }
    case 213: change.CHidentity.Set(v); break;
    default: break;
    }
}

// --- The manager -------------------------------------------------------------

ChangeMgr::ChangeMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, ChangeMgrInputs *inputs, Error *e)
    : DmSpecMgr(d, c, msg, inputs->fixVariant ? SPK_CHANGEX : SPK_CHANGE, e), in(inputs) {
    if (!in->defaultType.IsEmpty()) {
        // The default type is parsed with an error of its own: a bad value becomes -1, which
        // LoadNew treats as not restricted, and the form still works.
        Error te;
        int t = 0;
        DmvParseChangeType(t, in->defaultType, &te);
        defaultType = te.Test() ? -1 : t;
    }
    if (e->Test() || !spec || !in->jobs) return;
    SpecElem *status = in->jobs->StatusField();
    SpecElem *js = spec->Find(207);
    if (status && js) {
        // The choices of the job status field follow the job spec. With status values
        // "open/closed" the list becomes "(default)/same/open/closed".
        StrBuf values("(default)/same");
        if (!status->values.IsEmpty()) values << "/" << status->values;
        js->values.Set(values);
        js->len = status->len;
    }
}

ChangeMgr::~ChangeMgr() = default;

SpecData *ChangeMgr::MakeSpecData(bool force, bool, Error *) {
    return new ChangeSpecData(in->jobs, in->actionLevel, force);
}

// Gives null without a spec. The result points to a member that each call clears and refills, so a
// pointer kept from an earlier call sees the new text.
const StrPtr *ChangeMgr::SpecText() {
    if (!spec) return nullptr;
    specText.Clear();
    spec->Encode(specText);
    return &specText;
}

void ChangeMgr::ChangeFiles(int change, bool callerOnly, DbArray &out, Error *e) {
    if (!caller) return;
    DbLockSet ls(dm->Env());
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // Only the files of the command's current argument, when it has one.
    DmFileArgs *fa = in->fileArgs;
    ViewMap *limit = fa && !fa->Arg().IsEmpty() ? fa->LimitMap() : nullptr;
    // A map without entries is taken as no limit rather than as a limit that no file passes.
    if (limit && !limit->Count()) limit = nullptr;
    ClientRows(wt, dm->WorkingTable(), caller->ClientName(), change, callerOnly ? &caller->user.USuser : nullptr, limit,
               out, e);
    // Sorted by depot path, the order in which the form lists the files.
    out.Sort(ByDepotFile(out));
}

void ChangeMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *d = static_cast<ChangeSpecData *>(data);
    DbLockSet ls(dm->Env());
    // The tables are locked together before the first read, so change, description, fixes and
    // files belong to one state. TBL_REVCX and TBL_WORKINGX serve MayListChange, which is not
    // called with force, so they are then left out.
    if (!in->force) ls.GetDb(TBL_REVCX, DbLockSet::READ);
    ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    if (!in->force) ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    ls.GetDb(TBL_CHANGEX, DbLockSet::READ);
    ls.GetDb(TBL_DESC, DbLockSet::READ);
    ls.GetDb(TBL_JOB, DbLockSet::READ);
    ls.GetDb(TBL_FIXREV, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    if (!formName || formName->IsEmpty()) LoadNew(d, e);
    else LoadExisting(*formName, d, e);
}

void ChangeMgr::LoadNew(ChangeSpecData *d, Error *e) {
    d->isNew = true;
    if (caller) {
        d->change.CHclient.Set(caller->ClientName());
        d->change.CHuser.Set(caller->user.USuser);
    }
    d->type = 0;
    d->desc.DEdesc.Set(TemplateDesc);
    if (defaultType == 1) {
        d->change.CHstatus |= CH_RESTRICTED;
        d->type = 1;
    }
    if (in->submitMode && in->hasNewDesc) d->desc.DEdesc.Set(in->newDesc);
    // A description handed in by submit takes the place of the template and also skips the JobView
    // offer. The job manager is needed too, since its spec drives the query.
    if (!(in->submitMode && in->hasNewDesc) && caller && !caller->user.USjobview.IsEmpty() && in->jobs) {
        // The JobView's jobs are offered, to be fixed only if kept.
        Error qe;
        DmJobQuery query(caller->user.USjobview, in->jobs->GetSpec(), &qe);
        if (!qe.Test()) {
            DbLockSet ls(dm->Env());
            DbTable *jt = ls.GetDb(TBL_JOB, DbLockSet::READ);
            if (!ls.Lock(e)) return;
            DbCursor c(jt);
            c.Position(nullptr);
            DmrJob j;
            std::vector<DmrJob> all;
            while (c.Next(&j, &qe)) {
                all.push_back(j);
                j = DmrJob();
            }
            // The job rows were all gathered first, so no job body is read while the cursor is in
            // the middle of its scan.
            for (const DmrJob &row : all) {
                if (qe.Test()) break;
                JobSpecData body(false);
                in->jobs->ReadBody(row.JOjob, body, &qe);
                std::vector<DmJobQuery::Field> fields;
                for (const JobSpecData::Value &v : body.body) fields.push_back({v.code, &v.text});
                if (!query.Matches(fields)) continue;
                ChangeJobRow r;
                r.fix.FXjob.Set(row.JOjob);
                r.fix.FXstatus.Set("ignore");
                r.job = row;
                d->jobRows.push_back(r);
            }
        }
        // The cause is copied first and BadJobView is set on top of it, so the user sees both.
        if (qe.Test()) {
            *e = qe;
            e->Set(MsgChangeForm::BadJobView);
            return;
        }
    }
    // Change 0 is the default change, and only the caller's own files in it are offered.
    ChangeFiles(0, true, d->files, e);
    if (e->Test()) return;
    // A submit without files is no error here; the flag carries that outcome.
    if (in->submitMode && !d->files.Count()) nothingToEdit = true;
    loaded = true;
}

void ChangeMgr::LoadExisting(const StrPtr &formName, ChangeSpecData *d, Error *e) {
    int number = 0;
    DmvParseChange(number, formName, e);
    if (e->Test()) return;
    if (!dm->GetChange(number, d->change, 0, e)) return;
    // The description is looked up by the key stored in the change row, not by the change number.
    d->desc.DEkey = d->change.CHkey;
    if (!dm->GetDesc(d->desc, 0, e)) return;
    d->type = (d->change.CHstatus & CH_RESTRICTED) ? 1 : 0;
    {
        DbLockSet ls(dm->Env());
        DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
        DbTable *jobs = ls.GetDb(TBL_JOB, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        FixesWithJobs(fixrev, jobs, number, d->jobRows, e);
        if (e->Test()) return;
    }
    ChangeFiles(number, false, d->files, e);
    if (e->Test()) return;

    const DmrChange &ch = d->change;
    bool submitted = ch.CHstatus & CH_SUBMITTED;
    bool owner = caller && Same(ch.CHuser, caller->user.USuser);
    if (in->hasNewUser && submitted) {
        e->Set(MsgChangeForm::UserOfCommitted);
        return;
    }
    if (in->updateSubmitted && submitted && !owner) {
        e->Set(MsgChangeForm::OwnerOnly) << FmtChangeTitle(ch.CHchange) << ch.CHuser;
        return;
    }
    // Editing takes the owner, and for a submitted change also updateSubmitted. An owner who opens
    // a submitted change without it can just look. Force does not alter this flag; it is weighed
    // separately in the test below.
    viewOnly = !owner || (submitted && !in->updateSubmitted);
    if (in->hasNewType && viewOnly && !d->force) {
        e->Set(submitted ? MsgChangeForm::OwnerOnlyU : MsgChangeForm::OwnerOnlyF)
            << FmtChangeTitle(ch.CHchange) << ch.CHuser;
        return;
    }
    isPublic = !(ch.CHstatus & CH_RESTRICTED);
    bool shelved = ch.CHstatus & CH_SHELVED;
    // The promoted and unsubmitted bits, like the access time, count only while the change is
    // shelved; otherwise the values stay false or 0 and ExtraTags leaves them out.
    promoted = shelved && (ch.CHstatus & CH_PROMOTED);
    unsubmitted = shelved && (ch.CHstatus & CH_UNSUBMITTED);
    shelfAccess = shelved ? ch.CHaccess : 0;
    loaded = true;

    // The caller still gets the form, but its description is replaced by the restricted notice
    // unless force is set, the caller owns the change, or at least one of its files is visible to
    // them.
    if ((ch.CHstatus & CH_RESTRICTED) && !in->force && !owner && !MayListChange(ch, e)) {
        if (e->Test()) return;
        d->desc.DEdesc.Set(MsgChangeForm::RestrictedDesc.fmt);
    }
}

bool ChangeMgr::MayListChange(const DmrChange &ch, Error *e) {
    DmFileArgs *fa = in->fileArgs;
    // The list map comes first and the access map is the fallback. With neither, the answer is no.
    ViewMap *list = fa ? fa->ListMap() : nullptr;
    if (!list) list = fa ? fa->AccessMap() : nullptr;
    if (!list) return false;
    DbLockSet ls(dm->Env());
    if (ch.CHstatus & CH_SUBMITTED) {
        // The root path can settle the answer without a row being read: a root the map does not
        // cover means no, and a root that passes means yes. Otherwise the files are tested one by
        // one until one is visible.
        if (ch.CHroot.IsEmpty() || !ViewMap::CoversPath(*list, 0, ch.CHroot)) return false;
        if (list->Check(0, ch.CHroot)) return true;
        DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
        if (!ls.Lock(e)) return false;
        DmrRevCx pos;
        pos.RXchange = ch.CHchange;
        DbCursor c(cx);
        c.Position(&pos);
        DmrRevCx r;
        while (c.Next(&r, e)) {
            if (r.RXchange != ch.CHchange) break;
            if (list->Check(0, r.RXdfile)) return true;
            r = DmrRevCx();
        }
        return false;
    }
    // A pending change without shelved files has none to test, so it stays hidden.
    if (!(ch.CHstatus & CH_SHELVED)) return false;
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    StrBuf prefix;
    // The rows of TBL_WORKINGX carry the change number in the place of the client name: change 12
    // is scanned under "//12/", which does not match "//123/".
    prefix << "//" << ch.CHchange << "/";
    bool visible = false;
    DmScanPrefix(
        wx, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            visible = list->Check(0, w.WOdfile);
            // One visible file is enough, so the scan stops there.
            return !visible;
        },
        e);
    return visible;
}

void ChangeMgr::ExtraTags(StrDict *reply) {
    if (!loaded || !reply) return;
    if (isPublic) reply->SetVar("Type", "public");
    int n = 0;
    auto extra = [&](const char *tag, const char *tagType, const StrPtr &value) {
        // The number grows just for tags that are sent, so the sequence has no gaps: a change that
        // is unsubmitted but not promoted sends IsUnsubmitted as extraTag0.
        StrBuf t, ty;
        t << "extraTag" << n;
        ty << "extraTagType" << n;
        reply->SetVar(t, StrRef(tag));
        reply->SetVar(ty, StrRef(tagType));
        reply->SetVar(StrRef(tag), value);
        n++;
    };
    if (promoted) extra("IsPromoted", "int", StrRef("1"));
    if (unsubmitted) extra("IsUnsubmitted", "int", StrRef("1"));
    if (shelfAccess) extra("shelveAccess", "date", DmvFmtDate(shelfAccess));
}

// Gives the real differences once Validate has run for an existing change. Before that, jobRows
// still holds every job of the form and fixesToRemove has not been filled by it.
void ChangeMgr::PendingFixes(SpecData *data, std::vector<StrBuf> &added, std::vector<StrBuf> &removed) {
    auto *d = static_cast<ChangeSpecData *>(data);
    for (const ChangeJobRow &r : d->jobRows) added.emplace_back(r.fix.FXjob);
    for (const ChangeJobRow &r : d->fixesToRemove) removed.emplace_back(r.fix.FXjob);
}

// --- Validation --------------------------------------------------------------

void ChangeMgr::Validate(SpecData *data, Error *e) {
    auto *d = static_cast<ChangeSpecData *>(data);
    DmrChange &ch = d->change;
    const StrPtr &me = caller ? caller->user.USuser : StrRef::Null();

    if (in->hasNewUser) {
        ch.CHuser.Set(in->newUser);
        DmvValidateName(ch.CHuser, NameOpts, e);
        if (e->Test()) return;
    }
    bool userKnown = ch.CHuser.IsEmpty() || Same(ch.CHuser, me);
    if (!userKnown) {
        DmrUser u;
        // A failed lookup just means that the user is unknown, so its error is dropped. The answer
        // matters further down, if the change gets a different user without force.
        Error ue;
        userKnown = dm->GetUser(ch.CHuser, u, &ue);
    }

    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    ls.GetDb(TBL_CHANGEIDX, DbLockSet::READ);
    ls.GetDb(TBL_JOB, DbLockSet::READ);
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
    DbTable *jobs = ls.GetDb(TBL_JOB, DbLockSet::READ);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;

    if (in->hasNewDesc) d->desc.DEdesc.Set(in->newDesc);
    if (in->hasNewType) {
        int t = 0;
        DmvParseChangeType(t, in->newType, e);
        if (e->Test()) return;
        if (t == 1) ch.CHstatus |= CH_RESTRICTED;
        else ch.CHstatus &= ~CH_RESTRICTED;
    }

    DmrChange stored;
    // A new change gets a made-up stored row, so that the comparisons below serve both cases. Its
    // client and user are the caller's, and its submitted bit is copied from the form so that the
    // status test cannot fail.
    if (d->isNew) {
        if (caller) {
            stored.CHclient.Set(caller->ClientName());
            stored.CHuser.Set(me);
        }
        stored.CHstatus = ch.CHstatus & CH_SUBMITTED;
        stored.CHdate = (int)time(nullptr);
    } else {
        if (!dm->GetChange(ch.CHchange, stored, 0, e)) return;
        if (!d->force) {
            if ((stored.CHstatus & CH_SUBMITTED) && !in->updateSubmitted) {
                e->Set(MsgChangeForm::UpdateCommitted) << DmvFmtChange(ch.CHchange);
                return;
            }
            if (!Same(stored.CHuser, me)) {
                e->Set(MsgChangeForm::OwnerOnly) << FmtChangeTitle(ch.CHchange) << stored.CHuser;
                return;
            }
        }
    }

    if (!ch.CHidentity.IsEmpty()) {
        DmrChange other;
        Error ie;
        // Finding the identity on the change being edited is no conflict; for a new change any
        // match is one.
        if (dm->GetChangeIdentity(ch.CHidentity, other, 0, &ie) && (d->isNew || other.CHchange != ch.CHchange)) {
            StrBuf title(FmtChangeTitle(d->isNew ? 0 : ch.CHchange));
            if (d->isNew) title.Set("Change new");
            e->Set(MsgChangeForm::IdentityUsed) << title << ch.CHidentity << FmtChangeTitleLower(other.CHchange);
            return;
        }
    }

    // Filled in before the comparisons below, so a field the form left out counts as unchanged.
    if (ch.CHclient.IsEmpty()) ch.CHclient.Set(stored.CHclient);
    if (ch.CHuser.IsEmpty()) ch.CHuser.Set(stored.CHuser);
    // The date changes only with force, when the form gave one.
    if (!d->force || !ch.CHdate) ch.CHdate = stored.CHdate;
    if ((stored.CHstatus & CH_SUBMITTED) || (stored.CHstatus & CH_UNSUBMITTED)) ch.CHroot.Set(stored.CHroot);
    if (!d->isNew) {
        // These columns come from the stored row; SetValue takes none of them from the form.
        ch.CHkey = stored.CHkey;
        ch.CHaccess = stored.CHaccess;
        ch.CHimporter.Set(stored.CHimporter);
    }

    bool clientDiffers = !Same(ch.CHclient, stored.CHclient);
    bool userDiffers = !Same(ch.CHuser, stored.CHuser);
    bool storedSubmitted = stored.CHstatus & CH_SUBMITTED;
    // The form cannot move a change between pending and submitted, not even with force, which here
    // just selects the message.
    if ((ch.CHstatus & CH_SUBMITTED) != (stored.CHstatus & CH_SUBMITTED)) {
        e->Set(d->force ? MsgChangeForm::NoChangeClientStatus : MsgChangeForm::NoChangeAll);
        return;
    }
    if (storedSubmitted && userDiffers && !d->force) {
        e->Set(MsgChangeForm::NoChangeAll);
        return;
    }
    // Force lets a submitted change go to another user, but not to another client.
    if (storedSubmitted && clientDiffers) {
        e->Set(d->force ? MsgChangeForm::NoChangeClientStatus : MsgChangeForm::NoChangeAll);
        return;
    }
    // Silence about the type keeps a restricted change restricted; opening it up takes an explicit
    // type from the form or the command.
    if (!d->typeGiven && !in->hasNewType && (stored.CHstatus & CH_RESTRICTED)) ch.CHstatus |= CH_RESTRICTED;
    if (userDiffers && !d->force && !userKnown) {
        e->Set(MsgDmIdent::NoSuchUser) << ch.CHuser;
        return;
    }
    // Opened files are tied to the client, so they block a new client in every case, and a new
    // user unless force is set. Both the files the form lists and those opened in the stored
    // client count.
    if (clientDiffers || (userDiffers && !d->force)) {
        DbArray open(*GetSchemas().working);
        if (!d->isNew) ClientRows(wt, dm->WorkingTable(), stored.CHclient, ch.CHchange, nullptr, nullptr, open, e);
        if (e->Test()) return;
        if (d->files.Count() || open.Count()) {
            e->Set(clientDiffers ? MsgChangeForm::FilesOpenClient : MsgChangeForm::FilesOpenUser);
            return;
        }
    }
    bool local = true;
    if (in->distributed && !storedSubmitted && !d->isNew) {
        CheckLocality(d, stored, clientDiffers, local, e);
        if (e->Test()) return;
    }

    // The common status goes on before the comparison with the stored fixes, so that a changed
    // status is noticed.
    if (d->jobStatusGiven)
        for (ChangeJobRow &r : d->jobRows) r.fix.FXstatus.Set(d->jobStatus);

    if (!d->isNew) {
        // Starts with all stored fixes and cancels those the form also has. With job1, job2 stored
        // and job2, job3 in the form, jobRows ends as job3, to add, and fixesToRemove as job1.
        d->fixesToRemove.clear();
        FixesWithJobs(fixrev, jobs, ch.CHchange, d->fixesToRemove, e);
        if (e->Test()) return;
        // The status takes part only if the form or the command gave one. Otherwise the status
        // SetValue filled in, say "closed", would make a stored "open" fix look changed.
        bool withStatus = spec->Find(209) || d->jobStatusGiven;
        auto cmp = [withStatus](const ChangeJobRow &a, const ChangeJobRow &b) { return CompareJobs(a, b, withStatus); };
        auto less = [&](const ChangeJobRow &a, const ChangeJobRow &b) { return cmp(a, b) < 0; };
        std::sort(d->jobRows.begin(), d->jobRows.end(), less);
        std::sort(d->fixesToRemove.begin(), d->fixesToRemove.end(), less);
        RemoveCommon(d->jobRows, d->fixesToRemove, cmp);
    }

    const DbRecord byPath = ByDepotFile(d->files);
    d->files.Sort(byPath);
    if (!d->isNew && !storedSubmitted) {
        // Cancelling the common rows leaves in filesToRemove what is opened in the change but no
        // longer listed, and in files what is listed but not yet in the change. With a, b opened
        // and b, c listed, a is to be removed and c is left to find.
        d->filesToRemove.Clear();
        ClientRows(wt, dm->WorkingTable(), caller ? caller->ClientName() : StrRef::Null(), ch.CHchange, nullptr,
                   nullptr, d->filesToRemove, e);
        if (e->Test()) return;
        d->filesToRemove.Sort(byPath);
        d->files.RemoveCommon(d->filesToRemove, byPath);
    }
    if (!storedSubmitted && d->files.Count()) {
        // Default-change rows the form lists move in; listed rows that
        // match nothing stay in files.
        d->filesToAdd.Clear();
        if (caller)
            ClientRows(wt, dm->WorkingTable(), caller->ClientName(), 0, &caller->user.USuser, nullptr, d->filesToAdd,
                       e);
        if (e->Test()) return;
        d->filesToAdd.Sort(byPath);
        // Keeps the full working rows of the default change, not the path-only rows that came from
        // the form.
        d->filesToAdd.Intersect(d->files, byPath);
        // RemoveCommon takes the shared rows out of both lists, so it works on a copy and
        // filesToAdd keeps its rows.
        DbArray matched(*GetSchemas().working);
        matched.CopyFrom(d->filesToAdd);
        matched.Sort(byPath);
        d->files.RemoveCommon(matched, byPath);
    }
    // What is left is not opened by the caller in the default change or already in this one. For a
    // submitted change neither step above ran, so any listed file fails here.
    if (d->files.Count()) {
        e->Set(MsgChangeForm::NotOpened);
        return;
    }
    // Placed after the differences are known: a change whose client belongs to another server can
    // still get a new description, as long as no file or fix moves.
    if (in->distributed && !storedSubmitted && !d->isNew && !local &&
        (!d->fixesToRemove.empty() || !d->jobRows.empty() || d->filesToRemove.Count() || d->filesToAdd.Count())) {
        e->Set(MsgChangeForm::NotLocal) << DmvFmtChange(stored.CHchange);
        return;
    }
    // For such a client, files and jobs missing from the form stay in the change; additions still
    // go through.
    if (in->oldGui) {
        d->filesToRemove.Clear();
        d->fixesToRemove.clear();
    }
    // An existing change keeps its description key, so the text is stored under the key its change
    // row names.
    if (!d->isNew) d->desc.DEkey = stored.CHkey;
    name.Set(DmvFmtChange(d->isNew ? 0 : ch.CHchange));
}

void ChangeMgr::CheckLocality(ChangeSpecData *d, const DmrChange &stored, bool clientDiffers, bool &local, Error *e) {
    DmrDomain client;
    Error ge;
    // Without a stored client there is nothing to decide: the lookup error is dropped and local
    // keeps the true that Validate gave it.
    if (!dm->GetDomain('c', stored.CHclient, client, 0, &ge)) return;
    DmrDomain newClient;
    if (clientDiffers && !dm->GetDomain('c', d->change.CHclient, newClient, 0, e)) {
        if (!e->Test()) e->Set(MsgDm16::UnknownDomain) << "Client" << d->change.CHclient << "client";
        return;
    }
    // A client without a server id belongs to the commit server; one with an id belongs to the
    // server of that name.
    if (client.DOserverid.IsEmpty()) local = in->commitServer;
    else local = Same(client.DOserverid, in->serverId);
    if (!clientDiffers) return;
    if (!local) {
        // Both messages go into the same error: the change is not local, and the client that ties
        // it elsewhere.
        e->Set(MsgChangeForm::NotLocal) << DmvFmtChange(stored.CHchange);
        e->Set(MsgChangeForm::NotRestrictedHere) << stored.CHclient;
        return;
    }
    // The same ownership rule, turned round for the new client: a local change may not be handed
    // to a client of another server.
    bool boundElsewhere =
        newClient.DOserverid.IsEmpty() ? !in->commitServer : !Same(newClient.DOserverid, in->serverId);
    if (boundElsewhere) dm->RestrictedError(newClient.DOname, StrRef("Client"), newClient.DOserverid, in->serverId, e);
}
