/*
 * Brings an opened stream spec up to date with a newer committed one, field by field. Prepare
 * writes a db.bodresolve row for each open field that differs and moves the copy to the newer
 * change. LoadResolves and GetResolve serve those rows, and Resolve settles one at a time. Fields
 * are compared and merged as plain text made by FieldText, and WriteField turns the chosen text
 * back into the opened copy.
 */
#include "dm/streams/dmstreamresolve.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "diff/threewaymerge.h"
#include "dm/dm.h"
#include "dm/forms/dmstreammgr.h"
#include "dm/msgfileargs.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamspec.h"
#include "dm/streams/msgdmstream.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "support/spec.h"
#include "support/strarray.h"
#include "sys/readfile.h"

namespace {

bool IsOpenField(const SpecElem *f) { return f && f->open != SDO_NOTOPEN; }

// Whole lines: a text holding conflicts may take only the list kinds.
bool SingleValue(const SpecElem *f) {
    return f->type == SDT_WORD || f->type == SDT_SELECT || f->type == SDT_LINE || f->type == SDT_DATE;
}

StrBuf ChangeText(int change) {
    StrBuf s;
    if (!change) s.Set("default");
    else if (change == -2) s.Set("now");
    else s << change;
    return s;
}

void Blanked(const StrPtr &in, StrBuf &out) {
    out.Set(in);
    for (int i = 0; i < out.Length(); i++)
        if (out.Text()[i] == '\n') out.Text()[i] = ' ';
}

}   // namespace

DmStreamResolveData::DmStreamResolveData(Dm &d, const DmrDomain &c, Error *e) : dm(d) {
    // On failure spec stays null, which Prepare and Resolve test before they use it.
    if (!(c.DOoptions & CLIENT_STREAM_OPEN) || c.DOstream.IsEmpty()) {
        e->Set(MsgDmStream::NotOpened);
        return;
    }
    stream.Set(c.DOstream);
    client.Set(c.DOname);
    spec.reset(DmStreamSpecMaker(dm, 's', e));
}

DmStreamResolveData::~DmStreamResolveData() = default;

// A list field becomes one newline-ended line per entry, which gives the merge lines to work on;
// another field gives its first value only. An unset field gives empty text.
void DmStreamResolveData::FieldText(StreamSpecData &d, SpecElem *field, StrBuf &out) {
    out.Clear();
    StrBuf cmt;
    for (int x = 0;; x++) {
        StrArray words;
        if (!d.GetValue(field, x, words, cmt)) break;
        StrBuf line;
        SpecData::JoinWords(words, line);
        out << line << "\n";
        if (!field->IsList()) break;
    }
}

// Change 0 asks for the newest version. An unloaded stream counts as a failure, and the caller
// gets null.
std::unique_ptr<StreamSpecData> DmStreamResolveData::Committed(const StrPtr &name, int change, Error *e) {
    auto d = std::make_unique<StreamSpecData>(false);
    DmrDomain domain;
    if (!dm.GetDomain('s', name, domain, 1, e)) return nullptr;
    if (domain.DOtype == 'S') {
        e->Set(MsgFileArgs::Unloaded) << "Stream" << domain.DOname;
        return nullptr;
    }
    d->domain = domain;
    if (!dm.GetStream(name, d->stream, 1, e)) return nullptr;
    dm.GetStreamTemplate(name, d->paths, change, false, e);
    if (e->Test()) return nullptr;
    if (d->paths.Count()) {
        // The spec as of its version: parent and type come with the lines.
        const DmrTemplate &first = *(const DmrTemplate *)d->paths.Get(0);
        d->stream.STparent.Set(first.TVparent);
        d->stream.STtype = first.TVtype;
        d->stream.STchange = first.TVchange;
        if (!change) {
            // Lines and body fields have separate change numbers and the larger one wins: lines at
            // 120 and a body at 125 give 125.
            const int body = dm.GetBodyChange('s', name, e);
            if (body > d->stream.STchange) d->stream.STchange = body;
        }
    }
    return d;
}

std::unique_ptr<StreamSpecData> DmStreamResolveData::Opened(Error *e) {
    auto d = std::make_unique<StreamSpecData>(false);
    d->stream.STstream.Set(stream);
    dm.GetOpenedStreamTemplate(client, stream, &d->paths, e, &d->stream);
    if (e->Test()) return nullptr;
    const int work = dm.GetBodyWorkChange('s', stream, client, e);
    if (work > d->stream.STchange) d->stream.STchange = work;
    return e->Test() ? nullptr : std::move(d);
}

