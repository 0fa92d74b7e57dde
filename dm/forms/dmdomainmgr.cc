// The domain manager: its form data, construction, default view, Load
// and the tagged extras. Validate and Save are in dmdomainmgrsave.cc,
// deletion in dmdomainmgrdel.cc.
#include "dm/forms/dmdomainmgr.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrint.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/msgdm16.h"
#include "dm/msgfileargs.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// The client form for applications without stream support, and for the
// old graphical client.
const char kClientNoStreams[] =
    "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code:303;type:"
    "date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt:R;len:32;;"
    "Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:"
    "64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/compress,unlocked/"
    "locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:313;type:select;fmt:L;len:25;val:submitunchanged/"
    "submitunchanged+reopen/revertunchanged/revertunchanged+reopen/leaveunchanged/leaveunchanged+reopen;;LineEnd;"
    "code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;View;code:311;type:wlist;words:2;len:64;;";
// This form differs from the one above in more than layout: it has no SubmitOptions field, and
// AltRoots is a single text block instead of a list, which is why SetValue splits code 308 at
// newlines when the element type is SDT_TEXT.
const char kClientOldGui[] =
    "Client;code:301;rq;ro;len:32;;Update;code:302;type:date;ro;len:20;;Access;code:303;type:date;ro;len:20;;"
    "Owner;code:304;len:32;;Host;code:305;len:32;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:"
    "line;len:64;;AltRoots;code:308;type:text;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,"
    "noclobber/clobber,nocompress/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;LineEnd;code:310;type:"
    "select;len:12;val:local/unix/mac/win/share;;View;code:311;type:wlist;words:2;len:64;;";

// LoadExisting puts this text on the left side of a lone view row when the stored domain is
// unloaded, so the form shows a notice where its view lines would be.
const char kUnloadedView[] = "<View data has been unloaded>";

// These bits are tested in DOoptions directly, next to the DmvParse and DmvFmt helpers that work
// on the same word, so both sides must agree on the layout.
constexpr int kLocked = 0x8;
constexpr int kAutoreload = 0x8000;
constexpr int kReadonly = 0x10000;
constexpr int kGraph = 0x80000;
constexpr int kBackupOff = 0x20000;
constexpr int kStreamOpen = 0x40000;

// The path rules of view lines: "/", wildcards, a leading "-" and digits.
constexpr int kPathRules = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
// Names as the setter takes them (stored names of older servers pass).
constexpr int kNameSetRules = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

// An upper-case type letter marks an unloaded domain and the lower-case one a loaded domain, so
// the comparison must stay case-sensitive.
bool IsUnloadedLetter(char t) { return t == 'C' || t == 'L' || t == 'S'; }

// Callers test the result for null and treat that as a word the form did not supply.
const StrPtr *Word(const StrArray &words, int i) { return words.Get(i); }

}   // namespace

// --- DomainSpecData -----------------------------------------------------------------

void DomainRows::Add(DbArray &rows, int flag, const StrPtr &left, const StrPtr &right) {
    DmrView v;
    v.VImapflag = flag;
    v.VIdfile.Set(left);
    v.VIvfile.Set(right);
    rows.New(&v);
}

// Both view arrays use the view schema, since change view lines are held as view rows too. The
// current dates set below are starting values: LoadNew replaces the whole row and zeroes them.
DomainSpecData::DomainSpecData(char k, bool f, bool fo, DmServices *s)
    : view(*GetSchemas().view),
      changeView(*GetSchemas().view),
      kind(k),
      isLabel(k == 'l'),
      force(f),
      forceOutput(fo),
      services(s) {
    domain.DOtype = (uint8_t)k;
    DmvDateNow(domain.DOupdate);
    DmvDateNow(domain.DOaccess);
}

DomainSpecData::~DomainSpecData() = default;

