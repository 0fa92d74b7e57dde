/*
 * Turns the revision part of a file argument into a list of typed limits. Parse walks the
 * characters with a small state machine and hands each token to AddSpec, which reads the operator,
 * has ParseToken classify the rest, looks names up through ResolveName and lets CheckKind accept
 * or refuse the outcome for the syntax code. Reset must come first, since it supplies the data
 * manager, services and syntax these steps read. An automatic label holds a nested DmLimitRev, so
 * parsing recurses, and the outermost list keeps the expansion count they share.
 */
#include "dm/dmrevspec.h"

#include <cstdio>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"

namespace {

// Label names: blanks folded, slashes allowed, no "@", "#" or wildcards.
constexpr int LabelNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
constexpr int AutoReloadOption = 0x8000;
// Automatic labels expanded for one argument at most: each may name up to
// six more, so a deep tree of them could otherwise cost exponential work.
constexpr int AutoLabelBudget = 64;

bool Failed(const Error *e) { return e->GetSeverity() >= E_WARN; }

bool IsPendingSyntax(int s) { return s >= 10 && s <= 12; }

void SetErrorText(Error *e, const ErrorId &id, const StrPtr &text) { e->Set(id) << text; }

}   // namespace

// --- DmRevLimit ----------------------------------------------------------------

DmRevLimit::DmRevLimit() = default;

DmRevLimit::~DmRevLimit() {}

// Tries the readings in a fixed order and the first that fits wins, so "@1234" is a change number
// before it could be a date. The trial parses report into a local probe; a reading that doesn't
// fit leaves e untouched.
void DmRevLimit::ParseToken(DmRevLimit &entry, int isHash, const StrPtr &token, Error *e) {
    if (isHash) {
        if (token == "head") {
            entry.kind = Head;
            return;
        }
        if (token == "have") {
            entry.kind = Have;
            return;
        }
        Error probe;
        DmAction action = ActAdd;
        DmvParseAction(action, token, &probe);
        if (!probe.Test()) {
            entry.kind = Action;
            entry.revKey.REaction = action;
            return;
        }
        entry.kind = Revision;
        int rev = 0;
        DmvParseRev(rev, token, e);
        entry.revKey.RErev = rev;
        return;
    }

    // Parse keeps an inner "@" in the token. "@@refs/heads/main" arrives as "@refs/heads/main" and
    // gives the reference "refs/heads/main"; "@ref@abc" arrives as "ref@abc" and gives "abc". An
    // "@" at another place, as in "a@b", is refused.
    const char *at = (const char *)memchr(token.Text(), '@', (size_t)token.Length());
    if (at) {
        static const StrRef refPrefix("ref@");
        if (at == token.Text()) {
            entry.kind = Reference;
            entry.ref.Set(StrRef(at + 1, token.Length() - 1));
        } else if (token.StartsWith(refPrefix.Text(), refPrefix.Length())) {
            entry.kind = Reference;
            entry.ref.Set(StrRef(token.Text() + 4, token.Length() - 4));
        } else {
            SetErrorText(e, MsgFileArgs::Unintelligible, token);
        }
        return;
    }

    Error probe;
    int change = 0;
    DmvParseChange(change, token, &probe);
    if (!probe.Test()) {
        entry.kind = Change;
        entry.revKey.REchange = change;
        return;
    }
    probe.Clear();
    int date = 0;
    DmvParseDate(date, token, &probe);
    if (!probe.Test()) {
        entry.kind = Date;
        entry.revKey.REdate = date;
        return;
    }
    // Provisional: AddSpec sends this kind to ResolveName, which replaces or confirms it.
    entry.kind = Label;
}

// --- DmLimitRev ----------------------------------------------------------------

DmLimitRev::DmLimitRev(int d) : depth(d) {}

DmLimitRev::~DmLimitRev() { Clear(); }

void DmLimitRev::Clear() {
    for (int i = 0; i < count; i++) {
        delete entries[i];
        entries[i] = nullptr;
    }
    count = 0;
    hasRange = limitToHead = hasShelve = hasChange = 0;
}