// Returns 1 only when the copy was moved to a newer change. With the copy based on 100 and the
// stream at 120, each differing field gets a row with from 120 and base 100, and then the copy is
// stored at 120.
int DmStreamResolveData::Prepare(Error *e) {
    if (!spec) return 0;
    std::unique_ptr<StreamSpecData> theirs = Committed(stream, 0, e);
    if (!theirs || e->Test() || !theirs->paths.Count()) return 0;
    std::unique_ptr<StreamSpecData> yours = Opened(e);
    if (!yours || yours->stream.STchange >= theirs->stream.STchange) return 0;
    const int theirChange = theirs->stream.STchange, yourChange = yours->stream.STchange;
    for (int i = 0; i < spec->Count() && !e->Test(); i++) {
        SpecElem *f = spec->Get(i);
        if (!IsOpenField(f)) continue;
        StrBuf t, y;
        FieldText(*theirs, f, t);
        FieldText(*yours, f, y);
        // Only theirs and yours are compared, so a field that just the client edited gets a row
        // too; the merge against the base settles it later.
        if (t == y) continue;
        DmrBodResolve r;
        r.BRtype = 's';
        r.BRclient.Set(client);
        r.BRtokey.Set(stream);
        r.BRattr = f->code;
        r.BRfromkey.Set(stream);
        r.BRfromchange = theirChange;
        r.BRbasekey.Set(stream);
        r.BRbasechange = yourChange;
        dm.PutBodResolve(r, e);
    }
    // The rows must be written before the rebase, which replaces the old base change that they
    // record.
    if (e->Test()) return 0;
    // Rebase: the copy now stands on the newer spec.
    dm.PutOpenedStreamTemplate(client, stream, yours->paths, theirChange, e, &yours->stream);
    if (!e->Test()) dm.ReopenBody('s', client, stream, theirChange, e);
    return e->Test() ? 0 : 1;
}

void DmStreamResolveData::LoadResolves(Error *e) {
    rows.clear();
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_BODRESOLVE, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrBodResolve key, r;
    key.BRtype = 's';
    key.BRclient.Set(client);
    key.BRtokey.Set(stream);
    DbCursor cur(t);
    cur.Position(&key);
    while (cur.Next(&r, e) && r.BRtype == 's' && !r.BRclient.SCompare(client) && !r.BRtokey.SCompare(stream)) {
        rows.push_back(r);
        r = DmrBodResolve();
    }
}

// The pointer is into rows and is no longer valid after the next LoadResolves.
const DmrBodResolve *DmStreamResolveData::GetResolve(int index) const {
    return index >= 0 && index < (int)rows.size() ? &rows[(size_t)index] : nullptr;
}

// Rebuilds the copy as a whole: each open field is written again from the present copy, except
// that field gets text instead. The base change stays as it was.
bool DmStreamResolveData::WriteField(SpecElem *field, const StrPtr &text, Error *e) {
    std::unique_ptr<StreamSpecData> yours = Opened(e);
    if (!yours) return false;
    StreamSpecData made(false);
    made.stream = yours->stream;
    for (int i = 0; i < spec->Count() && !e->Test(); i++) {
        SpecElem *f = spec->Get(i);
        if (!IsOpenField(f)) continue;
        StrBuf own;
        if (f != field) FieldText(*yours, f, own);
        const StrPtr &t = f == field ? text : own;
        if (!t.Length()) continue;
        const char *p = t.Text(), *end = p + t.Length();
        // Two newline-ended lines give indexes 0 and 1 with no empty third entry; a last line
        // without a newline still counts.
        for (int x = 0; p < end && !e->Test(); x++) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            StrBuf line(StrRef(p, nl ? (int)(nl - p) : (int)(end - p)));
            StrArray words;
            if (f->HasWords()) SpecData::SplitWords(line, words, e);
            else words.Put(line);
            if (!e->Test()) made.SetValue(f, x, words, e);
            p = nl ? nl + 1 : end;
            if (!f->IsList()) break;
        }
    }
    if (e->Test()) return false;
    dm.PutOpenedStreamTemplate(client, stream, made.paths, yours->stream.STchange, e, &made.stream);
    return !e->Test();
}