// Answers with the x-th value of a field, or false when there is none at that index. Single-valued
// fields go through the helper that accepts only x == 0; the view fields use x as a row number.
bool DomainSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    const DmrDomain &d = domain;
    auto one = [&](const StrPtr &v) {
        if (x > 0) return false;
        words.Put(v);
        return true;
    };
    // Optional fields left empty are dropped from the form altogether, while the name goes through
    // the plain helper and is given even when empty.
    auto oneIfSet = [&](const StrPtr &v) { return v.IsEmpty() ? false : one(v); };
    StrBuf t;
    switch (sd->code) {
    case 301: return one(d.DOname);
    case 302: return d.DOupdate ? one(DmvFmtDate(d.DOupdate)) : false;
    case 303: return d.DOaccess ? one(DmvFmtDate(d.DOaccess)) : false;
    case 304: return oneIfSet(d.DOowner);
    case 305: return oneIfSet(d.DOextra);
    case 306: return oneIfSet(d.DOdesc);
    case 307: return oneIfSet(d.DOmount);
    // The index counts only roots that are set, so a gap does not show. With DOmount2 empty and
    // DOmount3 holding /b, x = 0 skips the first and returns /b, and x = 1 returns false.
    case 308: {
        const StrBuf *alts[2] = {&d.DOmount2, &d.DOmount3};
        int n = 0;
        for (const StrBuf *a : alts) {
            if (a->IsEmpty()) continue;
            if (n++ == x) {
                words.Put(*a);
                return true;
            }
        }
        return false;
    }
    case 309:
        if (x > 0) return false;
        DmvFmtDomainOptions(t, d.DOoptions, kind);
        return one(t);
    case 310:
        if (x > 0) return false;
        DmvFmtLineEnd(t, d.DOoptions);
        return one(t);
    case 311: {
        const DmrView *r = (const DmrView *)view.Get(x);
        // Flag 3 marks a have-map line, which has a value only under both force flags.
        // ReadViewInto filters on the same pair of flags, so the two conditions have to change
        // together.
        if (!r || (r->VImapflag == 3 && !(force && forceOutput))) return false;
        line.Set(DmvFmtMapFlag(r->VImapflag));
        line.Append(r->VIdfile);
        // A label line is one word: the path, then "@" and the revision that AddViewLine stored in
        // front of the path in VIvfile. An empty VIvfile means no revision was given, and the "@"
        // is left out too.
        if (isLabel) {
            if (!r->VIvfile.IsEmpty()) {
                StrBuf rev;
                PrefixBeforeSlash(r->VIvfile, rev);
                line.Append("@");
                line.Append(rev);
            }
            words.Put(line);
        } else {
            words.Put(line);
            words.Put(r->VIvfile);
        }
        return true;
    }
    case 312: return oneIfSet(d.DOextra);
    case 313:
        if (x > 0) return false;
        DmvFmtSubmitOptions(t, d.DOoptions);
        return one(t);
    case 314: {
        // The stream field shows only the part before "@"; the change after it has its own field,
        // code 316.
        if (d.DOstream.IsEmpty()) return false;
        return one(TextBeforeAt(d.DOstream));
    }
    case 315: return oneIfSet(d.DOserverid);
    case 316: {
        const char *at = strchr(d.DOstream.Text(), '@');
        if (!at) return false;
        // A parse error is dropped on purpose here: showing a form must not fail over a stored
        // change that cannot be read, and a change of zero simply leaves the field out.
        Error ignored;
        DmvStreamAtChange rec;
        ParseStreamAtChange(rec, d.DOstream, &ignored);
        if (!rec.change) return false;
        return one(DmvFmtChange(rec.change));
    }
    case 317: {
        const DmrView *r = (const DmrView *)changeView.Get(x);
        if (!r) return false;
        // VIvfile holds the revision followed by the path, so a row stored as now//depot/a/... is
        // shown as //depot/a/...@now.
        StrBuf rev;
        PrefixBeforeSlash(r->VIvfile, rev);
        line.Set(r->VIdfile);
        line.Append("@");
        line.Append(rev);
        words.Put(line);
        return true;
    }
    case 318:
        // The type appears only when it departs from the default. For a client with neither bit
        // set, ExtraTags reports "writeable" instead, and the backup field below follows the same
        // pattern.
        if (x > 0 || !(d.DOoptions & (kReadonly | kGraph))) return false;
        DmvFmtClientType(t, d.DOoptions);
        return one(t);
    case 319:
        if (x > 0 || !(d.DOoptions & kBackupOff)) return false;
        DmvFmtClientBackup(t, d.DOoptions);
        return one(t);
    default: return false;
    }
}

// Turns one view line of the form into a row. Any error returns before the counters, depotKinds or
// the row are touched, so a rejected line leaves no trace in them.
void DomainSpecData::AddViewLine(const StrArray &words, Error *e) {
    const StrPtr *first = Word(words, 0);
    if (!first) return;
    StrRef text(*first);
    // The map flag has to be read before anything else, because the path and revision below are
    // both built from text after this call.
    int flag = DmvParseMapFlagPrefix(text);
    StrBuf left, right;
    if (isLabel) {
        StrBuf rev;
        DmvSetViewEntry(left, text, rev, e);
        if (e->Test()) return;
        // The revision is kept only when the line itself has an "@". Otherwise the right side
        // stays empty, which GetValue shows as a bare path.
        if (memchr(text.Text(), '@', (size_t)text.Length())) {
            right.Set(rev);
            right.Append(left);
        }
    } else {
        left.Set(text);
        DmvValidateName(left, kPathRules, e);
        if (e->Test()) return;
        if (const StrPtr *second = Word(words, 1)) right.Set(*second);
        DmvValidateName(right, kPathRules, e);
        if (e->Test()) return;
    }
    if (flag == 2) ++overlays;
    if (flag == 5) ++dittos;
    // A bit set gathered over all lines: 2 for a depot of type 7, 1 for any other type. A view
    // that mixes the two ends at 3. Without services it is left unchanged.
    if (services) depotKinds |= services->DepotType(left) == 7 ? 2 : 1;
    DomainRows::Add(view, flag, left, right);
}

// Stores the line as a view row with flag 4, its right side being the revision joined to the path.
// A line without "@" gets the word "now" as its revision.
void DomainSpecData::AddChangeViewLine(const StrPtr &text, Error *e) {
    StrBuf left, rev;
    DmvSetViewEntry(left, text, rev, e);
    if (e->Test()) return;
    StrBuf right;
    if (memchr(text.Text(), '@', (size_t)text.Length())) right.Set(rev);
    else right.Set("now");
    right.Append(left);
    DomainRows::Add(changeView, 4, left, right);
}

