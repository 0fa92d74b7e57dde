/*
 * Loads, checks, saves and deletes stream forms. StreamSpecData holds the rows behind one form and
 * turns them into field words and back, while StreamMgr fills it in Load, tests it in Validate and
 * writes it in Save. Validate comes before Save because it reads the stored body that Save
 * compares with the edited one. In all three, a stream the client has open is read from and
 * written to that client's own copy. Load also leaves the facts that ExtraTags reports. Files of
 * task streams live in tables of their own, which a conversion empties into the ordinary ones and
 * a deletion clears.
 */
#include "dm/forms/dmstreammgr.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmbody.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/dmunloadarchive.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/msgdmstreammgr.h"
#include "dm/msgdm16.h"
#include "dm/msgfileargs.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreampaths.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "support/datetime.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace {

// GetValue, SetValue and FieldOfKind choose by these codes. The computed view and change view go
// by the plain numbers 713 and 714 in GetValue and have no case in SetValue.
enum {
    F_STREAM = 701,
    F_PARENT = 702,
    F_NAME = 703,
    F_OWNER = 704,
    F_UPDATE = 705,
    F_ACCESS = 706,
    F_OPTIONS = 707,
    F_TYPE = 708,
    F_DESC = 709,
    F_PATHS = 710,
    F_REMAPPED = 711,
    F_IGNORED = 712,
};
// Values of TVpath as they stand in stored rows, so they cannot be renumbered without converting
// the table.
enum { P_SHARE = 0, P_IMPORT = 2, P_REMAPPED = 4, P_IGNORED = 5, P_IMPORT_PLUS = 7 };
enum { DEPOT_STREAM = 3 };

const StrRef kNone("none");
const StrRef kStreamsLock("streams");

// An unloaded task stream counts as a task too, so the rules for parents, conversion and file
// removal hold for it.
bool IsTask(int type) { return type == ST_TASK || type == ST_UNLOADED_TASK; }

// Which form field shows a path row of this kind.
int FieldOfKind(int kind) {
    if (kind == P_REMAPPED) return F_REMAPPED;
    if (kind == P_IGNORED) return F_IGNORED;
    // Kind 6 gets 0, which is no field's code, so the form does not show such a row.
    return kind == 6 ? 0 : F_PATHS;
}

// The depot of a stream name: the first component after "//".
StrRef DepotOf(const StrPtr &name) {
    // The name must begin with "//", as two characters are skipped without a test. Both
    // "//depot/main" and "//depot" give "depot". The result points into the name's own text and
    // must not outlive it.
    const char *p = name.Text() + 2;
    const char *slash = strchr(p, '/');
    return StrRef(p, slash ? (int)(slash - p) : (int)strlen(p));
}

bool SameDepot(const StrPtr &a, const StrPtr &b) {
    StrRef da = DepotOf(a), db = DepotOf(b);
    return !StrPtr::SCompare(da, db);
}

// "%XX" escapes of "%" and "/" in a change limit that is not a number.
void EscapeLimit(const StrPtr &in, StrBuf &out) {
    // LoadView takes the limit as the text before the first slash of a map path, so a slash inside
    // it has to be hidden, and "%" with it to keep the way back unambiguous: "rel/1%" becomes
    // "rel%2F1%25".
    out.Clear();
    for (const char *p = in.Text(), *end = p + in.Length(); p < end; p++) {
        if (*p == '%') out.Append("%25");
        else if (*p == '/') out.Append("%2F");
        else out.Append(p, 1);
    }
}

void UnescapeLimit(const StrPtr &in, StrBuf &out) {
    out.Clear();
    const char *p = in.Text(), *end = p + in.Length();
    for (; p < end; p++) {
        // Undoes just the two escapes EscapeLimit makes; another sequence such as "%41" is copied
        // as it stands. One pass is enough and a second would be wrong: "%252F" must come out as
        // "%2F", not as a slash. Numeric limits pass through unchanged.
        if (end - p >= 3 && p[0] == '%' && p[1] == '2' && (p[2] == '5' || p[2] == 'F' || p[2] == 'f')) {
            out.Append(p[2] == '5' ? "%" : "/");
            p += 2;
        } else {
            out.Append(p, 1);
        }
    }
}

bool AllDigits(const StrPtr &s) {
    // An empty limit is not a number, so it does not reach the change parser.
    if (!s.Length()) return false;
    for (int i = 0; i < s.Length(); i++)
        if (s.Text()[i] < '0' || s.Text()[i] > '9') return false;
    return true;
}

void CheckViewPath(StrBuf &path, Error *e) {
    DmvValidateName(path, VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC, e);
}

// The text is passed by reference because the check may rewrite it: blanks turn into underscores,
// so the caller has to store the text as it is after the call.
void CheckIdentifier(StrBuf &text, Error *e) {
    DmvValidateName(text, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, e);
}

// The rows of a table whose depot file lies under the stream.
bool AnyFileUnder(Dm &dm, int table, const StrPtr &stream, Error *e) {
    // A map with the single line "stream/..." serves twice: the scan pipe uses it to narrow what
    // is read, and the check pipe to drop rows that do not match. One fetched row settles the
    // answer. A failure also returns false, so the caller has to look at e.
    ViewMap map;
    StrBuf path(stream);
    path.Append("/...");
    map.Insert(path, path);
    DbLockSet ls(dm.Env());
    DbPipe *p = new DbPipeDb(&ls, table, DbLockSet::READ, 0);
    p = new DbPipeMapScan(p, "REdfile", &map, LHS);
    std::unique_ptr<DbPipe> check(new DbPipeMapCheck(p, "REdfile", &map, LHS));
    if (!ls.Lock(e)) return false;
    DmrRev r;
    return check->Fetch(&r, e) > 0;
}

