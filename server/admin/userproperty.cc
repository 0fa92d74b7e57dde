// The property command: add, delete and list db.property values.
#include <vector>

#include "dm/dmcaller.h"
#include "dm/dmproperty.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmproperty.h"
#include "schema/vocabnumbers.h"
#include "server/forms/msgspecforms.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Validates the property command's option combinations, then lists, stores or deletes property
// values. Exactly one of the three modes must be chosen, and the mode together with the scope
// options decides which service and permission checks apply. Sequence and scope are checked for
// every mode before the work branches. Listing has two output paths, tagged and plain, each with
// its own way of counting rows towards the limit; storing and deleting end in one confirmation
// message.
bool BlankAfterTrim(const StrPtr *v) {
    // A missing option is not blank; whether it was required is decided by the caller's own tests.
    if (!v) return false;
    for (int i = 0; i < v->Length(); i++)
        if (v->Text()[i] != ' ' && v->Text()[i] != '\t') return false;
    // An empty string gets here without entering the loop and counts as blank, so an empty name or
    // value is refused.
    return true;
}

// "-m": 1 or more is a limit; anything else, negative numbers included,
// is none.
int MaxRows(const StrPtr *v) {
    // Ten digits are enough for INT32_MAX (2147483647) and cannot overflow the long long below.
    // "2147483648" passes this test but fails the range test at the end, and so means no limit;
    // "-5" fails on its first character.
    if (!v || v->IsEmpty() || v->Length() > 10) return 0;
    for (int i = 0; i < v->Length(); i++)
        if (v->Text()[i] < '0' || v->Text()[i] > '9') return 0;
    long long n = atoll(v->Text());
    return n >= 1 && n <= INT32_MAX ? (int)n : 0;
}

// Field selection and filter are set up before the query runs, so a bad one ends the command
// before any row is sent. Plain output does not look at them, as the caller refuses both options
// without tagged output.
void List(Rh *rh, const Options &opts, Error *e) {
    const int max = MaxRows(opts['m']);
    const bool tagged = rh->taggedOutput != 0;
    std::unique_ptr<RhTagged> out;
    if (tagged) {
        out = std::make_unique<RhTagged>(rh);
        if (const StrPtr *t = opts['T']) {
            StrBuf fields(*t);
            if (out->SetFields(fields)) {
                e->Set(MsgRhSpec::EmptyFields);
                return;
            }
        }
        if (const StrPtr *f = opts['F']) {
            out->SetFilter(*f, e);
            if (e->Test()) return;
        }
    }

    DmPropertyQuery q;
    q.name = opts['n'];
    q.sequence = opts['s'];
    q.user = opts['u'];
    q.group = opts['g'];
    q.allUsers = opts['A'] != nullptr;
    DmPropertyData rows(rh->dm, *rh->caller, q, e);
    if (e->Test()) return;

    int sent = 0;
    while (const DmrProperty *row = rows.Next()) {
        const DmrProperty &r = *row;
        if (rh->IsTerminated()) break;
        const StrRef type(r.PXatype == 1 ? "user" : r.PXatype == 2 ? "group" : "any");
        if (tagged) {
            // The limit is compared with the number of rows the tagged writer has emitted, not
            // with the number read; the plain path below keeps its own counter.
            if (max && out->RowsEmitted() >= max) break;
            out->SetVar("name", r.PXname);
            // Sequence 0 stands for a property without one and is shown as "none".
            if (r.PXsequence) out->SetVar("sequence", StrNum(r.PXsequence));
            else out->SetVar("sequence", StrRef("none"));
            out->SetVar("value", r.PXvalue);
            out->SetVar("time", StrNum(r.PXdate));
            out->SetVar("modified", DmvFmtDate(r.PXdate));
            out->SetVar("modifiedBy", r.PXuser);
            // The scope is sent only for user and group values; a value that applies to anyone has
            // neither variable.
            if (r.PXatype) {
                out->SetVar("appliesToType", type);
                out->SetVar("appliesTo", r.PXscope);
            }
            out->Emit("client-FstatInfo");
            continue;
        }
        if (max && sent >= max) break;
        Error line;
        // The form with type and sequence needs a client of a high enough level; with an older
        // one, "-A" falls through to the three messages below.
        if (q.allUsers && rh->clientLevel >= ClientLevels::PropertySequence) {
            StrBuf seq("#");
            if (r.PXsequence) seq << r.PXsequence;
            else seq << "none";
            line.Set(MsgProperty::LineAll) << r.PXname << r.PXvalue << type;
            // The null argument holds the scope's place, so that the sequence stays the fifth
            // argument in either case.
            if (r.PXatype) line << r.PXscope;
            else line << StrRef::Null();
            line << seq;
        } else if (r.PXatype == 1) {
            line.Set(MsgProperty::LineUser) << r.PXname << r.PXvalue << r.PXscope;
        } else if (r.PXatype == 2) {
            line.Set(MsgProperty::LineGroup) << r.PXname << r.PXvalue << r.PXscope;
        } else {
            line.Set(MsgProperty::LineAny) << r.PXname << r.PXvalue;
        }
        rh->ReportError(&line);
        sent++;
    }
    if (tagged) {
        out->CheckFields(e);
        if (e->Test()) return;
    } else if (rows.Empty()) {
        // An empty result is reported as a message and leaves e unset, so the command still
        // reaches Release.
        Error none;
        none.Set(MsgProperty::NoSuch) << (q.name ? *q.name : StrRef::Null());
        rh->ReportError(&none);
    }
    rh->Release(e);
}

}   // namespace