// Fields 314 and 316 can arrive in either order. If the change came first it waits in
// pendingAtChange and is joined here: 120 followed by //s/main gives //s/main@120. A change
// written in the stream text itself wins over the waiting one. DOstream is set only after the
// parse succeeds.
void DomainSpecData::SetStream(const StrPtr &text, Error *e) {
    StrBuf full(text);
    DmvStreamAtChange rec;
    ParseStreamAtChange(rec, full, e);
    if (e->Test()) return;
    if (!rec.change && !pendingAtChange.IsEmpty()) {
        full.Append("@");
        full.Append(pendingAtChange);
        ParseStreamAtChange(rec, full, e);
        if (e->Test()) return;
    }
    domain.DOstream.Set(full);
    streamSet = true;
}

// The counterpart of GetValue. A missing first word becomes an empty string, so for plain text
// fields an empty entry clears the stored value. Unknown codes are ignored without an error.
void DomainSpecData::SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) {
    const StrPtr *w = Word(words, 0);
    StrBuf v(w ? *w : StrRef());
    DmrDomain &d = domain;
    switch (sd->code) {
    case 301:
        d.DOname.Set(v);
        // The name is checked in place, after it is stored, so that blanks turned into underscores
        // end up in the row itself.
        DmvValidateName(d.DOname, kNameSetRules, e);
        break;
    case 304:
        d.DOowner.Set(v);
        DmvValidateName(d.DOowner, kNameSetRules, e);
        break;
    case 302:
        // Dates are taken from the form only under force; otherwise the submitted text is ignored
        // without an error and the row keeps its own date.
        if (force) DmvParseDate(d.DOupdate, v, e);
        break;
    case 303:
        if (force) DmvParseDate(d.DOaccess, v, e);
        break;
    // Codes 305 and 312 share DOextra, here and in GetValue, so a form that carried both would
    // keep whichever was set last.
    case 305:
    case 312: d.DOextra.Set(v); break;
    case 306: d.DOdesc.Set(v); break;
    case 307: d.DOmount.Set(v); break;
    case 308:
        if (sd->type == SDT_TEXT) {
            // The old graphical client sends its alternatives as one text.
            StrBuf copy(v);
            // Empty lines do not count as roots: "/a", a blank line and "/b" give two entries.
            // With three or more the error is set, though the first two are still stored.
            std::vector<std::string> lines;
            for (const char *p = copy.Text(); *p;) {
                const char *nl = strchr(p, '\n');
                std::string l(p, nl ? (size_t)(nl - p) : strlen(p));
                if (!l.empty()) lines.push_back(l);
                if (!nl) break;
                p = nl + 1;
            }
            if (lines.size() > 2) e->Set(MsgVocab::TooManyRoots);
            if (lines.size() > 0) d.DOmount2.Set(StrRef(lines[0]));
            if (lines.size() > 1) d.DOmount3.Set(StrRef(lines[1]));
        } else if (x == 0) {
            d.DOmount2.Set(v);
        } else if (x == 1) {
            d.DOmount3.Set(v);
        } else {
            e->Set(MsgVocab::TooManyRoots);
        }
        break;
    // Five fields (309, 310, 313, 318 and 319) live in the one DOoptions word, so each parser must
    // leave the bits of the others alone.
    case 309: DmvParseDomainOptions(d.DOoptions, kind, v, e); break;
    case 310: DmvParseLineEnd(d.DOoptions, v, e); break;
    case 313: DmvParseSubmitOptions(d.DOoptions, v, e); break;
    case 318: DmvParseClientType(d.DOoptions, v, e); break;
    case 319: DmvParseClientBackup(d.DOoptions, v, e); break;
    case 311: AddViewLine(words, e); break;
    case 317: AddChangeViewLine(v, e); break;
    case 314: SetStream(v, e); break;
    case 316: {
        // With no stream yet, the change waits for SetStream. Otherwise it replaces any change
        // already there: //s/main@100 given 120 becomes //s/main@120, and a failed parse leaves
        // the old value.
        if (d.DOstream.IsEmpty()) {
            pendingAtChange.Set(v);
            break;
        }
        StrBuf full(TextBeforeAt(d.DOstream));
        full.Append("@");
        full.Append(v);
        DmvStreamAtChange rec;
        ParseStreamAtChange(rec, full, e);
        if (!e->Test()) d.DOstream.Set(full);
        break;
    }
    case 315: DmvSetSpecName(d.DOserverid, v, e); break;
    default: break;
    }
}

// --- Construction ----------------------------------------------------------------------

DmDomainMgr::DmDomainMgr(Dm *d, DmCaller *c, DmSpecMsg *m, int kindIndex, DmDomainInputs *inputs, Error *e)
    : DmSpecMgr(d, c, m, kindIndex, e),
      owned(inputs),
      in(inputs),
      kindLetter(kindIndex == SPK_LABEL    ? 'l'
                 : kindIndex == SPK_BRANCH ? 'b'
                                           : 'c'),
      isLabel(kindLetter == 'l') {
    // Labels and branches use the ordinary form. For clients the old graphical range is tested
    // first, so such a client gets its own form whether or not it is stream capable.
    if (kindLetter != 'c') return;
    if (in->oldClientLevel >= LevelFirst && in->oldClientLevel <= OldGuiLevelLast)
        variantText.Set(kClientOldGui), useVariant = true;
    else if (!in->streamsCapable) variantText.Set(kClientNoStreams), useVariant = true;
}