// The slash added to the prefix keeps siblings out: "//d/main/" does not match "//d/main2/x". The
// rows come back as copies, so callers can delete from the same table while they go through them.
template <class Row>
std::vector<Row> RowsUnder(DbTable *t, const StrPtr &stream, StrBuf Row::*column, Error *e) {
    StrBuf prefix(stream);
    prefix.Append("/");
    return DmRowsWithPrefix(t, column, prefix, e);
}

}   // namespace

// --- StreamSpecData ----------------------------------------------------------------

StreamSpecData::StreamSpecData(bool forced) : BodySpecData(forced), paths(*GetSchemas().template_) {
    domain.DOtype = 's';
    domain.DOupdate = domain.DOaccess = (int32_t)DateTime::Now();
}

// Hands out the next path row of a field, one for each call, and false after the last. The
// position lives in cursor and cursorField, so rows of one field must stand together. With rows
// share, import, remapped, F_PATHS gives the first two; the third call meets the remapped row,
// resets cursorField and returns false, and the next field searches from the start again.
bool StreamSpecData::NextPath(int field, StrArray &words) {
    if (cursorField != field) {
        cursorField = field;
        cursor = 0;
        while (cursor < paths.Count() && FieldOfKind(((const DmrTemplate *)paths.Get(cursor))->TVpath) != field)
            cursor++;
    }
    if (cursor >= paths.Count()) {
        cursorField = 0;
        return false;
    }
    const DmrTemplate &t = *(const DmrTemplate *)paths.Get(cursor);
    if (FieldOfKind(t.TVpath) != field) {
        cursorField = 0;
        return false;
    }
    cursor++;
    if (field == F_PATHS) {
        words.Put(DmvFmtStreamPathType(t.TVpath));
        words.Put(t.TVvfile);
        // Imports alone can have a third word, the depot path with its change limit put back
        // behind "@": "//d/lib/..." with the stored limit "rel%2F1" shows as "//d/lib/...@rel/1".
        // SetValue splits it the same way.
        if ((t.TVpath == P_IMPORT || t.TVpath == P_IMPORT_PLUS) && t.TVdfile.Length()) {
            StrBuf third(t.TVdfile);
            if (t.TVcmap.Length()) {
                StrBuf limit;
                UnescapeLimit(t.TVcmap, limit);
                third << "@" << limit;
            }
            words.Put(third);
        }
    } else if (field == F_REMAPPED) {
        words.Put(t.TVdfile);
        words.Put(t.TVvfile);
    } else {
        // Takes off the "..." that SetValue puts in front of an ignored path, so a stored "....o"
        // shows as ".o". A row of three characters or fewer has nothing behind the prefix and is
        // shown whole.
        words.Put(t.TVdfile.Length() >= 4 ? StrRef(t.TVdfile.Text() + 3) : StrRef(t.TVdfile));
    }
    return true;
}

bool StreamSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) {
    // The remark set by Load, "open" or "@" with a change, goes with every field except those
    // marked SDO_NOTOPEN.
    if (commentText.Length() && sd->open != SDO_NOTOPEN) cmt.Set(commentText);
    // For fields with a single value: index 0 delivers it, and any later index returns false,
    // which ends the field.
    auto one = [&](const StrPtr &v) {
        if (x) return false;
        words.Put(v);
        return true;
    };
    switch (sd->code) {
    case F_STREAM: return one(stream.STstream);
    case F_PARENT: return one(stream.STparent);
    case F_NAME: return one(stream.STtitle);
    // Owner, description and the two dates give no value when they are empty or zero, which leaves
    // them out of the form; the other single fields are given even when empty.
    case F_OWNER: return domain.DOowner.Length() && one(domain.DOowner);
    case F_DESC: return domain.DOdesc.Length() && one(domain.DOdesc);
    case F_UPDATE: return domain.DOupdate && one(DmvFmtDate(domain.DOupdate));
    case F_ACCESS: return domain.DOaccess && one(DmvFmtDate(domain.DOaccess));
    case F_OPTIONS: {
        StrBuf o;
        DmvFmtStreamOptions(o, domain.DOoptions);
        return one(o);
    }
    case F_TYPE: return one(DmvFmtStreamType(stream.STtype));
    // The index x is not used for path fields. NextPath keeps its own position, so these fields
    // have to be asked for in sequence until it returns false.
    case F_PATHS:
    case F_REMAPPED:
    case F_IGNORED: return NextPath(sd->code, words);
    case 713:
        if (x >= (int)view.size()) return false;
        words.Put(view[(size_t)x].first);
        words.Put(view[(size_t)x].second);
        return true;
    case 714:
        if (x >= (int)changeView.size()) return false;
        words.Put(changeView[(size_t)x]);
        return true;
    default: return BodySpecData::GetValue(sd, x, words, cmt);
    }
}