void DmLimitRev::Reset(Dm *d, DmServices *s, int syntaxCode) {
    Clear();
    dm = d;
    services = s;
    syntax = syntaxCode;
    // Nested lists count on the outermost one, so only a list of depth 0 starts the count afresh.
    if (!depth) autoLabels = 0;
}

void DmLimitRev::RemoveLast() {
    if (!count) return;
    delete entries[--count];
    entries[count] = nullptr;
}

void DmLimitRev::Parse(const StrPtr &text, Error *e) {
    // The classes of the state table: "@", "#", ",", any other, the end.
    enum { AT = 0, HASH = 1, COMMA = 2, OTHER = 3, END = 4 };
    const char *p = text.Text();
    const int n = text.Length();
    // Where a terminator would cut the text: the first marker and every
    // comma. Error texts run from the token start to the next cut.
    std::vector<int> cuts;
    // States: 0 wants a marker, 1 is just past one, 2 is inside a token, 3 is just past a comma.
    // rangePos is 0 for a lone token, 1 for the one ended by the first comma and 2 or more for
    // those after it.
    int state = 0, rangePos = 0, tokenStart = 0, isHash = 0;

    // For "@5," the text is "5": tokenStart still marks the token before the comma, and the cut at
    // the comma ends it.
    auto unintelligible = [&]() {
        int end = n;
        for (int c : cuts)
            if (c >= tokenStart && c < end) end = c;
        SetErrorText(e, MsgFileArgs::Unintelligible, StrRef(p + tokenStart, end - tokenStart));
    };
    auto add = [&](int end) {
        AddSpec(StrRef(p + tokenStart, end - tokenStart), rangePos, isHash, e);
        rangePos = 2;
    };

    // For "@5,@9" the comma adds "5" with rangePos 1, giving ">=5", and the end adds "9" with
    // rangePos 2, giving "<=9".
    for (int i = 0;;) {
        const int cls = i >= n ? END : p[i] == '@' ? AT : p[i] == '#' ? HASH : p[i] == ',' ? COMMA : OTHER;
        switch (state) {
        case 0:
            // Empty text is no error and adds nothing. A finished parse also leaves here, as the
            // last token sets state 0.
            if (cls == END) return;
            if (cls == COMMA || cls == OTHER) return unintelligible();
            cuts.push_back(i);
            isHash = cls == HASH;
            tokenStart = i++;
            state = 1;
            break;
        case 1:
            if (cls == HASH || cls == COMMA || cls == END) return unintelligible();
            // i stays put, so state 2 looks at this character again; that is how a second "@"
            // becomes part of the token.
            tokenStart = i;
            state = 2;
            break;
        case 2:
            if (cls == HASH) return unintelligible();
            if (cls == END) {
                add(n);
                state = 0;
            } else if (cls == COMMA) {
                cuts.push_back(i);
                rangePos++;
                add(i++);
                state = 3;
            } else {
                i++;
            }
            break;
        case 3:
            if (cls == COMMA || cls == END) return unintelligible();
            // The marker may be left out after a comma: in "#3,5" isHash is still set, so "5" is a
            // revision too.
            if (cls == OTHER) {
                tokenStart = i;
                state = 2;
            } else {
                isHash = cls == HASH;
                tokenStart = i++;
                state = 1;
            }
            break;
        }
        if (Failed(e)) return;
    }
}

