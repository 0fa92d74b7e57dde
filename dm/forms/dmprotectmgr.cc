// The protections form.
#include "dm/forms/dmprotectmgr.h"

#include <cstring>
#include <ctime>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgfileargs.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabusers.h"
#include "support/strarray.h"
#include "support/tunables.h"

namespace {

// Turns protection rows into form lines and back, then checks and stores them. Load fills the row
// array in ProtectSpecData and GetValue prints from it; for an edited form, SetValue and
// SetValueComment append to it in form order, and Validate, then Save, work on the result.
// Comments sit in the same array as entries, so code that looks at access has to step over them.
// An empty SubPath means the whole table and a non-empty one a delegated section, with different
// rights and checks. Save also collects the dropped sub-tables, which DroppedSubTable hands out
// until the next save.
enum { FIELD_PROTECTIONS = 501, FIELD_SUBPATH = 502, FIELD_UPDATE = 503 };
constexpr int NameOpts = 45, HostOpts = 37, PathOpts = 100;

const DmrProtect &Row(const DbArray &a, int i) { return *(const DmrProtect *)a.Get(i); }
bool IsComment(const DmrProtect &r) { return r.PRgroup == PK_COMMENT || r.PRgroup == PK_LINE_COMMENT; }

// The text of a comment after its "##".
StrRef CommentText(const StrPtr &c) {
    // The blank after the marks is part of the text: "## build" is kept as " build". Text without
    // the marks is taken whole.
    if (c.Length() >= 2 && !memcmp(c.Text(), "##", 2)) return StrRef(c.Text() + 2, c.Length() - 2);
    return StrRef(c.Text(), c.Length());
}

}   // namespace

void ConvertAdminComments(const DbArray &from, DbArray &to) {
    for (int i = 0; i < from.Count(); i++) {
        // Works on a copy, so the source rows stay as they were read.
        DmrProtect r = Row(from, i);
        if (r.PRgroup == PK_GROUP && r.PRuser == "_" && r.PRhost == "comment") {
            StrBuf text;
            // Gives the text the leading blank that CommentText leaves in front of a typed
            // comment: "see ops" becomes " see ops". Text that starts with a blank or tab, or is
            // empty, gets none.
            if (!r.PRdfile.IsEmpty() && r.PRdfile.Text()[0] != ' ' && r.PRdfile.Text()[0] != '\t') text.Set(" ");
            text.Append(r.PRdfile);
            r.PRgroup = PK_LINE_COMMENT;
            r.PRdfile.Set(text);
            r.PRuser.Clear();
            r.PRhost.Clear();
            DmSetRowRight(r, DmRight());
            r.PRmapflag = 0;
        }
        to.New(&r);
    }
}

// A lent array is filled in place and stays the lender's; otherwise one is made and owned here, so
// rows is not null afterwards. The time is taken once, which gives the rows parsed from one form
// the same date.
ProtectSpecData::ProtectSpecData(DbArray *l, bool show)
    : rows(l), lent(l != nullptr), now((int)time(nullptr)), showUpdate(show) {
    if (!rows) {
        owned = std::make_unique<DbArray>(*GetSchemas().protect);
        rows = owned.get();
    }
}

// Defined here because the header only declares DbArray, and unique_ptr needs the full type to
// delete it.
ProtectSpecData::~ProtectSpecData() = default;