DmDomainMgr::~DmDomainMgr() = default;

// Load and CheckUsable cast the object back to DomainSpecData with a static_cast, so the data made
// here must keep being of that type.
SpecData *DmDomainMgr::MakeSpecData(bool force, bool forceOutput, Error *) {
    return new DomainSpecData(kindLetter, force, forceOutput, in->services);
}

// Returns a pointer into this manager, so the variant text is valid only as long as the manager
// lives.
const StrPtr *DmDomainMgr::SpecText() {
    if (useVariant) return &variantText;
    return DmSpecMgr::SpecText();
}

const char *DmDomainMgr::SpecName() { return SpecTypeName(kindLetter); }

bool DmDomainMgr::IsBoundReplica() const { return in->replica && (in->serverServices & DmServices::SVC_BOUND_CLIENTS); }
// Bound clients without local opens. Local opens alone decide IsEdgeServer, so a server with both
// bits counts as an edge server and never as a build server too.
bool DmDomainMgr::IsBuildServer() const {
    return (in->serverServices & DmServices::SVC_BOUND_CLIENTS) && !(in->serverServices & DmServices::SVC_LOCAL_OPENS);
}
bool DmDomainMgr::IsEdgeServer() const { return bool(in->serverServices & DmServices::SVC_LOCAL_OPENS); }
bool DmDomainMgr::IsCommitServer() const { return bool(in->serverServices & DmServices::SVC_DISTRIBUTED_MASTER); }

// Applied by LoadNew to names that have no stored row. Slashes are allowed in label and branch
// names but not in client names.
void DmDomainMgr::CheckNewName(char kind, StrBuf &name, Error *e) {
    int opts = VN_BLANK_TO_UNDERSCORE | VN_NO_POSITIONAL | VN_NO_COMMA | VN_NO_PATH_CHECK;
    if (kind == 'l' || kind == 'b') opts |= VN_ALLOW_SLASH;
    DmvValidateName(name, opts, e);
    if (e->Test()) return;
    // Trigger command lines split on double quotes.
    if (memchr(name.Text(), '"', (size_t)name.Length())) { e->Set(MsgDomainMgr::QuoteInName) << name; }
}

// --- Default view ----------------------------------------------------------------------

void DmDomainMgr::ComputeDefaultView(const StrPtr &domainName) {
    // Three maps are rebuilt from scratch: depotList pairs each depot with itself, clientMap
    // covers everything the domain may map, and defaultView holds the lines proposed to the user.
    // Clearing them first keeps a second call from piling up entries.
    depotList.Clear();
    clientMap.Clear();
    defaultView.Clear();

    struct Depot {
        std::string path, name;
        int type;
        bool counted;
    };
    std::vector<Depot> depots;
    if (in->depotMap) {
        for (int i = 0; i < in->depotMap->Count(); i++) {
            const StrPtr &left = in->depotMap->GetEntry(i)->Half(LHS).Text();
            int type = in->services ? in->services->DepotType(left) : 0;
            // Depots of types 4 and 5 stay out of all three maps. Without services each type reads
            // as 0, so nothing is left out here.
            if (type == 4 || type == 5) continue;
            StrBuf dn;
            GetDepotName(left, dn);
            // Counted depots decide whether the default view needs depot names on its right side.
            // Types 3, 6 and 7 count for labels only, so a client with one depot of type 0 and one
            // of type 3 has a count of 1.
            bool counted = isLabel || !(type == 3 || type == 6 || type == 7);
            depots.push_back({std::string(left.Text(), (size_t)left.Length()), dn.Text(), type, counted});
        }
    }
    // Depot row order is name order.
    std::sort(depots.begin(), depots.end(), [](const Depot &a, const Depot &b) { return a.name < b.name; });
    int counted = 0;
    // Points into the depots vector, so the vector must not be sorted or grown after the loop
    // below.
    const Depot *lastCounted = nullptr;
    for (const Depot &d : depots) {
        depotList.Insert(StrRef(d.path), StrRef(d.path));
        if (d.counted) ++counted, lastCounted = &d;
    }
    auto streamLike = [](int t) { return t == 3 || t == 6 || t == 7; };

    // A branch has no client namespace, so its clientMap sends each depot path to itself, and the
    // default view leaves out types 3, 6 and 7.
    if (kindLetter == 'b') {
        for (const Depot &d : depots) {
            clientMap.Insert(StrRef(d.path), StrRef(d.path));
            if (!streamLike(d.type)) defaultView.Insert(StrRef(d.path), StrRef(d.path));
        }
        return;
    }

    // For a domain named ws this is //ws/..., and the helper below gives //ws/main/... for a depot
    // named main.
    StrBuf ns("//");
    ns.Append(domainName);
    ns.Append("/...");
    auto joined = [&](const Depot &d) {
        std::string r = "//" + std::string(domainName.Text(), (size_t)domainName.Length()) + "/" + d.name + "/...";
        return r;
    };
    auto joinAll = [&]() {
        for (const Depot &d : depots) clientMap.Insert(StrRef(d.path), StrRef(joined(d)));
    };

    if (kindLetter == 'c' && in->clientType == "graph") {
        // The joined map must be filled before the repos are handled, as Translate below works
        // through it. With a depot path //g/..., repo //g/r1 becomes //ws/g/r1/....
        joinAll();
        // A lone repo maps straight to the client root, without the depot and repo name in between
        // and without going through clientMap.
        if (in->repos.Count() == 1) {
            StrBuf r(*in->repos.Get(0));
            r.Append("/...");
            defaultView.Insert(r, ns);
            return;
        }
        for (int i = 0; i < in->repos.Count(); i++) {
            StrBuf r(*in->repos.Get(i)), out;
            r.Append("/...");
            // A repo that no listed depot covers has no translation and is left out of the default
            // view.
            if (clientMap.Translate(LHS, r, out)) defaultView.Insert(r, out);
        }
        return;
    }
    if (depots.size() == 1) {
        const Depot &d = depots[0];
        clientMap.Insert(StrRef(d.path), ns);
        // A single depot of type 7 may still be mapped, as it is in clientMap, but no line is
        // proposed for it.
        if (d.type != 7) defaultView.Insert(StrRef(d.path), ns);
        return;
    }
    // The client map admits every listed depot under the namespace.
    joinAll();
    // Several depots with only one counted: the proposed line puts that one directly at the root,
    // while clientMap still holds the joined paths.
    if (counted == 1) {
        defaultView.Insert(StrRef(lastCounted->path), ns);
        return;
    }
    for (const Depot &d : depots) {
        // Labels leave out only type 7. A client whose several depots are all of types 3, 6 or 7
        // has a count of 0 and gets an empty default view.
        if (d.type == 7 || (!isLabel && streamLike(d.type))) continue;
        defaultView.Insert(StrRef(d.path), counted <= 1 ? ns : StrBuf(StrRef(joined(d))));
    }
}