void StreamSpecData::SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) {
    if (IsBodyField(sd->code)) {
        BodySpecData::SetValue(sd, x, words, e);
        if (e->Test()) return;
    }
    const StrPtr *w0 = words.Count() ? words.Get(0) : nullptr;
    StrRef empty("");
    // A field without words reads as the empty string, so the cases below can use v without
    // testing the count.
    const StrPtr &v = w0 ? *w0 : (const StrPtr &)empty;
    switch (sd->code) {
    case F_STREAM:
        DmvSetStreamName(stream.STstream, v, e);
        // The domain row and the stream row are found under the same name, so both are set
        // together.
        domain.DOname.Set(stream.STstream);
        break;
    case F_PARENT:
        stream.STparent.Set(v);
        CheckIdentifier(stream.STparent, e);
        break;
    case F_OWNER:
        domain.DOowner.Set(v);
        CheckIdentifier(domain.DOowner, e);
        break;
    case F_NAME: stream.STtitle.Set(v); break;
    case F_DESC: domain.DOdesc.Set(v); break;
    case F_OPTIONS: {
        // Parsed into a local first, so a refused value leaves the old options in place. The flag
        // tells Validate that the form named its options and that the defaults of the type must
        // not replace them.
        int o = 0;
        DmvParseStreamOptions(o, v, e);
        if (!e->Test()) domain.DOoptions = o;
        optionsGiven = true;
        break;
    }
    case F_TYPE: DmvParseStreamType(stream.STtype, v, e); break;
    case F_PATHS: {
        int kind = 0;
        DmvParseStreamPathType(kind, v, e);
        if (e->Test()) return;
        const bool import = kind == P_IMPORT || kind == P_IMPORT_PLUS;
        // Get(1) and Get(2) below rely on this count: two words for any kind, and a third for
        // imports alone.
        if (words.Count() != 2 && !(import && words.Count() == 3)) {
            e->Set(MsgDmStreamMgr::PathFields) << v;
            return;
        }
        DmrTemplate t;
        t.TVpath = kind;
        t.TVvfile.Set(*words.Get(1));
        CheckViewPath(t.TVvfile, e);
        if (!e->Test() && words.Count() == 3) {
            const StrPtr &third = *words.Get(2);
            const char *at = strchr(third.Text(), '@');
            t.TVdfile.Set(third.Text(), at ? (int)(at - third.Text()) : third.Length());
            CheckViewPath(t.TVdfile, e);
            if (at && !e->Test()) {
                StrRef limit(at + 1, (int)strlen(at + 1));
                // A limit of digits alone must be a change number above 0 and is stored as the
                // parsed number. Anything else is kept as text, escaped so that it can stand in a
                // map path.
                if (AllDigits(limit)) {
                    int c = 0;
                    DmvParseChange(c, limit, e);
                    if (!e->Test() && c <= 0) e->Set(MsgSchema::InvalidChange) << limit;
                    if (!e->Test()) t.TVcmap.Set(StrNum(c));
                } else {
                    EscapeLimit(limit, t.TVcmap);
                }
            }
        }
        // The row joins the list after each part has passed, so a refused line leaves no
        // half-filled row behind.
        if (!e->Test()) paths.New(&t);
        break;
    }
    case F_REMAPPED: {
        if (words.Count() != 2) {
            e->Set(MsgDmStreamMgr::PathFields) << v;
            return;
        }
        DmrTemplate t;
        t.TVpath = P_REMAPPED;
        t.TVdfile.Set(v);
        t.TVvfile.Set(*words.Get(1));
        CheckViewPath(t.TVdfile, e);
        if (!e->Test()) CheckViewPath(t.TVvfile, e);
        if (!e->Test()) paths.New(&t);
        break;
    }
    case F_IGNORED: {
        DmrTemplate t;
        // The leading "..." makes the pattern match at any depth below the stream's root: ".o" is
        // stored as "....o".
        t.TVpath = P_IGNORED;
        t.TVdfile.Set("...");
        t.TVdfile.Append(v);
        CheckViewPath(t.TVdfile, e);
        if (!e->Test()) paths.New(&t);
        break;
    }
    default: break;
    }
}

// --- StreamMgr -----------------------------------------------------------------------

StreamMgr::StreamMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, const StreamMgrInputs &inputs, Error *e)
    : BodyMgr(d, c, msg, SPK_STREAM, 's', e), in(inputs) {
    // The parent is copied and the type parsed right here, and both pointers are then cleared, so
    // that nothing later reads strings that belong to the caller.
    if (e->Test()) return;
    if (in.parent) parentArg.Set(*in.parent);
    in.parent = nullptr;
    if (in.type) DmvParseStreamType(newType, *in.type, e);
    in.type = nullptr;
}

StreamMgr::~StreamMgr() = default;

// The new form starts with the type asked for on construction. Nothing here keeps the object, so
// it belongs to the caller.
SpecData *StreamMgr::MakeSpecData(bool force, bool, Error *) {
    auto *d = new StreamSpecData(force);
    d->stream.STtype = newType;
    return d;
}

// Null means that the submitted stream is meant: when a change was asked for, when there is no
// caller, or when the client does not have the stream open. Load, Validate and Save pass the
// result on to choose between the client's copy and the submitted rows.
const StrPtr *StreamMgr::OpenedClient(const StrPtr &stream) const {
    if (in.change || !caller) return nullptr;
    return caller->OpenStreamSpec(&stream);
}

// Applies to streams with option bit 0x02, which Delete reports as locked, and with an owner. The
// owner may be a group, in which case its members pass. A true result has already set e; whether
// force overrides the lock is up to the callers.
bool StreamMgr::OwnerRefuses(const DmrDomain &d, Error *e) const {
    if (!(d.DOoptions & 0x02) || d.DOowner.IsEmpty() || !caller) return false;
    if (!StrPtr::SCompare(caller->user.USuser, d.DOowner) || caller->InGroup(d.DOowner)) return false;
    e->Set(MsgDmStreamMgr::OwnedBy) << d.DOname << d.DOowner;
    return true;
}