bool ProtectSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) {
    switch (sd->code) {
    case FIELD_SUBPATH:
        if (x || subPath.IsEmpty()) return false;
        words.Put(subPath);
        return true;
    case FIELD_UPDATE: {
        // The first row's date stands for the whole table; Validate compares against the same row.
        // An empty table or a zero date shows no Update field.
        if (x || !showUpdate || !rows->Count() || !Row(*rows, 0).PRupdate) return false;
        words.Put(DmvFmtDate(Row(*rows, 0).PRupdate));
        return true;
    }
    case FIELD_PROTECTIONS: break;
    default: return false;
    }
    if (x == 0) consumed = 0;
    int i = x + consumed;
    if (i >= rows->Count()) return false;
    const DmrProtect &r = Row(*rows, i);
    // A line comment gets here when no entry stands right before it, for instance as the second of
    // two after one entry. It then prints on a line of its own.
    if (IsComment(r)) {
        cmt.Set(r.PRdfile);
        // An empty comment still shows its "##".
        if (cmt.IsEmpty()) cmt.Set(" ");
        return true;
    }
    words.Put(FmtProtectLevel(r.PRperm));
    words.Put(StrRef(r.PRgroup == PK_GROUP ? "group" : "user"));
    words.Put(r.PRuser);
    words.Put(r.PRhost);
    // Every map mark, "&" among them, as it is read back.
    StrBuf *path = words.Put(DmvFmtMapFlag(r.PRmapflag));
    // Appended to the word that holds the map mark, so that mark and path form the single fifth
    // word SetValue expects.
    path->Append(r.PRdfile);
    if (i + 1 < rows->Count() && Row(*rows, i + 1).PRgroup == PK_LINE_COMMENT) {
        cmt.Set(Row(*rows, i + 1).PRdfile);
        if (cmt.IsEmpty()) cmt.Set(" ");
        consumed++;
    }
    return true;
}

void ProtectSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    if (sd->code == FIELD_SUBPATH) {
        // The rows copy subPath as they are parsed, so this field has to arrive before the
        // protections.
        if (words.Count()) subPath.Set(*words.Get(0));
        return;
    }
    if (sd->code == FIELD_UPDATE) {
        // When Update is not shown the date stays 0, which turns off the stale-form check in
        // Validate.
        if (showUpdate && words.Count()) DmvParseDate(update, *words.Get(0), e);
        return;
    }
    // An entry needs level, indicator, user, host and path; a shorter line is passed over without
    // an error.
    if (sd->code != FIELD_PROTECTIONS || words.Count() < 5) return;
    DmrProtect r;
    const StrPtr &indicator = *words.Get(1);
    if (indicator != "user" && indicator != "group") {
        e->Set(MsgDmUserForms::BadIndicator) << indicator;
        return;
    }
    DmvParsePerm(r.PRperm, *words.Get(0), e);
    // Here and below, the first error ends the method before the row is appended, so a half-parsed
    // entry does not reach the array.
    if (e->Test()) return;
    r.PRgroup = indicator == "group" ? PK_GROUP : PK_USER;
    r.PRuser.Set(*words.Get(2));
    DmvValidateName(r.PRuser, NameOpts, e);
    if (e->Test()) return;
    r.PRhost.Set(*words.Get(3));
    DmvValidateName(r.PRhost, HostOpts, e);
    if (e->Test()) return;
    StrRef path(*words.Get(4));
    // Has to run before PRdfile is set: the mark goes to PRmapflag and the path is stored as this
    // call leaves it.
    r.PRmapflag = DmvParseMapFlagPrefix(path);
    r.PRdfile.Set(path);
    DmvValidateName(r.PRdfile, PathOpts, e);
    if (e->Test()) return;
    r.PRsubpath.Set(subPath);
    r.PRupdate = now;
    // The count before the append is the row's own index, 0 for the first. Comments take numbers
    // from the same series.
    r.PRseq = rows->Count();
    rows->New(&r);
}

void ProtectSpecData::SetValueComment(SpecElem *sd, int, const StrPtr &c, int wholeLine, Error *) {
    // A lent array receives entries alone, so comments take no sequence numbers there.
    if (sd->code != FIELD_PROTECTIONS || lent) return;
    DmrProtect r;
    // GetValue ties a line comment to the row just before it, so this call has to come right after
    // the SetValue of its entry.
    r.PRgroup = wholeLine ? PK_COMMENT : PK_LINE_COMMENT;
    r.PRdfile.Set(CommentText(c));
    r.PRsubpath.Set(subPath);
    r.PRupdate = now;
    r.PRseq = rows->Count();
    rows->New(&r);
}

ProtectMgr::ProtectMgr(Dm *d, DmCaller *c, DmSpecMsg *m, bool super, bool convert, bool show, bool old, DbArray *l,
                       Error *e)
    : DmSpecMgr(d, c, m, SPK_PROTECT, e),
      callerSuper(super),
      convertComments(convert),
      showUpdate(show),
      oldAdmin(old),
      lend(l),
      dropped(std::make_unique<DbArray>(*GetSchemas().protect)) {}

