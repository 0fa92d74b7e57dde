/*
 * Works out which change an automatic label stands for, rewrites revision maps with it, and builds
 * a client's read-only map. Checking a label reference only parses its "@" text, while expanding
 * one resolves a date to a change through the change table and then copies the label's view lines.
 * Map lines are read from the highest index down and inserted in that order, because their order
 * decides which one wins. The Dm methods at the end forward to the static functions, and
 * ExpandAutoLabels calls back through one of them.
 */
#include "dm/dmautolabel.h"

#include <cstring>
#include <memory>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmdomain.h"
#include "dm/msgdm16.h"
#include "map/mappattern.h"
#include "schema/dbpipedb.h"
#include "schema/dbpiperestrict.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "support/strops.h"

namespace {

// The change of a Revision field's rest: a change, else a date (whose
// parse error stays); false when neither.
bool LabelChange(Dm &dm, const StrPtr &rest, int &change, bool &isDate, Error *e) {
    isDate = false;
    DmvParseChange(change, rest, e);
    if (!e->Test()) return true;
    // The failed change parse must be cleared, or its error would be taken for one of the date
    // parse.
    e->Clear();
    int date = 0;
    DmvParseDate(date, rest, e);
    if (e->Test()) return false;
    isDate = true;

    // The newest change made at or before the date (changes are kept
    // newest first).
    DbLockSet ls(dm.Env());
    DbPipeDb *scan = new DbPipeDb(&ls, TBL_CHANGE, DbLockSet::PEEK, 0);
    DmrChange key;
    key.CHdate = date;
    // The first row that passes is the answer. With change 11 at time 200 and change 10 at time
    // 100, a date of 150 skips 11 and gives 10.
    DbPipeRestrict newest(scan, &key, "CHdate=l");
    if (!ls.Lock(e)) return false;
    DmrChange row;
    // When no change is old enough this returns false without setting an error, so callers cannot
    // rely on e alone.
    if (!newest.Fetch(&row, e)) return false;
    change = row.CHchange;
    return true;
}

}   // namespace

int DmAutoLabels::CheckAutoLabelRef(Dm &dm, const StrPtr &token, Error *e) {
    if (token.IsEmpty() || token == "now") return 1;
    // Trial parses use their own Error, since a token that is no change may still be a good label
    // name and must leave e untouched.
    Error parse;
    int change = 0;
    DmvParseChange(change, token, &parse);
    if (!parse.Test()) return 1;

    DmrDomain label;
    Error lookup;
    // Whatever made the lookup fail, the caller sees NoSuchDomain; the lookup's own error is
    // dropped.
    if (!DmDomains(dm).GetDomain('l', token, label, 0, &lookup)) {
        e->Set(MsgDm16::NoSuchDomain) << "Label" << token;
        return 0;
    }
    if (label.DOextra.IsEmpty()) {
        e->Set(MsgDm16::NotAutoLabel) << token;
        return 0;
    }
    // After the "@" a change is tried first, then a date. The date is not resolved, so a label
    // dated before the first change passes here although AutoLabelMap will not expand it.
    bool ok = label.DOextra[0] == '@';
    if (ok) {
        StrRef rest(label.DOextra.Text() + 1, label.DOextra.Length() - 1);
        parse.Clear();
        DmvParseChange(change, rest, &parse);
        if (parse.Test()) {
            parse.Clear();
            int date = 0;
            DmvParseDate(date, rest, &parse);
            ok = !parse.Test();
        }
    }
    if (!ok) {
        e->Set(MsgDm16::BadAutoLabelRev) << token;
        return 0;
    }
    return 1;
}

int DmAutoLabels::AutoLabelMap(Dm &dm, ViewMap &out, const StrPtr &label, const StrPtr &depotPattern, Error *e) {
    DmrDomain row;
    if (!DmDomains(dm).GetDomain('l', label, row, 0, e)) return 0;
    // A label that is not automatic gives 0 with no message; it is up to the caller whether that
    // matters.
    if (row.DOextra.IsEmpty() || row.DOextra[0] != '@') return 0;
    StrRef rest(row.DOextra.Text() + 1, row.DOextra.Length() - 1);
    int change = 0;
    bool isDate;
    // A date before every change leaves the label unexpanded: it stands
    // for no revision at all.
    if (!LabelChange(dm, rest, change, isDate, e)) return 0;

    // The label's view: depot side left, lines in sequence order.
    std::unique_ptr<ViewMap> owned(dm.GetView(row.DOname, e));
    if (!owned) return 0;
    ViewMap &view = *owned;
    const StrBuf changeText(DmvFmtChange(change));
    auto add = [&](const StrPtr &pattern, MapType type) {
        // For change 1234 and pattern "//depot/a/..." the right side is "1234//depot/a/...", the
        // form ExpandAutoLabels splits again.
        StrBuf right(changeText);
        right << pattern;
        out.Insert(pattern, right, type);
    };
    // Lines in their listing order: lowest slot first.
    for (int i = view.Count() - 1; i >= 0; i--) {
        ViewMapEntry *line = view.GetEntry(i);
        const StrPtr &pattern = line->Half(LHS).Text();
        // The narrower of the two patterns is inserted. Asked for "//depot/...", a view line
        // "//depot/a/..." goes in as it is; asked for "//depot/a/...", a view line "//depot/..."
        // is cut down to the request. The line's type is kept, so exclusions still exclude.
        if (MapPattern::MatchOnce(depotPattern, pattern)) add(pattern, line->Type());
        else if (MapPattern::MatchOnce(pattern, depotPattern)) add(depotPattern, line->Type());
    }
    // A label without view lines covers the whole requested pattern.
    if (!view.Count()) add(depotPattern, MapInclude);
    return 1;
}