// Fills d.stored and leaves d.body as it was. SetField writes into d.body, so the edited values
// are moved aside, the rows are built up in their place, and the two are then swapped back. This
// lets Validate call it on a form that already holds the user's edits.
void StreamMgr::LoadBody(StreamSpecData &d, const StrPtr *client, Error *e) {
    DbArray rows(*GetSchemas().bodText);
    // The change counts for submitted rows alone: with an opened client it is 0, and so it is for
    // the negative values that stand for "now", while change 120 without a client is passed on as
    // 120.
    DmBodies::GetBody(*dm, 's', d.stream.STstream, rows, e, client, client ? 0 : (in.change > 0 ? in.change : 0));
    if (e->Test()) return;
    std::vector<BodySpecData::Value> kept = std::move(d.body);
    d.body.clear();
    for (int i = 0; i < rows.Count(); i++) {
        const auto *r = (const DmrBodText *)rows.Get(i);
        // Versions come newest first: the first row of a field wins.
        if (!d.Field(r->BTattr)) d.SetField(r->BTattr, r->BTtext);
    }
    d.stored = std::move(d.body);
    d.body = std::move(kept);
}

// Compares the edited body with what LoadBody stored and writes nothing when they agree. A new
// stream has nothing stored, so whatever it holds is written. The flag changed is set but not
// cleared, so it keeps what Save found before.
void StreamMgr::SaveBody(StreamSpecData &d, const StrPtr *client, bool &changed, Error *e) {
    // The order in which fields were filled carries no meaning, so copies sorted by code are
    // compared; the vectors in d keep their order.
    auto sorted = [](std::vector<BodySpecData::Value> v) {
        std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.code < b.code; });
        return v;
    };
    std::vector<BodySpecData::Value> before = sorted(d.stored), after = sorted(d.body);
    auto same = [&] {
        if (before.size() != after.size()) return false;
        for (size_t i = 0; i < before.size(); i++)
            if (before[i].code != after[i].code || before[i].text != after[i].text) return false;
        return true;
    };
    if (same()) return;
    DbArray a(*GetSchemas().bodText), b(*GetSchemas().bodText);
    auto fill = [&](DbArray &arr, const std::vector<BodySpecData::Value> &vals) {
        for (const auto &v : vals) {
            DmrBodText r;
            r.BTkey.Set(d.stream.STstream);
            r.BTattr = v.code;
            r.BTtext.Set(v.text);
            arr.New(&r);
        }
    };
    fill(a, before);
    fill(b, after);
    DmBodies::PutBody(*dm, 's', &a, &b, e, client);
    if (!e->Test()) changed = true;
}

// Fills the form from the stored rows, or with defaults for a stream that does not exist yet, and
// keeps for ExtraTags what it learns on the way.
void StreamMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto &d = *static_cast<StreamSpecData *>(data);
    StrBuf nm(formName ? *formName : StrRef(""));
    const StrPtr *opened = OpenedClient(nm);
    if (opened) d.commentText.Set("open");
    else if (in.change) d.commentText << "@" << (in.change == -2 ? StrRef("now") : StrRef(StrNum(in.change)));

    DmrDomain row;
    const bool hasDomain = nm.Length() && dm->GetDomain('s', nm, row, 0, e);
    if (e->Test()) return;
    bool loaded = false;
    if (hasDomain) {
        // An unloaded stream has domain type 'S'. Deletion alone may load its form; any other use
        // is refused.
        unloaded = row.DOtype == 'S';
        if (unloaded && !in.deleting) {
            e->Set(MsgFileArgs::Unloaded) << "Stream" << row.DOname;
            return;
        }
        // Save repeats this test against the domain row stored by then.
        if (!d.force && OwnerRefuses(row, e)) return;
        d.domain = row;
        d.exists = dm->GetStream(row.DOname, d.stream, 0, e);
        if (e->Test()) return;
        if (d.exists) {
            LoadBody(d, opened, e);
            // The body starts out equal to the stored one, so a form nobody edits is saved as
            // unchanged.
            d.body = d.stored;
            if (opened) {
                // The call is handed d.stream as well as the paths, so STchange is read after it,
                // not before.
                dm->GetOpenedStreamTemplate(*opened, d.stream.STstream, &d.paths, e, &d.stream);
                workChange = d.stream.STchange;
                if (!e->Test()) headChange = dm->GetStreamTemplateChange(d.stream.STstream, e);
                if (!e->Test()) unresolved = dm->HasStreamResolve(*opened, e) != 0;
            } else {
                dm->GetStreamTemplate(d.stream.STstream, d.paths, in.change, true, e);
            }
            if (!e->Test() && in.view) LoadView(d, opened, e);
            if (e->Test()) return;
            loaded = true;
        }
    }
    // Defaults for a new stream. An unloaded one that is being deleted gets none, even when its
    // stream row was not found.
    if (!loaded && !unloaded) {
        DmvSetStreamName(d.stream.STstream, nm, e);
        if (e->Test()) return;
        const char *last = strrchr(d.stream.STstream.Text(), '/');
        StrBuf depot(DepotOf(d.stream.STstream));
        DmrDepot dep;
        // A form that is merely viewed with its computed view skips the depot tests; otherwise the
        // depot must exist and be one for streams.
        if (!in.view && !dm->GetDepot(depot, dep, 2, e)) return;
        if (!in.view && dep.DPtype != DEPOT_STREAM) {
            e->Set(MsgDmStreamMgr::DepotNotStream) << depot;
            return;
        }
        d.domain.DOname.Set(d.stream.STstream);
        d.stream.STparent.Set(kNone);
        // The title defaults to the last part of the name: "//depot/main" gives "main".
        d.stream.STtitle.Set(last + 1);
        d.stream.STtype = newType;
        d.stream.STpreview = 0;
        if (caller) d.domain.DOowner.Set(caller->user.USuser);
        // Zero keeps the dates out of the form, and Save replaces it with the current time.
        d.domain.DOupdate = d.domain.DOaccess = 0;
        d.domain.DOoptions = 0;
        // The default options depend on the type. Marking them as given keeps Validate from
        // setting them again on this data.
        DmvSetStreamFlowDefaults(d.domain.DOoptions, newType);
        d.optionsGiven = true;
        d.domain.DOdesc.Clear();
        d.domain.DOdesc << "Created by " << d.domain.DOowner << ".";
        DmrTemplate share;
        share.TVpath = P_SHARE;
        share.TVvfile.Set("...");
        d.paths.New(&share);
        LoadDefaults(d, e);
        if (e->Test()) return;
    }
    // The parent argument is for new streams; a stored one keeps its parent. The name is taken
    // from the parent's domain row, so the form shows it as it is stored there.
    if (parentArg.Length() && !loaded) {
        DmrDomain prow;
        if (!dm->GetDomain('s', parentArg, prow, 2, e)) return;
        d.stream.STparent.Set(prow.DOname);
    }
    baseParent.Set(d.stream.STparent);
    if (d.stream.STparent.Length() && d.stream.STparent != kNone) {
        DmrStream base;
        // The parent behind any virtual streams is extra information, so a failure to find it goes
        // into a local error, and baseParent stays the direct parent.
        Error quiet;
        if (dm->ResolveVirtualStream(d.stream.STparent, base, &quiet)) baseParent.Set(base.STstream);
    }
    // From here on newType is the type of the loaded form, which ExtraTags reports on.
    newType = d.stream.STtype;
}