void DmDomainMapToRows(ViewMap &map, DbArray &rows, bool label) {
    // The map is walked from its last entry to its first, so rows come out in the reverse of its
    // index order. Labels get an empty right side, which GetValue shows as a path without a
    // revision.
    for (int i = map.Count() - 1; i >= 0; i--) {
        ViewMapEntry *l = map.GetEntry(i);
        DomainRows::Add(rows, (int)l->Type(), l->Half(LHS).Text(), label ? StrRef() : StrRef(l->Half(RHS).Text()));
    }
}

// --- Load ------------------------------------------------------------------------------

bool DmDomainMgr::CheckLocked(const DmrDomain &stored, Error *e) {
    // Returns true, with the error set, when the lock keeps this user out. A lock on a domain
    // without an owner has no effect, as there is nobody to compare with.
    if (!(stored.DOoptions & kLocked) || stored.DOowner.IsEmpty()) return false;
    const StrPtr &user = caller ? (const StrPtr &)caller->user.USuser : (const StrPtr &)in->user;
    // The caller's user record may be there but have an empty name, in which case the name from
    // the inputs is used.
    const StrPtr &who = user.IsEmpty() ? (const StrPtr &)in->user : user;
    if (!StrPtr::SCompare(stored.DOowner, who)) return false;
    // For a label the owner may be a group, so its members pass as well. A locked client admits
    // its owner only.
    if (isLabel && caller && caller->InGroup(stored.DOowner)) return false;
    e->Set(MsgDomainMgr::Locked) << SpecTypeName(kindLetter) << stored.DOname << stored.DOowner;
    return true;
}

// Reads the stored view of nm into the form data. A null newName means the domain's own view;
// otherwise nm is a template whose lines are being copied for newName. The rows go to local arrays
// first, so a read error leaves the form data as it was.
void DmDomainMgr::ReadViewInto(const StrPtr &nm, int table, const StrPtr *newName, DomainSpecData *d, Error *e) {
    DbArray rows(*GetSchemas().view), changes(*GetSchemas().view);
    DbArray stored(*GetSchemas().view);
    dm->ViewRows(nm, table, stored, e, &changes);
    if (e->Test()) return;
    // Have-map lines show only in a form made with both force flags.
    const bool keepHave = d->force && d->forceOutput && !newName;
    for (int i = 0; i < stored.Count(); i++)
        if (keepHave || ((const DmrView *)stored.Get(i))->VImapflag != 3) rows.New(stored.Get(i));
    // A label's right side holds a revision and not a client path, so its rows need no renaming
    // even when they come from a template.
    if (!newName || isLabel) {
        d->view.CopyFrom(rows);
        d->changeView.CopyFrom(changes);
        return;
    }
    // A template's client paths move under the new name's root.
    StrBuf from("//"), to("//");
    from.Append(nm);
    from.Append("/");
    to.Append(*newName);
    to.Append("/");
    // Going from tmpl to ws, //tmpl/src/... becomes //ws/src/.... The closing slash in the prefix
    // keeps //tmpl2/... from matching, and a path outside the template's root is kept unchanged.
    auto move = [&](const StrPtr &path, StrBuf &out) {
        if (path.Length() >= from.Length() && !StrPtr::SCompareN(from, path)) {
            out.Set(to);
            out.Append(StrRef(path.Text() + from.Length(), path.Length() - from.Length()));
        } else {
            out.Set(path);
        }
    };
    for (int i = 0; i < rows.Count(); i++) {
        DmrView r = *(const DmrView *)rows.Get(i);
        StrBuf moved;
        move(r.VIvfile, moved);
        r.VIvfile.Set(moved);
        d->view.New(&r);
    }
    d->changeView.CopyFrom(changes);
}