void userProperty(Rh *rh, Error *e) {
    rh->LoadLanguage();
    static const RhLong forms[] = {{"--append", 'a', RhLong::Letter},      {"--all-users", 'A', RhLong::Letter},
                                   {"--delete", 'd', RhLong::Letter},      {"--group", 'g', RhLong::Letter, true},
                                   {"--status", 'l', RhLong::Letter},      {"--name", 'n', RhLong::Letter, true},
                                   {"--start", 's', RhLong::Letter, true}, {"--value", 'v', RhLong::Letter, true}};
    RhArgs args(rh);
    // -m and -s are read as text: a negative -m means no limit, and -s gets
    // its own message.
    if (!args.Parse(forms, RhArgs::OtherLong::Usage, "aAdF:g:lm:n:s:T:u:v:", Options::NONE, MsgProperty::Usage, e))
        return;
    const Options &opts = args.opts;
    const bool add = opts['a'], del = opts['d'], list = opts['l'];
    const StrPtr *name = opts['n'], *value = opts['v'], *user = opts['u'], *group = opts['g'];
    // The three flags add up as 0 or 1, so no mode gives 0 and "-a -d" gives 2, and both are
    // refused. A listing accepts "-u" or "-g" only along with "-A".
    bool bad = (user && group) || add + del + list != 1 || (add && (!name || !value)) || (del && !name) ||
               (list && ((user || group) && !opts['A'])) || (list && value) || BlankAfterTrim(name) ||
               BlankAfterTrim(value);
    if (bad) {
        e->Set(MsgProperty::Usage);
        return;
    }

    if (rh->CheckService(list ? SVCF_META_READ : SVCF_META_RW, e)) return;
    // Only a bare listing, without "-A", "-u" or "-g", is open to list permission; everything else
    // needs admin.
    const bool admin = add || del || opts['A'] || user || group;
    if (!rh->CheckPerm(admin ? PB_ADMIN : PB_LIST, e)) return;
    if ((opts['F'] || opts['T']) && !rh->taggedOutput) {
        e->Set(MsgProperty::Usage);
        return;
    }
    const StrPtr *seq = opts['s'];
    DmrProperty key;
    // Called for its error alone, in listings too, so that a key that cannot be built stops the
    // command before anything is read or changed.
    DmProperties::MakeKey(key, name, seq, user, group, e);
    if (e->Test()) return;

    if (list) {
        List(rh, opts, e);
        return;
    }
    Error done;
    if (add) {
        // Put returns nonzero when the property was already there, which selects "updated" over
        // "added" in the confirmation.
        int existed = DmProperties::Put(rh->dm, rh->caller->user.USuser, *name, seq, *value, user, group, e);
        if (e->Test()) return;
        done.Set(MsgProperty::Set) << *name << (existed ? "updated" : "added");
    } else {
        DmProperties::Del(rh->dm, *name, seq, user, group, e);
        if (e->Test()) return;
        done.Set(MsgProperty::Deleted) << *name;
    }
    rh->ReportError(&done);
    rh->Release(e);
}