void DmLimitRev::AddSpec(const StrPtr &token, int rangePos, int isHash, Error *e) {
    if (count == MaxEntries) {
        e->Set(MsgFileArgs::TooManySpecs) << MaxEntries;
        return;
    }
    DmRevLimit *entry = new DmRevLimit;
    // Stored before it is parsed, so Clear frees it even when a step below fails.
    entries[count++] = entry;

    StrRef bare(token);
    int explicitOp = 1;
    // The two-character operators go first; otherwise "<=5" would match "<" and leave "=5" as the
    // value.
    if (bare.StartsWith("<=", 2)) entry->op = DmRevLimit::LE, bare += 2;
    else if (bare.StartsWith(">=", 2)) entry->op = DmRevLimit::GE, bare += 2;
    else if (bare.StartsWith(">", 1)) entry->op = DmRevLimit::GT, bare += 1;
    else if (bare.StartsWith("<", 1)) entry->op = DmRevLimit::LT, bare += 1;
    else if (bare.StartsWith("=", 1)) entry->op = DmRevLimit::EQ, bare += 1;
    else {
        explicitOp = 0;
        if (rangePos >= 2) entry->op = DmRevLimit::LE;
        else if (rangePos == 1) entry->op = DmRevLimit::GE;
        else if (syntax == 8 || syntax == 12) entry->op = DmRevLimit::LE;
        else {
            entry->op = DmRevLimit::EQ;
            // Marks an "=" that was only assumed. CheckKind turns it into "<=" for changes and
            // dates; under syntax 9 the mark is off and "=" stands.
            entry->implicitOp = syntax != 9;
        }
    }
    // The lower end of a range doesn't set this; the token after the comma does. A written
    // operator sets it even on a lone token.
    if (explicitOp || rangePos >= 2) hasRange = 1;

    DmRevLimit::ParseToken(*entry, isHash, bare, e);
    if (Failed(e)) return;
    if (entry->kind == DmRevLimit::Label) ResolveName(*entry, bare, token, e);
    if (Failed(e)) return;
    CheckKind(*entry, rangePos, isHash, bare, token, e);
}

// Each lookup is tried only when those before it found nothing, so a temporary label hides a
// stored domain of the same name. In a graph syntax a name that none of them finds is taken as a
// reference instead of an error.
void DmLimitRev::ResolveName(DmRevLimit &entry, const StrPtr &name, const StrPtr &written, Error *e) {
    entry.name.Set(name);
    if (services) {
        // A temporary label, or an autoreload label read earlier in this
        // command.
        if (DbArray *rows = services->Labels().Find(name)) {
            entry.kind = DmRevLimit::TempLabel;
            entry.labelRows = rows;
            return;
        }
    }

    DmrDomain d;
    if (dm && dm->FindDomain(name, d, e)) {
        const char type = (char)d.DOtype;
        // This server's own id: on an edge the data manager names the
        // commit server, and the edge's own labels and clients are bound
        // to the edge.
        const StrPtr &here =
            services && !services->Config().serverId.IsEmpty() ? services->Config().serverId : dm->ServerId();
        // Only a client or label bound to another server is refused, and only with DM_LOCAL_OPENS
        // set; one with an empty server id passes.
        if ((type == 'c' || type == 'l') && !d.DOserverid.IsEmpty() && StrPtr::SCompare(d.DOserverid, here) &&
            (dm->GetFlags() & Dm::DM_LOCAL_OPENS)) {
            dm->RestrictedError(d.DOname, StrRef(SpecTypeTitle(type)), d.DOserverid, here, e);
            return;
        }
        // Tested before IsUnloadedKind, so a domain with this option is loaded rather than
        // reported as unloaded.
        if (d.DOoptions & AutoReloadOption) {
            entry.kind = DmRevLimit::ReloadLabel;
            entry.labelRows = dm->LoadAutoreloadLabel(services, d.DOname, 1, e);
            return;
        }
        if (IsUnloadedKind(type)) {
            e->Set(MsgFileArgs::Unloaded) << SpecTypeTitle(type) << d.DOname;
            return;
        }
        if (type == 'c') {
            entry.kind = DmRevLimit::Client;
            entry.map = std::make_unique<ViewMap>();
            StrBuf right;
            MakeDepotWild(right, d.DOname);
            entry.map->Insert(StrRef(""), right);
            // Compares with the data manager's id, not with here: on an edge that is the commit
            // server's id, so a client bound to the edge reads TBL_HAVE_RP.
            entry.haveTable = services && services->KeepsBoundClients() && !d.DOserverid.IsEmpty() &&
                                      !StrPtr::SCompare(d.DOserverid, dm->ServerId())
                                  ? TBL_HAVE_RP
                                  : TBL_HAVE;
            return;
        }
        if (type == 'l' && !d.DOextra.IsEmpty()) {
            ResolveAutoLabel(entry, d, e);
            return;
        }
        entry.kind = DmRevLimit::Label;
        entry.labelKey = std::make_unique<DmrLabel>();
        entry.labelKey->LAname.Set(name);
        DmvValidateName(entry.labelKey->LAname, LabelNameOpts, e);
        return;
    }
    if (e->Test()) return;

    DmrChange change;
    if (dm && dm->GetChangeIdentity(name, change, 0, e)) {
        entry.kind = DmRevLimit::Change;
        entry.revKey.REchange = change.CHchange;
        return;
    }
    if (e->Test()) return;
    if (IsGraphSyntax(syntax)) {
        entry.kind = DmRevLimit::Reference;
        entry.ref.Set(name);
        return;
    }
    SetErrorText(e, MsgFileArgs::InvalidRevName, written);
}