// Fills the form data from the stored row if there is one, or with defaults if not, then applies
// the switch check and the template. Each step depends on the one before it, and any error ends
// the load.
void DmDomainMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    DomainSpecData *d = static_cast<DomainSpecData *>(data);
    StrBuf nm(formName ? *formName : StrRef());
    int found = 0;
    // A branch made from a stream is not looked up, so it is always built anew by LoadNew, even
    // when a branch of that name is stored.
    if (!(kindLetter == 'b' && !in->stream.IsEmpty()) && !nm.IsEmpty()) {
        found = dm->GetDomain(kindLetter, nm, d->domain, 0, e);
        if (e->Test()) return;
    }
    if (!found) {
        LoadNew(nm, d, e);
        if (e->Test()) return;
    } else {
        LoadExisting(d, e);
        if (e->Test()) return;
    }

    // An unforced switch is refused while the client has opened files. The maps are recomputed for
    // the stored name before the count is taken.
    if (in->switchRequest && !in->forcedSwitch) {
        ComputeDefaultView(d->domain.DOname);
        if (CountOpened(d->domain.DOname, false, e) > 0) {
            e->Set(MsgDomainMgr::OpenedNoSwitch) << d->domain.DOname;
            return;
        }
        if (e->Test()) return;
    }
    // For a branch the template name holds the parent stream, which LoadNew has already dealt
    // with, so it must not be loaded as a template here.
    if (!in->templateName.IsEmpty() && kindLetter != 'b') {
        LoadTemplate(d, e);
        if (e->Test()) return;
    }
    // These flags are worked out last because LoadTemplate may replace DOoptions. ExtraTags reads
    // them later.
    if (kindLetter == 'c') {
        backupEnabled = !(d->domain.DOoptions & kBackupOff);
        writeable = !(d->domain.DOoptions & (kReadonly | kGraph));
    }
}

void DmDomainMgr::LoadNew(const StrPtr &nm, DomainSpecData *d, Error *e) {
    DmrDomain &row = d->domain;
    // A switch changes a stored client, so a client that does not exist is an error here and not a
    // reason to create one.
    if (in->switchRequest && kindLetter == 'c') {
        e->Set(MsgDm16::NoSuchDomain) << "Client" << nm;
        return;
    }
    if (isLabel && in->autoreload && in->services && in->services->UnloadDepot().IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }
    // Starts from a blank row, so nothing set by the constructor or the failed lookup carries
    // over, including the dates.
    row = DmrDomain();
    row.DOtype = (uint8_t)kindLetter;
    row.DOname.Set(nm);
    CheckNewName(kindLetter, row.DOname, e);
    if (e->Test()) return;

    const StrPtr &user =
        caller && !caller->user.USuser.IsEmpty() ? (const StrPtr &)caller->user.USuser : (const StrPtr &)in->user;
    row.DOowner.Set(user);
    DmvValidateName(row.DOowner, kNameSetRules, e);
    if (e->Test()) return;
    row.DOdesc.Set("Created by ");
    row.DOdesc.Append(user);
    row.DOdesc.Append(".\n");
    row.DOoptions = 0;
    if (isLabel && in->autoreload) row.DOoptions |= kAutoreload;
    if (kindLetter == 'c' && !in->clientType.IsEmpty()) {
        DmvParseClientType(row.DOoptions, in->clientType, e);
        if (e->Test()) return;
    }
    // Zero dates make GetValue leave out the Update and Access fields, so a form for a new domain
    // shows neither.
    row.DOupdate = row.DOaccess = 0;

    if (kindLetter == 'c' && caller) {
        row.DOmount.Set(caller->cwd);
        row.DOextra.Set(caller->host);
    }

    // The stream text is parsed for every kind to catch a bad one early, but only a client keeps
    // it in its row.
    if (!in->stream.IsEmpty()) {
        DmvStreamAtChange rec;
        ParseStreamAtChange(rec, in->stream, e);
        if (e->Test()) return;
        if (kindLetter == 'c') row.DOstream.Set(in->stream);
    }
    // Here the template name is the parent stream. When a stream is given as well, both must be in
    // the same depot.
    if (kindLetter == 'b' && !in->templateName.IsEmpty()) {
        StrBuf parent(in->templateName);
        DmvValidateName(parent, kNameSetRules, e);
        if (e->Test()) return;
        if (!in->stream.IsEmpty() && !SameDepotName(in->stream, parent)) {
            e->Set(MsgDomainMgr::InvalidParent) << parent;
            return;
        }
    }
    // A new client cannot start on an unloaded stream. Lookup errors are ignored because this test
    // is only about a stream that is found with type S.
    if (kindLetter == 'c' && !in->stream.IsEmpty()) {
        DmrDomain streamRow;
        Error ignored;
        DmvStreamAtChange rec;
        ParseStreamAtChange(rec, in->stream, &ignored);
        if (dm->GetDomain('s', rec.stream, streamRow, 0, &ignored) && streamRow.DOtype == 'S') {
            e->Set(MsgDomainMgr::UnloadedStreamClient) << row.DOname << rec.stream;
            return;
        }
    }

    d->view.Clear();
    d->changeView.Clear();
    // Without a stream or template the default view is used; with a stream the view is generated
    // from it. With a template alone the view stays empty here, and for clients and labels
    // LoadTemplate fills it afterwards.
    if (in->stream.IsEmpty() && in->templateName.IsEmpty()) {
        ComputeDefaultView(row.DOname);
        DmDomainMapToRows(defaultView, d->view, isLabel);
    } else if (!in->stream.IsEmpty()) {
        // A branch's view is the stream's against its parent.
        const StrPtr *parent = kindLetter == 'b' && !in->templateName.IsEmpty() ? &in->templateName : nullptr;
        const StrPtr *opened = kindLetter == 'c' && caller ? caller->OpenStreamSpec(&in->stream) : nullptr;
        dm->DomainStreamView(kindLetter, row.DOname, in->stream, parent, nullptr, StreamViewNumber(), opened, d->view,
                             e, &d->changeView, nullptr);
    }
}

