// The trigger table form.
#include "dm/forms/dmtrigform.h"

#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/ident/msgdmident.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"
#include "schema/vocabusers.h"
#include "support/regex.h"
#include "support/strarray.h"
#include "support/strops.h"

namespace {

enum { FIELD_TRIGGERS = 551 };
constexpr int PathOpts = 0x64;

bool TypeIs(int type, const char *name) { return DmvFmtTrigger(type) == StrRef(name); }

bool OneOf(const StrPtr &v, const char *const *list) {
    for (; *list; ++list)
        if (v == StrRef(*list)) return true;
    return false;
}

// clang-format off
const char *const formTypes[] = {"branch", "change", "client", "depot", "group",  "job",    "label",
                                 "protect", "spec",  "triggers", "typemap", "user", "stream", "server", nullptr};
// clang-format on

// The depot of a depot path: its first component.
void DepotOf(const StrPtr &path, StrBuf &out) {
    out.Clear();
    if (path.Length() < 2 || memcmp(path.Text(), "//", 2)) return;
    const char *p = path.Text() + 2, *end = path.End();
    const char *slash = (const char *)memchr(p, '/', (size_t)(end - p));
    out.Set(p, (int)((slash ? slash : end) - p));
}

}   // namespace

TriggerSpecData::TriggerSpecData() : rows(std::make_unique<DbArray>(*GetSchemas().trigger)) {}

TriggerSpecData::~TriggerSpecData() = default;

bool TriggerSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    if (sd->code != FIELD_TRIGGERS) return false;
    const DmrTrigger *r = (const DmrTrigger *)rows->Get(x);
    if (!r) return false;
    words.Put(r->TRname);
    words.Put(DmvFmtTrigger(r->TRtrigger));
    StrBuf *path = words.Put(DmvFmtMapFlag(r->TRmapflag));
    path->Append(r->TRdfile);
    words.Put(r->TRaction);
    return true;
}

void TriggerSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    if (sd->code != FIELD_TRIGGERS || words.Count() < 4) return;
    DmrTrigger r;
    r.TRseq = rows->Count();
    r.TRname.Set(*words.Get(0));
    int type = 0;
    DmvParseTrigger(type, *words.Get(1), e);
    if (e->Test()) return;
    r.TRtrigger = type;
    StrRef path(*words.Get(2));
    r.TRmapflag = DmvParseMapFlagPrefix(path);
    r.TRdfile.Set(path);
    DmvValidateName(r.TRdfile, PathOpts, e);
    if (e->Test()) return;
    r.TRaction.Set(*words.Get(3));

    if (TypeIs(type, "form-in") || TypeIs(type, "form-out") || TypeIs(type, "form-save") ||
        TypeIs(type, "form-delete") || TypeIs(type, "form-commit")) {
        // Form triggers exist for these kinds only: remote, repo and LDAP
        // forms, and the protections sub-tables ("protects"), run none, as
        // no line can name them.
        if (!OneOf(r.TRdfile, formTypes)) {
            e->Set(MsgSchema::InvalidWord) << "form type" << r.TRdfile;
            return;
        }
    } else if (TypeIs(type, "fix-add") || TypeIs(type, "fix-delete")) {
        if (r.TRdfile != "fix") {
            e->Set(MsgSchema::InvalidWord) << "fix path" << r.TRdfile;
            return;
        }
    } else if (TypeIs(type, "auth-pre-2fa") || TypeIs(type, "auth-init-2fa") || TypeIs(type, "auth-check-2fa")) {
        int bit = TypeIs(type, "auth-pre-2fa") ? 1 : TypeIs(type, "auth-init-2fa") ? 2 : 4;
        if (secondFactor & bit) {
            e->Set(MsgDmSpec::OneTriggerOfType) << DmvFmtTrigger(type);
            return;
        }
        secondFactor |= bit;
        if (r.TRdfile != "auth") {
            e->Set(MsgSchema::InvalidWord) << "auth path" << r.TRdfile;
            return;
        }
    } else if (TypeIs(type, "auth-check") || TypeIs(type, "auth-check-sso") || TypeIs(type, "auth-set") ||
               TypeIs(type, "service-check")) {
        if (r.TRdfile != "auth") {
            e->Set(MsgSchema::InvalidWord) << "auth path" << r.TRdfile;
            return;
        }
    }
    rows->New(&r);
}

TriggerMgr::TriggerMgr(Dm *d, DmCaller *c, DmServices *s, DmSpecMsg *m, const StrArray *cmds, Error *e)
    : DmSpecMgr(d, c, m, SPK_TRIGGERS, e), services(s), commands(cmds) {}

SpecData *TriggerMgr::MakeSpecData(bool, bool, Error *) { return new TriggerSpecData; }

void TriggerMgr::Load(const StrPtr *, SpecData *data, Error *e) {
    dm->ListTriggers(*static_cast<TriggerSpecData *>(data)->rows, e);
}