ProtectMgr::~ProtectMgr() = default;

SpecData *ProtectMgr::MakeSpecData(bool, bool, Error *) { return new ProtectSpecData(lend, showUpdate); }

// Save puts the SubPath in name, so after a save the word is "protect" for the whole table and
// "protects" for a section.
const char *ProtectMgr::SpecName() { return name.IsEmpty() ? "protect" : "protects"; }

const DmrProtect *ProtectMgr::DroppedSubTable(int i) const { return (const DmrProtect *)dropped->Get(i); }

void ProtectMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *p = static_cast<ProtectSpecData *>(data);
    // The form's name is the SubPath; without one the whole table is loaded.
    p->subPath.Set(formName ? *formName : StrRef::Null());
    DbArray &rows = p->Rows();
    if (convertComments) {
        // The conversion copies from one array to another, so the stored rows are read into a
        // scratch array first. If that read fails, the form's rows are untouched.
        DbArray scratch(*GetSchemas().protect);
        dm->ProtectRowsForPath(p->subPath, scratch, e);
        if (e->Test()) return;
        ConvertAdminComments(scratch, rows);
    } else {
        dm->ProtectRowsForPath(p->subPath, rows, e);
        if (e->Test()) return;
    }
    // Tested after the conversion, so a comment made there is refused as well as a stored one.
    if (oldAdmin) {
        for (int i = 0; i < rows.Count(); i++)
            if (IsComment(Row(rows, i))) {
                e->Set(MsgDmUserForms::OldAdminComments);
                return;
            }
    }
    // The default rows are for an empty whole table; an empty section is shown empty.
    if (rows.Count() || !p->subPath.IsEmpty()) return;

    // A new server: everyone may write, the command's user is super.
    DmrProtect r;
    DmSetRowRight(r, PB_WRITE_ALL);
    r.PRuser.Set("*");
    r.PRhost.Set("*");
    r.PRdfile.Set("//...");
    r.PRupdate = p->now;
    DmvValidateName(r.PRuser, NameOpts, e);
    DmvValidateName(r.PRhost, HostOpts, e);
    if (e->Test()) return;
    rows.New(&r);
    // The same variable serves for the second row: host, path and date carry over, while sequence,
    // right and user change.
    r.PRseq = 1;
    DmSetRowRight(r, PB_ALL);
    if (caller) r.PRuser.Set(caller->user.USuser);
    else r.PRuser.Set("*");
    DmvValidateName(r.PRuser, NameOpts, e);
    if (e->Test()) return;
    rows.New(&r);
}