int DmDomainMgr::StreamViewNumber() const {
    // In switch mode the third argument is the forced switch.
    return kindLetter == 'c' && in->switchRequest ? 0 : in->thirdArg;
}

// Runs the refusals that need only the stored row first, then the lock check, and only then
// changes the row and reads the view. The row is edited in memory, and later steps rely on the
// edited values.
void DmDomainMgr::LoadExisting(DomainSpecData *d, Error *e) {
    DmrDomain &row = d->domain;
    const bool client = kindLetter == 'c';
    if (client && !row.DOstream.IsEmpty() && !in->streamsCapable) {
        e->Set(MsgDomainMgr::NeedsStreams) << row.DOname;
        return;
    }
    if (client && (row.DOoptions & kGraph) && !in->graphCapable) {
        e->Set(MsgDomainMgr::NeedsGraph) << row.DOname;
        return;
    }
    // Streams are compared without their change part: a client on //s/main@100 may be opened with
    // //s/main@120, but asking for //s/dev needs a switch.
    if (client && !in->stream.IsEmpty() && !in->switchRequest &&
        (row.DOstream.IsEmpty() || StrPtr::SCompare(TextBeforeAt(row.DOstream), TextBeforeAt(in->stream)))) {
        e->Set(MsgDomainMgr::AlreadyExistsUseSwitch) << row.DOname;
        return;
    }
    if (client && in->switchRequest && !in->stream.IsEmpty()) {
        // A client without a stream has a hand-written view that the switch would replace, so this
        // takes the forced form.
        if (row.DOstream.IsEmpty() && !in->forcedSwitch) {
            e->Set(MsgDomainMgr::StaticView) << row.DOname;
            return;
        }
        if (row.DOoptions & kStreamOpen) {
            e->Set(MsgDomainMgr::StreamSpecPending) << row.DOstream;
            return;
        }
    }
    if (!d->force && CheckLocked(row, e)) return;

    if (client && !row.DOstream.IsEmpty()) {
        DmrDomain s;
        Error ignored;
        // Looks at the stored stream, before a switch replaces DOstream below. An unloaded stream
        // found here only sets a flag for ExtraTags and does not stop the load.
        streamUnloaded = dm->GetDomain('s', TextBeforeAt(row.DOstream), s, 0, &ignored) && s.DOtype == 'S';
    }
    if (client && in->switchRequest) {
        // A switch to a stream takes precedence over a template. A switch to a template clears the
        // stream, so the client stops having a generated view.
        if (!in->stream.IsEmpty()) row.DOstream.Set(in->stream);
        else if (!in->templateName.IsEmpty()) row.DOstream.Clear();
    }
    // The tables must be chosen before ViewTable is called below. LoadTemplate reads through
    // ViewTable as well, so the choice also applies there.
    if (IsBuildServer() && !row.DOserverid.IsEmpty() && !StrPtr::SCompare(row.DOserverid, in->serverId)) {
        dm->SetHaveTable(TBL_HAVE_RP);
        dm->SetViewTable(TBL_VIEW_RP);
    } else if (client && (row.DOoptions & kReadonly)) {
        dm->SetHaveTable(TBL_HAVE_PT);
    }
    if (client && in->switchRequest && !in->stream.IsEmpty()) {
        // Unlike the client's current stream, an unloaded target stream ends the load with an
        // error.
        DmrDomain s;
        Error ignored;
        if (dm->GetDomain('s', TextBeforeAt(in->stream), s, 0, &ignored) && s.DOtype == 'S') {
            e->Set(MsgDomainMgr::UnloadedStreamClient) << row.DOname << TextBeforeAt(in->stream);
            return;
        }
    }

    d->view.Clear();
    d->changeView.Clear();
    // The view is skipped when the domain is being deleted, and when a template without a stream
    // will supply it in LoadTemplate.
    if (!in->deleteMode && (in->templateName.IsEmpty() || !in->stream.IsEmpty())) {
        // On a build server, labels and branches are read from the main view table even if the
        // view table was switched above.
        const int table = (!client && IsBuildServer()) ? TBL_VIEW : dm->ViewTable();
        bool generated = false;
        if (client && !row.DOstream.IsEmpty()) {
            // The caller's own client shows what its opened spec gives.
            const StrPtr *opened =
                caller && !caller->client.DOname.SCompare(row.DOname) ? caller->OpenStreamSpec(&row.DOstream) : nullptr;
            dm->DomainStreamView('c', row.DOname, row.DOstream, nullptr, nullptr, StreamViewNumber(), opened, d->view,
                                 e, &d->changeView, nullptr);
            if (e->Test()) return;
            generated = true;
        }
        if (!generated) ReadViewInto(row.DOname, table, nullptr, d, e);
        if (e->Test()) return;
    }

    // Counted before the unloaded notice can replace the view, so that its text is never taken for
    // a depot path. Have-map rows do not count.
    int graphLines = 0, otherLines = 0;
    for (int i = 0; i < d->view.Count(); i++) {
        const DmrView *r = (const DmrView *)d->view.Get(i);
        if (r->VImapflag == 3) continue;
        if (in->services && in->services->DepotType(r->VIdfile) == 7) ++graphLines;
        else ++otherLines;
    }
    // 3 means both sorts of line, 2 only lines in type 7 depots, and 1 only other lines in a
    // client marked as graph. An ordinary client with ordinary lines gives 0, and ExtraTags then
    // sends no tag.
    viewDepotKind = graphLines && otherLines ? 3 : graphLines ? 2 : (otherLines && (row.DOoptions & kGraph)) ? 1 : 0;

    if (IsUnloadedLetter((char)row.DOtype)) {
        unloaded = true;
        // A label with the autoreload bit keeps its real view lines; any other unloaded domain
        // shows the notice in their place.
        if (!(isLabel && (row.DOoptions & kAutoreload))) {
            d->view.Clear();
            d->changeView.Clear();
            DomainRows::Add(d->view, 0, StrRef(kUnloadedView), StrRef());
        }
    }
}