// Turns the computed view into the form's view lines and the second map, revisions, into its
// change-view lines. The opened client is passed on, so an open stream shows the view of its
// edited paths.
void StreamMgr::LoadView(StreamSpecData &d, const StrPtr *opened, Error *e) {
    ViewMap revisions;
    StrRef none("");
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)none;
    std::unique_ptr<ViewMap> v(dm->StreamView(client, d.stream.STstream, nullptr, in.change > 0 ? in.change : 0, 0,
                                              nullptr, 0, opened, e, &revisions, nullptr));
    if (!v || e->Test()) return;
    // Listing order: the lowest slot first.
    std::vector<const ViewMapEntry *> lines;
    for (const ViewMapEntry *l = v->GetEntry(0); l; l = l->Next()) lines.push_back(l);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        // Have-map entries come after the ordinary ones in this order, so the first of them ends
        // the list.
        if ((*it)->Type() == MapHave) break;
        StrBuf left;
        const char mark = (*it)->Mark();
        // A blank mark stands for a plain line and is left out; any other mark goes directly in
        // front of the left path.
        if (mark != ' ') left.Append(&mark, 1);
        left.Append((*it)->Half(LHS).Text());
        d.view.emplace_back(left, StrBuf((*it)->Half(RHS).Text()));
    }
    lines.clear();
    for (const ViewMapEntry *l = revisions.GetEntry(0); l; l = l->Next()) lines.push_back(l);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const char *right = (*it)->Half(RHS).Text().Text();
        // The right half begins with the escaped limit, up to its first real slash. For
        // "rel%2F1/..." that is "rel%2F1", which turns into "rel/1", and the line reads
        // "//d/lib/...@rel/1".
        const char *slash = strchr(right, '/');
        StrBuf limit;
        UnescapeLimit(StrRef(right, slash ? (int)(slash - right) : (int)strlen(right)), limit);
        StrBuf line((*it)->Half(LHS).Text());
        line << "@" << limit;
        d.changeView.push_back(line);
    }
}

// Tests the parent against the stream's type first, as that needs no lookup, and then against the
// parent's own row. SCompare gives 0 for equal names, so a bare result means that they differ. The
// stored type and parent have meaning only when d.exists is true.
void StreamMgr::CheckParent(StreamSpecData &d, int storedType, const StrPtr &storedParent, Error *e) {
    const DmrStream &s = d.stream;
    auto invalid = [&] { e->Set(MsgDomainMgr::InvalidParent) << s.STparent; };
    const bool none = !s.STparent.SCompare(kNone);
    if (!s.STparent.SCompare(s.STstream)) return invalid();
    // Only mainline and task streams may go without a parent, and a mainline must have none.
    if (none && s.STtype != ST_MAINLINE && !IsTask(s.STtype)) return invalid();
    if (s.STtype == ST_MAINLINE && !none) return invalid();
    if (s.STtype == ST_VIRTUAL && (d.domain.DOoptions & 0x0c)) {
        e->Set(MsgDmStreamMgr::VirtualFlow) << s.STstream;
        return;
    }
    // Once a task stream exists its parent is fixed, because its files were made from that parent.
    if (d.exists && IsTask(s.STtype) && storedParent.SCompare(s.STparent)) {
        e->Set(MsgDmStreamMgr::TaskParentChange) << storedParent << "task" << s.STstream;
        return;
    }
    if (none) return;
    DmrStream parent;
    if (!dm->GetStream(s.STparent, parent, 2, e)) return;
    if (IsTask(parent.STtype)) {
        e->Set(MsgDmStreamMgr::TaskParent) << s.STparent;
        return;
    }
    // Only a task stream takes a parent from another depot. A stored task that is being converted
    // passes here as well, and Save looks at the depot of its stored parent. In both cases the
    // hierarchy check below is left out.
    if (!SameDepot(s.STparent, s.STstream)) {
        if (!IsTask(s.STtype) && !(d.exists && IsTask(storedType))) invalid();
        return;
    }
    dm->CheckStreamHierarchy(s.STstream, s.STparent, e);
}