void DmLimitRev::ResolveAutoLabel(DmRevLimit &entry, const DmrDomain &label, Error *e) {
    DmLimitRev *root = this;
    while (root->parent) root = root->parent;
    // The count goes up on the outermost list for automatic labels at whatever depth: the 64th
    // still expands, the 65th fails. A label refused by the depth test isn't counted.
    if (depth > MaxDepth || ++root->autoLabels > AutoLabelBudget) {
        SetErrorText(e, MsgFileArgs::TooManyAutoLabels, label.DOname);
        return;
    }
    const int table = services && services->KeepsBoundClients() ? TBL_VIEW : dm->ViewTable();
    entry.map.reset(dm->ReadViewRows(label.DOname, table, e));
    if (e->Test()) return;

    const StrPtr &revision = label.DOextra;
    // With no view lines to limit it, an outermost label is just another way to write its
    // revision: for "@1234" the entry becomes change 1234 and its map is dropped. A revision that
    // is itself a name goes on to a nested list.
    if (!depth && (!entry.map || !entry.map->Count())) {
        const int hash = revision[0] == '#';
        StrRef rest(revision.Text() + 1, revision.Length() - 1);
        DmRevLimit::ParseToken(entry, hash, rest, e);
        if (Failed(e)) return;
        if (entry.kind != DmRevLimit::Label) {
            entry.map.reset();
            return;
        }
    }
    entry.kind = DmRevLimit::AutoLabel;
    entry.nested = std::make_unique<DmLimitRev>(depth + 1);
    // Needed before Parse, which may reach ResolveAutoLabel in the nested list and climb to the
    // outermost one from there.
    entry.nested->parent = this;
    // Syntax 7 whatever the outer code is, so the label's own revision isn't held to the graph
    // rules.
    entry.nested->Reset(dm, services, 7);
    entry.nested->Parse(revision, e);
}