// Copies view and options from the template onto a row that LoadNew or LoadExisting has already
// prepared, so it has to run after them.
void DmDomainMgr::LoadTemplate(DomainSpecData *d, Error *e) {
    DmrDomain t;
    if (!dm->GetDomain(kindLetter, in->templateName, t, 1, e)) return;
    if (IsUnloadedLetter((char)t.DOtype)) {
        e->Set(MsgFileArgs::Unloaded) << SpecTypeTitle(kindLetter) << t.DOname;
        return;
    }
    // A label bound to another server cannot serve as a template here. Clients are not held to
    // this.
    if (kindLetter != 'c' && !t.DOserverid.IsEmpty() && StrPtr::SCompare(t.DOserverid, in->serverId)) {
        dm->RestrictedError(t.DOname, StrRef(SpecTypeTitle(kindLetter)), t.DOserverid, in->serverId, e);
        return;
    }
    // When a stream is given, the view has already been generated from it and must not be
    // overwritten by the template's.
    if (in->stream.IsEmpty()) {
        d->view.Clear();
        d->changeView.Clear();
        ReadViewInto(t.DOname, dm->ViewTable(), &d->domain.DOname, d, e);
        if (e->Test()) return;
    }
    // The whole option word is replaced, not merged. In a switch the client keeps its own options
    // and takes only the view.
    if (!in->switchRequest) d->domain.DOoptions = t.DOoptions;
}

// Load accepts an unloaded domain so that it can be displayed; operations that need the real data
// call this check in addition.
void DmDomainMgr::CheckUsable(SpecData *data, Error *e) {
    const DmrDomain &row = static_cast<DomainSpecData *>(data)->domain;
    if (IsUnloadedLetter((char)row.DOtype)) e->Set(MsgFileArgs::Unloaded) << SpecTypeTitle(kindLetter) << row.DOname;
}

// Each extra field is announced by a numbered extraTag and extraTagType pair, then sent under its
// own name. The counter goes up only when a tag is sent, so the numbers have no gaps.
void DmDomainMgr::ExtraTags(StrDict *reply) {
    int n = 0;
    auto tag = [&](const char *tagName, const char *type) {
        reply->SetVar(StrRef("extraTag"), n, StrRef(tagName));
        reply->SetVar(StrRef("extraTagType"), n, StrRef(type));
        ++n;
    };
    // Type and Backup are sent without an announcing pair. They report the defaults, which
    // GetValue leaves out of the form.
    if (kindLetter == 'c' && writeable) reply->SetVar(StrRef("Type"), StrRef("writeable"));
    if (kindLetter == 'c' && backupEnabled) reply->SetVar(StrRef("Backup"), StrRef("enable"));
    if (unloaded) {
        tag("IsUnloaded", "int");
        reply->SetVar(StrRef("IsUnloaded"), StrRef("1"));
    }
    if (streamUnloaded) {
        tag("IsUnloadedStream", "int");
        reply->SetVar(StrRef("IsUnloadedStream"), StrRef("1"));
    }
    if (ancestry && ancestry->Count()) {
        tag("writable", "words");
        // The entries are sent last to first, while k numbers them upwards from 0 in the reply.
        for (int i = ancestry->Count() - 1, k = 0; i >= 0; i--, k++)
            reply->SetVar(StrRef("writable"), k, ancestry->GetEntry(i)->Half(LHS).Text());
    }
    if (viewDepotKind) {
        tag("ViewDepotType", "word");
        reply->SetVar(StrRef("ViewDepotType"), StrRef(viewDepotKind == 1   ? "depot"
                                                      : viewDepotKind == 2 ? "graph"
                                                                           : "hybrid"));
    }
}