// Tests what needs no table first, then the depot, the parent and the paths. It changes the data
// too: it fills in default options, the stored preview time and the stored body, all of which Save
// uses.
void StreamMgr::Validate(SpecData *data, Error *e) {
    auto &d = *static_cast<StreamSpecData *>(data);
    const StrPtr &sname = d.stream.STstream;
    if (d.domain.DOowner.IsEmpty()) {
        e->Set(MsgDmStreamMgr::OwnerRequired) << sname;
        return;
    }
    if (strpbrk(sname.Text(), "@#%*")) {
        e->Set(MsgVocab::NameWildcards) << sname;
        return;
    }
    // Without services the depot type and depth cannot be looked up, and both tests are skipped.
    if (in.services) {
        StrBuf depot;
        int depth = in.services->StreamDepth(sname, &depot);
        if (in.services->DepotType(sname) != DEPOT_STREAM || depot.IsEmpty()) {
            e->Set(MsgDmStreamMgr::DepotNotStream) << sname;
            return;
        }
        if (depth < 1) depth = 1;
        int slashes = 0;
        // Counts the slashes behind the depot name: "//depot/main" has 1 and "//depot/a/b" has 2,
        // which must equal the depot's depth. A depth below 1 counts as 1.
        for (const char *p = sname.Text() + 2 + depot.Length(); *p; p++) slashes += *p == '/';
        if (slashes != depth) {
            StrBuf want;
            DepotSpecData::FormatStreamDepth(depot, depth, want);
            e->Set(MsgDmStreamMgr::DepthMismatch) << sname << want;
            return;
        }
    }
    DmrStream stored;
    d.exists = dm->GetStream(sname, stored, 0, e);
    if (e->Test()) return;
    // A new stream whose form left the options out gets those of its type; a stored stream is left
    // alone.
    if (!d.exists && !d.optionsGiven) DmvSetStreamFlowDefaults(d.domain.DOoptions, d.stream.STtype);
    if (d.exists) {
        // The preview time is not a form field, so the stored one is carried over. Otherwise Save
        // would write a blank one for a stream that has not changed.
        d.stream.STpreview = stored.STpreview;
        // What the save compares the edited body with.
        LoadBody(d, OpenedClient(sname), e);
        if (e->Test()) return;
    }
    CheckParent(d, stored.STtype, stored.STparent, e);
    if (e->Test()) return;
    ViewMap none;
    DmServices *services = in.services;
    if (services && DmStreamPaths::Check(*dm, *services, in.depotMap ? *in.depotMap : none, d.paths, e)) return;
    // Reached when the form has passed all tests, so presets are not applied to a refused form.
    this->name.Set(sname);
    ApplyPresets(d, nullptr, e);
}

// The task file table is searched for any type, the ordinary revision table for task streams
// alone. An error also gives true, so the caller stops in either case and finds the reason in e.
bool StreamMgr::FilesExist(const StrPtr &stream, bool task, Error *e) {
    bool any = AnyFileUnder(*dm, TBL_REVTX, stream, e);
    if (!any && task && !e->Test()) any = AnyFileUnder(*dm, TBL_REV, stream, e);
    if (any && !e->Test()) e->Set(MsgDmStreamMgr::FilesExist) << stream;
    return any || e->Test();
}

// Deletes the integration records and revisions of a task stream from the task tables.
// PromoteTaskFiles calls it with deleting false, after it has copied the rows, and the attribute
// sets then stay with the promoted revisions.
void StreamMgr::RemoveTaskFiles(const StrPtr &stream, bool deleting, Error *e) {
    // Only a deletion releases attribute sets; db.traits is locked only
    // when some revision holds one.
    bool lots = false;
    if (deleting) {
        // This first look has a lock set of its own, closed before the write locks are taken,
        // because the tables to lock must be known before Lock is called.
        DbLockSet scan(dm->Env());
        DbTable *revs = scan.GetDb(TBL_REVTX, DbLockSet::READ);
        if (!scan.Lock(e)) return;
        for (const DmrRev &r : RowsUnder(revs, stream, &DmrRev::REdfile, e))
            if (r.REtraitlot) lots = true;
        if (e->Test()) return;
    }
    DbLockSet ls(dm->Env());
    DbTable *integ = ls.GetDb(TBL_INTEGTX, DbLockSet::WRITE);
    DbTable *revs = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
    if (lots) ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrInteged &i : RowsUnder(integ, stream, &DmrInteged::INtfile, e)) {
        if (e->Test()) return;
        integ->Delete(&i, e);
        // The reverse record need not lie under the stream's path, so the prefix search may miss
        // it; it is worked out from the forward one and deleted with it.
        DmrInteged rev;
        DmrInteged::Reverse(rev, i);
        if (!e->Test()) integ->Delete(&rev, e);
    }
    const int edge = in.services && in.services->IsEdgeServer();
    StrBuf file;
    bool promoted = false;
    for (DmrRev &r : RowsUnder(revs, stream, &DmrRev::REdfile, e)) {
        if (e->Test()) return;
        // Rows come file by file with the newest revision first, and the flag starts afresh for
        // each file. With revisions 4, 3 and 2, of which 3 is promoted, 4 gives up its set while 3
        // and 2 keep theirs. The rows are deleted in any case.
        if (r.REdfile != file) {
            file.Set(r.REdfile);
            promoted = false;
        }
        // A promoted revision and the older ones live on in db.rev with
        // their sets; the newer ones were the stream's own.
        if (r.REalazy & 0x2) promoted = true;
        if (lots && !promoted && r.REtraitlot) {
            // A separate error lets one outcome pass: EdgePropagating is ignored, and any other
            // failure is handed on and ends the removal.
            Error traits;
            dm->UpdateTraits(r.REtraitlot, DmTraits::DropHolder, nullptr, nullptr, edge, r.REdfile, &traits);
            if (traits.Test() && !traits.CheckId(MsgDm16::EdgePropagating)) {
                *e = traits;
                return;
            }
        }
        revs->Delete(&r, e);
    }
}