// Settles one row and returns what was done, or what would be done when commit is false. Failures
// to load, merge or write go to a local error and come back as SKIPPED, with the row kept for
// another try; e hears only of a failed delete of the row.
int DmStreamResolveData::Resolve(const DmrBodResolve &row, int action, bool commit, Error *preview, Error *e) {
    SpecElem *field = spec ? spec->Find(row.BRattr) : nullptr;
    if (!field) return SKIPPED;
    if (action == YOURS) {
        if (commit) dm.DelBodResolve(row, e);
        return e->Test() ? SKIPPED : IGNORED;
    }
    if (action == THEIRS && !commit) return COPIED;
    if (action == SKIP) return SKIPPED;

    Error local;
    std::unique_ptr<StreamSpecData> theirs = Committed(row.BRfromkey, row.BRfromchange, &local);
    if (!theirs) return SKIPPED;
    StrBuf T;
    FieldText(*theirs, field, T);
    if (action == THEIRS) {
        if (!WriteField(field, T, &local)) return SKIPPED;
        dm.DelBodResolve(row, e);
        return e->Test() ? SKIPPED : COPIED;
    }
    std::unique_ptr<StreamSpecData> base = Committed(row.BRbasekey, row.BRbasechange, &local);
    std::unique_ptr<StreamSpecData> yours = Opened(&local);
    if (!base || !yours || local.Test()) return SKIPPED;
    StrBuf B, Y;
    FieldText(*base, field, B);
    FieldText(*yours, field, Y);

    FileStrPtr fb(B), ft(T), fy(Y);
    ThreeWayMerge merge;
    merge.Open(&fb, &ft, &fy, DiffOptions(""), 0, &local);
    if (local.Test()) return SKIPPED;
    StrBuf M, theirsOnly, yoursOnly;
    int conflicts = 0;
    char buf[4096];
    int len = 0, bits;
    while ((bits = merge.Read(buf, sizeof buf, &len)) != 0) {
        if (!len) continue;
        // Only zero or more than zero matters below, not the exact number.
        if (bits & 16) conflicts++;
        // The bits combine: 10 is 8 + 2, so that piece goes into both the merged text and
        // theirsOnly, while 2 alone goes only into theirsOnly.
        if (bits & 8) M.Append(buf, len);
        if ((bits & 7) == 2) theirsOnly.Append(buf, len);
        if ((bits & 7) == 4) yoursOnly.Append(buf, len);
    }
    // Filled before the tests that may skip the field, so a preview shows both sides of a conflict
    // as well.
    if (preview) {
        StrBuf a, b;
        Blanked(theirsOnly, a);
        Blanked(yoursOnly, b);
        preview->Set(MsgDmStream::FieldResolve) << field->tag;
        preview->Set(MsgDmStream::ResolveText) << a;
        preview->Set(MsgDmStream::ResolveText) << b;
        preview->Set(MsgDmStream::ResolveText) << "merge of both";
    }
    // Text with conflicts goes on only under FORCE, and only for a field that is not a single
    // value.
    if (conflicts && !(action == FORCE && !SingleValue(field))) return SKIPPED;
    // SAFE takes only a result equal to one side. If theirs adds a line and yours equals the base,
    // the merge equals theirs and passes; if each side adds a line of its own, the merge equals
    // neither and is skipped.
    if (!conflicts && action == SAFE && M != T && M != Y) return SKIPPED;
    if (commit) {
        if (!WriteField(field, M, &local)) return SKIPPED;
        dm.DelBodResolve(row, e);
        if (e->Test()) return SKIPPED;
    }
    // Theirs is tested first, so a result equal to both sides counts as COPIED.
    if (M == T) return COPIED;
    if (M != Y) return conflicts ? COMBINED : MERGED;
    return IGNORED;
}

void DmStreamResolveData::ReportPending(const DmrBodResolve &row, bool showBase, Error *e) {
    SpecElem *field = spec ? spec->Find(row.BRattr, e) : nullptr;
    if (!field) return;
    e->Set(MsgDmStream::ResolvePending) << stream << field->tag << row.BRfromkey << ChangeText(row.BRfromchange);
    // The base is one more argument to the message just set, so it has to come after Set.
    if (showBase) *e << ChangeText(row.BRbasechange);
}

void DmStreamResolveData::ReportResult(const DmrBodResolve &row, int result, Error *e) {
    SpecElem *field = spec ? spec->Find(row.BRattr, e) : nullptr;
    if (!field) return;
    // clang-format off
    const char *how = result == MERGED     ? "merge from"
                      : result == IGNORED  ? "ignored"
                      : result == COPIED   ? "copy from"
                      // clang-format on
                      : result == COMBINED ? "combined with"
                      : result == SKIPPED  ? "skipped"
                                           : "error";
    e->Set(MsgDmStream::ResolveResult) << stream << field->tag << how << row.BRfromkey << ChangeText(row.BRfromchange);
}