int DmAutoLabels::ExpandAutoLabels(Dm &dm, ViewMap &revMap, Error *e) {
    ViewMap expanded;
    bool any = false, kept = false;
    for (int i = revMap.Count() - 1; i >= 0; i--) {
        ViewMapEntry *line = revMap.GetEntry(i);
        const StrPtr &left = line->Half(LHS).Text();
        const StrPtr &right = line->Half(RHS).Text();
        // A slash inside the token is written as "%2F", so the first plain one starts the path:
        // "rel%2F1//depot/..." splits into "rel/1" and "//depot/...". Without a slash the whole
        // text is the token.
        const char *slash = (const char *)memchr(right.Text(), '/', (size_t)right.Length());
        const int tokenLen = slash ? (int)(slash - right.Text()) : right.Length();
        StrBuf token;
        StrOps::DecodeChars(StrRef(right.Text(), tokenLen), token, "%/");
        if (token == "now" || token.IsNumeric()) {
            expanded.Insert(left, right, MapInclude);
            continue;
        }
        // Each line on its own: one failed label does not stop the others.
        Error one;
        StrRef rest(right.Text() + tokenLen, right.Length() - tokenLen);
        // Success can add no lines at all, when the label's view does not touch the path; the
        // original line then disappears.
        if (dm.AutoLabelMap(expanded, token, rest, &one)) {
            any = true;
        } else {
            expanded.Insert(left, right, MapInclude);
            kept = true;
            // Only the first message is passed on. A label that is simply not automatic gives
            // none, yet the function still returns 0.
            if (one.Test() && !e->Test()) *e = one;
        }
    }
    // The lines were built in a separate map because left and right refer to revMap's own entries.
    // If nothing was expanded, revMap stays as it was.
    if (any) {
        revMap.Clear();
        for (int i = expanded.Count() - 1; i >= 0; i--) {
            ViewMapEntry *line = expanded.GetEntry(i);
            revMap.Insert(line->Half(LHS).Text(), line->Half(RHS).Text(), line->Type());
        }
    }
    return kept ? 0 : 1;
}

void DmAutoLabels::BuildReadOnlyMap(Dm &, ViewMap &out, const StrPtr &client, ViewMap &clientView, ViewMap &changeMap) {
    out.Clear();
    if (changeMap.Count()) {
        StrBuf clientPattern("//");
        clientPattern << client << "/...";
        for (int i = changeMap.Count() - 1; i >= 0; i--) {
            const StrPtr &pattern = changeMap.GetEntry(i)->Half(LHS).Text();
            StrBuf right("@");
            right << pattern;
            // A pattern already in this client's syntax needs no translation through the view.
            if (MapPattern::MatchOnce(clientPattern, pattern)) {
                out.Insert(pattern, right, MapInclude);
                continue;
            }
            // The view's lines from the last to the first, kept in the
            // view's order of priority.
            struct Line {
                StrBuf left;
                MapType type;
            };
            std::vector<Line> lines;
            for (ViewMapEntry *v = clientView.Head(); v; v = v->Next()) {
                const StrPtr &depot = v->Half(LHS).Text();
                const StrPtr &cfile = v->Half(RHS).Text();
                // A view exclusion that overlaps the pattern is carried over, so files the view
                // leaves out are not marked by a wider line.
                if (v->Type() == MapExclude) {
                    if (MapPattern::MatchOnce(depot, pattern) || MapPattern::MatchOnce(pattern, depot))
                        lines.push_back({StrBuf(cfile), MapExclude});
                    continue;
                }
                // With the view line "//depot/... //ws/..." the pattern "//depot/a/..." becomes
                // "//ws/a/...", mapped to "@//depot/a/...". If the pattern is instead wider than
                // the line, the line's whole client side is marked.
                StrBuf translated;
                if (ViewMap::TranslateLine(v, LHS, pattern, translated)) lines.push_back({translated, MapInclude});
                else if (MapPattern::MatchOnce(pattern, depot)) lines.push_back({StrBuf(cfile), MapInclude});
            }
            // The view was read from its head, so inserting backwards restores its order.
            for (size_t j = lines.size(); j-- > 0;) out.Insert(lines[j].left, right, lines[j].type);
        }
    }
    if (clientView.HasDittos()) {
        for (int i = clientView.Count() - 1; i >= 0; i--) {
            ViewMapEntry *v = clientView.GetEntry(i);
            if (v->Type() != MapDitto) continue;
            const StrPtr &cfile = v->Half(RHS).Text();
            StrBuf right("&");
            right << cfile;
            out.Insert(cfile, right, MapInclude);
        }
    }
}

int Dm::CheckAutoLabelRef(const StrPtr &token, Error *e) { return DmAutoLabels::CheckAutoLabelRef(*this, token, e); }

int Dm::ExpandAutoLabels(ViewMap &revMap, Error *e) { return DmAutoLabels::ExpandAutoLabels(*this, revMap, e); }

int Dm::AutoLabelMap(ViewMap &out, const StrPtr &label, const StrPtr &depotPattern, Error *e) {
    return DmAutoLabels::AutoLabelMap(*this, out, label, depotPattern, e);
}

void Dm::BuildReadOnlyMap(ViewMap &out, const StrPtr &client, ViewMap &clientView, ViewMap &changeMap) {
    DmAutoLabels::BuildReadOnlyMap(*this, out, client, clientView, changeMap);
}