void TriggerMgr::CheckCommandPattern(const StrPtr &path, Error *e) {
    static const char *const remote[] = {"pre-rmt-Push", "post-rmt-Push", "pre-rmt-Fetch", "post-rmt-Fetch", nullptr};
    if (OneOf(path, remote)) return;

    auto refuse = [&]() { e->Set(MsgSchema::InvalidWord) << "command" << path; };
    StrBuf anchored("^(");
    anchored << path << ")$";
    RegexMatcher rx(RegexMatcher::RM_BASIC);
    Error ce;
    if (!rx.Compile(anchored, &ce) || (!strstr(path.Text(), "pre") && !strstr(path.Text(), "post"))) {
        refuse();
        return;
    }
    if (path != "pre-user-.*" && rx.Match(StrRef("pre-user-info"))) {
        refuse();
        return;
    }
    for (int i = 0; commands && i < commands->Count(); ++i) {
        StrBuf pre("pre-"), post("post-");
        pre << *commands->Get(i);
        post << *commands->Get(i);
        if (rx.Match(pre) || rx.Match(post)) return;
    }
    refuse();
}

void TriggerMgr::CheckDepotFiles(const DmrTrigger &row, const DbArray &depots, Error *e) {
    StrBufDict none, names;
    StrBuf scratch;
    StrOps::Expand(scratch, row.TRaction, none, &names);
    for (int i = 0; i < names.GetCount() && !e->Test(); ++i) {
        const StrBuf &ref = names.NameAt(i);
        if (ref.Length() < 2 || memcmp(ref.Text(), "//", 2)) continue;
        if (TypeIs(row.TRtrigger, "archive")) {
            e->Set(MsgDmSpec::ArchiveTriggerDepotFile);
            return;
        }
        StrBuf path;
        DmvSetEscapedFileName(path, ref, e);
        if (e->Test()) return;

        // The file and, after "#", the revision asked for.
        StrBuf file(path);
        int rev = 0;
        if (const char *hash = strchr(path.Text(), '#')) {
            file.Set(path.Text(), (int)(hash - path.Text()));
            StrRef number(hash + 1);
            if (!number.IsNumeric() || number.IsEmpty() || !(rev = number.Atoi())) {
                e->Set(MsgDmIdent::TriggerDepotFile) << path << row.TRname;
                return;
            }
        }
        StrBuf depot;
        DepotOf(file, depot);
        bool local = false;
        for (int d = 0; d < depots.Count(); ++d) {
            const DmrDepot *dr = (const DmrDepot *)depots.Get(d);
            if ((dr->DPtype == 0 || dr->DPtype == 3) && !StrPtr::SCompare(dr->DPname, depot)) local = true;
        }
        if (!local) {
            e->Set(MsgDmIdent::TriggerDepotFile) << path << row.TRname;
            return;
        }

        // Its head (or the revision given), which must have content.
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrRev r, pos;
        t->Key()->SetLowest(&pos);
        pos.REdfile.Set(file);
        if (rev) pos.RErev = rev;
        DbCursor c(t);
        c.Position(&pos);
        bool found = c.Next(&r, e) && !StrPtr::SCompare(r.REdfile, file) && (!rev || r.RErev == rev);
        if (e->Test()) return;
        if (!found || r.REaction == ActDelete || r.REaction == ActPurge || r.REaction == ActArchive) {
            e->Set(MsgDmIdent::TriggerDepotFile) << path << row.TRname;
            return;
        }
    }
}

void TriggerMgr::Validate(SpecData *data, Error *e) {
    auto *t = static_cast<TriggerSpecData *>(data);
    DbArray depots(*GetSchemas().depot);
    std::unique_ptr<DbPipe> pipe(dm->ListDepots(e));
    if (e->Test()) return;
    DmrDepot d;
    while (pipe && pipe->Fetch(&d, e)) {
        depots.New(&d);
        d = DmrDepot();
    }
    if (e->Test()) return;

    if (t->secondFactor && t->secondFactor != 7) {
        e->Set(MsgDmSpec::Incomplete2fa);
        return;
    }
    for (int i = 0; i < t->rows->Count(); ++i) {
        const DmrTrigger *r = (const DmrTrigger *)t->rows->Get(i);
        if (TypeIs(r->TRtrigger, "command")) {
            CheckCommandPattern(r->TRdfile, e);
            if (e->Test()) return;
        }
        CheckDepotFiles(*r, depots, e);
        if (e->Test()) return;
    }
}

int TriggerMgr::Save(SpecData *data, Error *e) {
    auto *t = static_cast<TriggerSpecData *>(data);
    bool changed = dm->PutTriggerTable(*t->rows, e);
    if (e->Test()) return 0;
    e->Set(changed ? MsgDmSpec::Saved : MsgDmSpec::NotChanged) << "Triggers";
    return changed;
}