// Settles first whether the form is stale, then who may save, then whether the rows are
// acceptable. The first problem found is reported in e and ends the check.
void ProtectMgr::Validate(SpecData *data, Error *e) {
    auto *p = static_cast<ProtectSpecData *>(data);
    DbArray &rows = p->Rows();

    // Refuses a form edited from an older table: if it carried one date and the first stored row
    // now has another, somebody saved in between. An empty stored table or a zero date has nothing
    // to compare and passes.
    if (p->update) {
        DbArray stored(*GetSchemas().protect);
        dm->ProtectRowsForPath(p->subPath, stored, e);
        if (e->Test()) return;
        if (stored.Count() && Row(stored, 0).PRupdate && Row(stored, 0).PRupdate != p->update) {
            e->Set(MsgDmIdent::ReadOnlyAlways) << "Update" << DmvFmtDate(Row(stored, 0).PRupdate) << "protections";
            return;
        }
    }

    if (!p->subPath.IsEmpty()) {
        // The section's owner (or a super user) only, whatever the form.
        const DmRight access =
            caller && caller->protections ? dm->OwnerAccess(*caller->protections, p->subPath, e) : DmRight();
        if (e->Test()) return;
        if (access.IsNone() && !callerSuper) {
            e->Set(MsgFileArgs::NoPermissionForOperation);
            return;
        }
        if (!rows.Count()) return;
        // With the tunable set a section may grant admin but not super; without it admin is
        // refused too. An owner entry is refused in both cases, so sections do not nest.
        const DmRight forbidden = Tunables::Get(TN_DM_SUBPROTECTS_GRANT_ADMIN) ? PB_SUPER : PB_ADMIN;
        // Drops the final "..." but keeps the slash: "//depot/a/..." gives "//depot/a/", which
        // "//depot/ab/x" does not start with. The length test keeps a shorter SubPath from giving
        // a negative length.
        StrRef prefix(p->subPath.Text(), p->subPath.Length() >= 3 ? p->subPath.Length() - 3 : 0);
        for (int i = 0; i < rows.Count(); i++) {
            const DmrProtect &r = Row(rows, i);
            if (IsComment(r)) continue;
            if (const DmRight granted = DmRowRight(r); granted.Grants(forbidden) || granted == PB_OWNER) {
                e->Set(MsgDmUserForms::SubTableMode) << FmtProtectLevel(r.PRperm);
                return;
            }
            if (StrPtr::SCompareN(prefix, r.PRdfile)) {
                e->Set(MsgDmUserForms::SubTablePath) << p->subPath;
                return;
            }
        }
        return;
    }

    // The whole table is a super user's alone: an owner who sends back a
    // form without its SubPath must not replace it.
    if (!callerSuper) {
        e->Set(MsgFileArgs::NoPermissionForOperation);
        return;
    }
    // An empty table needs no super entry; Load answers it with the default rows.
    if (!rows.Count()) return;

    bool super = false;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrProtect &r = Row(rows, i);
        if (IsComment(r)) continue;
        if (DmRowRight(r) == PB_OWNER) {
            const StrPtr &path = r.PRdfile;
            const int n = path.Length();
            // Map flag 1 marks an exclusion. It cannot delegate a section, and further down it
            // does not count as granting super.
            if (r.PRmapflag == 1) {
                e->Set(MsgDmUserForms::OwnerExclusion);
                return;
            }
            // The length is tested first because the comparison starts four characters before the
            // end. "//depot/a/..." passes and "//depot/a..." does not.
            if (n < 4 || strcmp(path.Text() + n - 4, "/...")) {
                e->Set(MsgDmUserForms::OwnerPathEnd);
                return;
            }
            if (path == "//...") {
                e->Set(MsgDmUserForms::OwnerPathAll);
                return;
            }
            StrBuf inner;
            inner.Set(path.Text(), n - 3);
            if (strchr(inner.Text(), '*') || strstr(inner.Text(), "...")) {
                e->Set(MsgDmUserForms::OwnerPathWild);
                return;
            }
            // Looking at the earlier rows is enough, as a pair of equal paths is met when the
            // later one is reached.
            for (int j = 0; j < i; j++) {
                const DmrProtect &o = Row(rows, j);
                if (!IsComment(o) && DmRowRight(o) == PB_OWNER && !StrPtr::SCompare(o.PRdfile, path)) {
                    e->Set(MsgDmUserForms::OwnerPathTwice) << path;
                    return;
                }
            }
        }
        if (!super && r.PRmapflag != 1 && DmRowRight(r).Grants(PB_SUPER)) {
            if (r.PRgroup == PK_USER) {
                super = true;
            } else {
                // A group counts when it has members; an empty one makes nobody super, so the
                // search goes on with the next rows.
                DbArray members(*GetSchemas().group);
                dm->GetGroup(r.PRuser, members, nullptr, e);
                if (e->Test()) return;
                super = members.Count() > 0;
            }
        }
    }
    if (!super) e->Set(MsgDmUserForms::LastSuper);
}

int ProtectMgr::Save(SpecData *data, Error *e) {
    auto *p = static_cast<ProtectSpecData *>(data);
    name.Set(p->subPath);
    // Forgets the sub-tables of an earlier save, so that DroppedSubTable speaks for this one.
    dropped->Clear();
    bool changed = dm->UpdateOwnedProtections(p->subPath, p->Rows(), *dropped, showUpdate ? p->update : 0, e);
    if (e->Test()) return 0;
    // The outcome message travels in e as well, which is why failures have to be tested for before
    // this point.
    e->Set(changed ? MsgDmUserForms::ProtectSaved : MsgDmUserForms::ProtectNotChanged);
    return changed;
}