void DmLimitRev::CheckKind(DmRevLimit &entry, int rangePos, int isHash, const StrPtr &bare, const StrPtr &written,
                           Error *e) {
    const bool graph = IsGraphSyntax(syntax);
    auto graphError = [&]() {
        StrBuf spec(isHash ? "#" : "@");
        spec << bare;
        e->Set(MsgFileArgs::UnexpectedSyntax) << spec;
    };

    switch (entry.kind) {
    case DmRevLimit::Revision:
        if (graph && entry.revKey.RErev > 0) graphError();
        break;
    case DmRevLimit::Change: {
        hasChange = 1;
        if (graph) return graphError();
        // Under syntax 7 "@1234" thus means changes up to 1234, not that change alone.
        if (entry.implicitOp) entry.op = DmRevLimit::LE;
        if (entry.op == DmRevLimit::EQ) {
            const SvcMask svc = services ? services->ServerServices() : SvcMask();
            const int distributed = (svc & DmServices::SVC_DISTRIBUTED_MASTER) ? 1 : 0;
            const StrPtr *serverIdArg = dm && (svc & DmServices::SVC_LOCAL_OPENS) ? &dm->ServerId() : nullptr;
            const int state = dm ? dm->ShelfState(entry.revKey.REchange, distributed, serverIdArg, e) : 0;
            if (e->Test()) return;
            if (state != 0) {
                if (!IsPendingSyntax(syntax)) {
                    e->Set(MsgFileArgs::NoPendingHere);
                    return;
                }
                entry.kind = state <= 1 ? DmRevLimit::Pending : state == 2 ? DmRevLimit::Shelved : DmRevLimit::Promoted;
                if (entry.kind != DmRevLimit::Pending) {
                    entry.map = std::make_unique<ViewMap>();
                    StrBuf left;
                    MakeDepotWildNumber(left, entry.revKey.REchange);
                    entry.map->Insert(left, StrRef(""));
                    entry.workingKey = std::make_unique<DmrWorking>();
                    // Goes to 2 with the first promoted shelf and stays there: states 2, 3, 2 in
                    // turn give 1, 2, 2.
                    hasShelve = hasShelve <= 1 && state <= 2 ? 1 : 2;
                }
                // AddSpec took the "=" for a range; for a lone "@=12" this sets the flag back to
                // 0.
                hasRange = rangePos > 1;
                return;
            }
        }
        // The range "@5,@5" becomes the single limit "=5". hasRange stays set, and the merged
        // limit isn't put to the shelf test above.
        if (entry.op == DmRevLimit::LE && count >= 2) {
            DmRevLimit *prev = entries[count - 2];
            if (prev->kind == DmRevLimit::Change && prev->op == DmRevLimit::GE &&
                prev->revKey.REchange == entry.revKey.REchange) {
                // This deletes entry itself, so nothing after it may touch entry.
                RemoveLast();
                prev->op = DmRevLimit::EQ;
            }
        }
        break;
    }
    case DmRevLimit::Date:
        if (graph) return graphError();
        if (entry.implicitOp) entry.op = DmRevLimit::LE;
        break;
    case DmRevLimit::Label:
    case DmRevLimit::RevList:
    case DmRevLimit::TempLabel:
    case DmRevLimit::ReloadLabel:
    case DmRevLimit::Client:
        if (graph) graphError();
        break;
    case DmRevLimit::Head:
        limitToHead = 1;
        if (entry.op == DmRevLimit::GT || entry.op == DmRevLimit::LT) SetErrorText(e, MsgFileArgs::NoRelative, written);
        break;
    case DmRevLimit::Action:
        if (graph) return graphError();
        // A place in a range gives an action "<=" or ">=" as well, so "#1,#add" is refused like
        // "#>add".
        if (entry.op != DmRevLimit::EQ) SetErrorText(e, MsgFileArgs::NoRelative, written);
        break;
    case DmRevLimit::Reference:
        if (graph) break;
        SetErrorText(e, MsgFileArgs::Unintelligible, written);
        break;
    default: break;
    }
}

void DmLimitRev::SetCeiling(int change) {
    if (count) return;
    DmRevLimit *entry = new DmRevLimit;
    entry->kind = DmRevLimit::Change;
    entry->op = DmRevLimit::LE;
    entry->revKey.REchange = change;
    entries[count++] = entry;
}

// A full list drops the request without an error.
void DmLimitRev::AddListLimit() {
    if (count == MaxEntries) return;
    DmRevLimit *entry = new DmRevLimit;
    entry->kind = DmRevLimit::RevList;
    entry->op = DmRevLimit::EQ;
    entries[count++] = entry;
}

// Kind and op print as numbers: "@1234" under syntax 7 shows as "2,3".
void DmLimitRev::Dump(StrBuf &out) const {
    char buf[96];
    snprintf(buf, sizeof buf, "DmLimitRev hasRange/limitToHead/hasShelve %d/%d/%d: ", hasRange, limitToHead, hasShelve);
    out << buf;
    for (int i = 0; i < count; i++) {
        snprintf(buf, sizeof buf, "%d,%d ", entries[i]->kind, entries[i]->op);
        out << buf;
    }
    out << "\n";
}