void StreamMgr::PromoteTaskFiles(const StrPtr &stream, Error *e) {
    // One lock set: the revisions leave db.revtx and arrive in db.rev at once.
    DbLockSet ls(dm->Env());
    DbTable *integ = ls.GetDb(TBL_INTEGTX, DbLockSet::WRITE);
    DbTable *revs = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
    // The destination tables are locked together with the source tables before any row is read.
    for (int t : {TBL_INTEGED, TBL_REV, TBL_REVCX, TBL_REVDX, TBL_REVHX}) ls.GetDb(t, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrRev> promote;
    StrBuf file;
    bool skipping = false;
    for (const DmrRev &r : RowsUnder(revs, stream, &DmrRev::REdfile, e)) {
        if (r.REdfile != file) {
            file.Set(r.REdfile);
            skipping = false;
        }
        // The promoted row and those older are in db.rev already.
        if (r.REalazy & 0x2) skipping = true;
        if (!skipping) promote.push_back(r);
    }
    std::vector<DmrInteged> integs = RowsUnder(integ, stream, &DmrInteged::INtfile, e);
    if (e->Test()) return;
    // The scan gives the newest revision first, but a file's history has to be built from the
    // oldest up, so 6 and 5 are inserted as 5 and 6.
    std::sort(promote.begin(), promote.end(), [](const DmrRev &a, const DmrRev &b) {
        int c = StrPtr::SCompare(a.REdfile, b.REdfile);
        return c ? c < 0 : a.RErev < b.RErev;
    });
    for (const DmrRev &r : promote) {
        dm->InsertRev(nullptr, nullptr, &r, 0, 0, 0, e);
        if (e->Test()) return;
    }
    for (const DmrInteged &i : integs) {
        dm->PutInteg(i, 0, e);
        // Its reverse goes along when the task stream kept one.
        DmrInteged rev;
        DmrInteged::Reverse(rev, i);
        if (!e->Test() && integ->Get(&rev, e)) dm->PutInteg(rev, 0, e);
        if (e->Test()) return;
    }
    // Comes last: a failed copy above returns before this, and the task tables then still hold
    // their rows.
    RemoveTaskFiles(stream, false, e);
}

// Writes the template, the body, the stream row and the domain row, in that order, and returns 1
// when something was changed. It relies on Validate having filled d.stored.
int StreamMgr::Save(SpecData *data, Error *e) {
    auto &d = *static_cast<StreamSpecData *>(data);
    const StrBuf nm(d.stream.STstream);
    const StrPtr *opened = OpenedClient(nm);
    d.domain.DOname.Set(nm);
    d.domain.DOtype = 's';
    const int now = (int)DateTime::Now();
    if (!d.domain.DOupdate) d.domain.DOupdate = now;
    if (!d.domain.DOaccess) d.domain.DOaccess = now;

    DmrDomain storedDomain;
    DmrStream stored;
    bool converting = false;
    const bool found = dm->GetDomain('s', nm, storedDomain, 0, e);
    if (e->Test()) return 0;
    if (!found) {
        // A new stream must not take over files that already lie under its name.
        if (FilesExist(nm, IsTask(d.stream.STtype), e)) return 0;
    } else {
        if (!d.force && OwnerRefuses(storedDomain, e)) return 0;
        if (!dm->GetStream(nm, stored, 2, e)) return 0;
        // Conversion goes one way: a task stream can become another type, but no other type can
        // become a task.
        if (!IsTask(stored.STtype) && IsTask(d.stream.STtype)) {
            e->Set(MsgDmStreamMgr::NoConvertToTask) << DmvFmtStreamType(stored.STtype);
            return 0;
        }
        if (IsTask(stored.STtype) && !IsTask(d.stream.STtype)) {
            // The files of a converted task stream go to the ordinary tables, and this is refused
            // when the stored parent lies in another depot.
            if (stored.STparent.SCompare(kNone) && !SameDepot(stored.STparent, nm)) {
                e->Set(MsgDmStreamMgr::NoConvertOtherDepot) << DmvFmtStreamType(d.stream.STtype);
                return 0;
            }
            converting = true;
        }
    }

    // The lock covers all the writes. Once it is held no step returns early; each is skipped after
    // an error instead, so that the Unlock below is reached.
    EntityLocks *locks = in.locks;
    if (locks) {
        locks->Lock(kStreamsLock, nm, 1, e);
        if (e->Test()) return 0;
    }
    bool changed = false;
    if (dm->StreamTemplateChanged(nm, opened, d.stream.STparent, d.stream.STtype, d.paths, e)) {
        // For an open stream the edited paths go to the client's copy and the submitted template
        // stays as it is.
        if (opened) dm->PutOpenedStreamTemplate(*opened, nm, d.paths, 0, e, &d.stream);
        else dm->PutNewStreamTemplate(nm, d.stream.STparent, d.stream.STtype, d.paths, e);
        changed = !e->Test();
    }
    if (!e->Test()) SaveBody(d, opened, changed, e);
    if (!e->Test() && opened) {
        // The stream row keeps its submitted parent and type while the stream is open. This has to
        // follow PutOpenedStreamTemplate, which is handed d.stream with the edited values.
        d.stream.STparent.Set(stored.STparent);
        d.stream.STtype = stored.STtype;
    }
    // The preview time moves when paths or body changed; a new title or description alone leaves
    // it. It must be set before PutStream writes the row.
    if (!e->Test() && changed) d.stream.STpreview = now;
    if (!e->Test() && dm->PutStream(d.stream, changed, e)) changed = true;
    if (!e->Test() && dm->PutDomain(d.domain, 0, e)) changed = true;
    if (!e->Test() && converting) PromoteTaskFiles(nm, e);
    if (locks) locks->Unlock(kStreamsLock, nm, 0, nullptr);
    // Messages of success go through e as well, so real errors have to be sorted out before one is
    // set.
    if (e->Test()) return 0;

    if (converting) e->Set(MsgDmStreamMgr::Converted) << nm << DmvFmtStreamType(d.stream.STtype);
    else if (changed) e->Set(MsgDomainMgr::Saved) << "Stream" << nm;
    else e->Set(MsgDomainMgr::NotChanged) << "Stream" << nm;
    return changed || converting ? 1 : 0;
}

// Refuses first, while nothing has been touched: a locked stream without force, one that has child
// streams, or one that clients are bound to. It then deletes the rows under the streams lock.
int StreamMgr::Delete(const StrPtr *formName, bool force, Error *e) {
    StrBuf nm(formName ? *formName : StrRef(""));
    DmrStream stream;
    DmrDomain domain;
    if (!dm->GetStream(nm, stream, 2, e) || !dm->GetDomain('s', nm, domain, 2, e)) return 0;
    nm.Set(domain.DOname);
    if ((domain.DOoptions & 0x02) && !force) {
        e->Set(MsgDomainMgr::LockedNoDelete) << "Stream" << nm;
        return 0;
    }
    {
        // The block gives up the read locks before the deletion asks for its own locks.
        DbLockSet ls(dm->Env());
        DbTable *streams = ls.GetDb(TBL_STREAM, DbLockSet::READ);
        DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
        if (!ls.Lock(e)) return 0;
        DbCursor sc(streams);
        DmrStream s;
        while (sc.Next(&s, e)) {
            if (!s.STparent.SCompare(nm)) {
                e->Set(MsgDmStreamMgr::HasChildren) << nm;
                return 0;
            }
            s = DmrStream();
        }
        DbCursor dc(domains);
        DmrDomain c;
        while (!e->Test() && dc.Next(&c, e)) {
            // Loaded and unloaded clients both hold a stream back. A client may be bound at a
            // change, so the name is cut at "@": "//d/main@120" counts as "//d/main".
            if (c.DOtype == 'c' || c.DOtype == 'C') {
                const char *at = strchr(c.DOstream.Text(), '@');
                StrRef bound(c.DOstream.Text(), at ? (int)(at - c.DOstream.Text()) : c.DOstream.Length());
                if (bound == nm) {
                    e->Set(MsgDmStreamMgr::HasClients) << nm << (c.DOtype == 'c' ? "active" : "unloaded");
                    return 0;
                }
            }
            c = DmrDomain();
        }
        if (e->Test()) return 0;
    }
    EntityLocks *locks = in.locks;
    if (locks) {
        locks->Lock(kStreamsLock, nm, 1, e);
        if (e->Test()) return 0;
    }
    // The unload file goes first: when it cannot be removed the stream
    // stays, still naming it.
    if (domain.DOtype == 'S') {
        if (in.services) DmRemoveUnloadFile(*dm, *in.services, 'S', nm, e);
        else e->Set(MsgDomainMgr::NoUnloadDepot);
    }
    // Each step runs only if the one before it succeeded, and the domain row goes last of the
    // three. No step returns, so the lock is released on failure too.
    if (!e->Test()) dm->DeleteStream(nm, e);
    if (!e->Test()) dm->DeleteStreamTemplate(nm, e);
    if (!e->Test()) dm->DelDomain(domain, e);
    if (locks) locks->Unlock(kStreamsLock, nm, 0, nullptr);
    // The stream row is gone by now; the type comes from the copy read at the start.
    if (!e->Test() && IsTask(stream.STtype)) RemoveTaskFiles(nm, true, e);
    if (e->Test()) return 0;
    e->Set(MsgDomainMgr::Deleted) << "Stream" << nm;
    return 1;
}

// Each tag is announced by a numbered pair and carries its value under its own name: slot 0 sets
// extraTag0, extraTagType0 and firmerThanParent. The slot moves on only for tags that are sent, so
// the numbers have no gaps. Load must have run, as it sets the values.
void StreamMgr::ExtraTags(StrDict *reply) {
    int slot = 0;
    auto tag = [&](const char *tagName, const char *tagKind, const StrPtr &value) {
        reply->SetVar(StrBuf() << "extraTag" << slot, StrRef(tagName));
        reply->SetVar(StrBuf() << "extraTagType" << slot, StrRef(tagKind));
        reply->SetVar(StrRef(tagName), value);
        slot++;
    };
    tag("firmerThanParent", "word", StrRef(FmtFirmerThanParent(newType)));
    // Without a known base parent the tag is still sent, with the value "none".
    tag("baseParent", "word", baseParent.IsEmpty() ? kNone : (const StrPtr &)baseParent);
    if (unloaded) tag("IsUnloaded", "int", StrRef("1"));
    if (workChange) tag("workChange", "change", StrNum(workChange));
    if (headChange) tag("headChange", "change", StrNum(headChange));
    if (unresolved) tag("unresolved", "int", StrRef("1"));
}
