/*
 * Turns revision text such as main~2..dev into lists of object ids to include and exclude. Parse
 * hands the text to Resolve, which splits a range, finds a name through LookupReference or reads
 * an id, and lets Traverse follow the ^ and ~ steps. Later questions about the includes keep their
 * first answers, so finish adding before asking. The Dm functions at the end choose the starting
 * branch, refuse unsuitable text and return an object the caller owns.
 */
#include "dm/graph/dmcommitish.h"

#include <cstring>

#include "dm/dm.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "dm/msgfileargs.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/vocabnames.h"

// What one side of a range resolved to. An unborn term is found yet has no id.
struct DmCommitish::Term {
    bool exclude = false, found = false, isName = false, unborn = false;
    StrBuf name, branch, tag;
    GraphSha id;
};

DmCommitish::DmCommitish(Dm *d, const GraphSha &id, Error *e) : dm(d) { AddInclude(id, e); }

DmCommitish::DmCommitish(Dm *d, const StrPtr &r, const StrPtr &c, const StrPtr &b, const StrPtr &def)
    : dm(d), branch(b), defaultBranch(def), repo(r), client(c) {}

GraphCache *DmCommitish::Cache(Error *e) {
    if (!cache && dm) cache = dm->GetGraphCache(e);
    return cache;
}

void DmCommitish::AddInclude(const GraphSha &id, Error *e) {
    GraphSha peeled = id;
    if (GraphCache *c = Cache(e)) c->Peel(id, peeled, &peeledTags, e);
    includes.push_back(peeled);
    valid = true;
}

void DmCommitish::Add(Dm *, const StrPtr &text, Error *e) { Parse(text, e); }

void DmCommitish::AddSha(Dm *, const GraphSha &id, Error *e) { AddInclude(id, e); }

void DmCommitish::Parse(const StrPtr &text, Error *e) {
    Term left, right;
    Resolve(left, text, &right, e);
    if (e->Test()) return;
    // An unknown name sets no error here; GetCommitish turns the invalid state into a message.
    if (!left.found) {
        valid = false;
        return;
    }
    // Only the first text parsed decides this; later additions leave it alone.
    if (!parsed) namesSha = !left.isName;
    parsed = true;
    // A branch name replaces the current branch, a tag clears it, and a bare id leaves it as it
    // was.
    if (!left.branch.IsEmpty()) branch.Set(left.branch);
    else if (!left.tag.IsEmpty()) branch.Clear();
    for (Term *t : {&left, &right}) {
        if (!t->found || t->unborn) continue;
        if (t->exclude) excludes.push_back(t->id);
        else AddInclude(t->id, e);
    }
}

void DmCommitish::Resolve(Term &t, const StrPtr &text, Term *right, Error *e) {
    Cache(e);
    if (e->Test()) return;
    t.found = true;
    const char *p = text.Text(), *end = text.End();
    if (p < end && *p == '^') {
        t.exclude = true;
        ++p;
    }
    const char *stop = end;   // the end of the left part
    const char *rightText = nullptr;
    if (right) {
        // For main~2..dev the left part becomes main~2 and is excluded, and dev is resolved
        // afterwards as the included side. Three dots are refused before anything is looked up.
        for (const char *q = p; q + 1 < end; ++q) {
            if (q[0] != '.' || q[1] != '.') continue;
            if (q + 2 < end && q[2] == '.') {
                e->Set(MsgGraphData::SymmetricDifference);
                return;
            }
            stop = q;
            rightText = q + 2;
            t.exclude = true;
            break;
        }
    }
    const char *nameEnd = stop;
    // One character that isn't a hex digit makes the term a name: "dev" is a name because of its
    // v, while "beef" is read as an id even if a branch is called that.
    for (const char *q = p; q < stop; ++q) {
        const char c = *q;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) continue;
        if (c == '^' || c == '~') {
            nameEnd = q;
            break;
        }
        if (c == '.' && !right && q + 1 < stop && q[1] == '.') {
            e->Set(MsgGraphData::OneRangePerSpec);
            return;
        }
        t.isName = true;
    }
    t.name.Set(p, (int)(nameEnd - p));
    if (t.isName) {
        LookupReference(t, e);
    } else {
        // Hex digits alone are always an id; an odd last digit is dropped.
        GraphId id;
        // Two hex digits make a byte, so abc1234 is looked up as abc123. A single digit would
        // shrink to nothing and is passed on whole.
        const int n = t.name.Length() == 40 ? 40 : t.name.Length() & ~1;
        if (!GraphParseId(StrRef(t.name.Text(), n ? n : t.name.Length()), id, e)) return;
        t.id = id.sha;
        if (!id.IsFull()) {
            // The abbreviation names the object that holds it.
            for (int kind : {1, 2, 3}) {
                DmrObject *row = cache ? cache->GetRecord(id, kind, e) : nullptr;
                if (e->Test()) return;
                // The first kind with a match wins; without one, the id stays as parsed from the
                // abbreviation.
                if (row) {
                    t.id.Set(row->OBsha);
                    break;
                }
            }
        }
    }
    if (!e->Test() && t.found && nameEnd < stop) Traverse(t, StrRef(nameEnd, (int)(stop - nameEnd)), e);
    if (!e->Test() && rightText) Resolve(*right, StrRef(rightText, (int)(end - rightText)), nullptr, e);
}

void DmCommitish::LookupReference(Term &t, Error *e) {
    const StrBuf &n = t.name;
    StrBuf refs("refs/"), tags("refs/tags/"), heads("refs/heads/");
    refs << n;
    tags << n;
    heads << n;
    // The first hit wins, so a tag beats a branch stored under the same name. A branch stored as
    // refs/heads/main and asked for as "main" is found on the sixth try, and its full name is what
    // ends up in branch.
    const struct {
        const StrPtr *name;
        int type;
    } order[] = {{&n, RT_TAG},    {&n, RT_BRANCH},     {&refs, RT_TAG}, {&refs, RT_BRANCH},
                 {&tags, RT_TAG}, {&heads, RT_BRANCH}, {&n, RT_REF},    {&n, RT_REMOTE}};
    for (const auto &o : order) {
        DmrReference row;
        if (!dm->GetReference(repo, o.type, *o.name, row, e)) {
            if (e->Test()) return;
            continue;
        }
        GraphSha value;
        value.Set(row.RFref);
        std::vector<GraphSha> passed;
        t.id = value;
        if (cache) cache->Peel(value, t.id, &passed, e);
        if (e->Test()) return;
        if (o.type == RT_BRANCH) t.branch.Set(*o.name);
        else if (o.type == RT_TAG) t.tag.Set(*o.name);
        matches.push_back({StrBuf(row.RFname), t.id, o.type});
        peeledTags.insert(peeledTags.end(), passed.begin(), passed.end());
        return;
    }
    // In a repository without references the default branch can't be found but is still a
    // legitimate name. It is recorded as a match with an empty id, and Parse adds nothing for it.
    const bool isDefault = n == defaultBranch || refs == defaultBranch || heads == defaultBranch;
    if (isDefault && !dm->RepoHasReferences(repo, e) && !e->Test()) {
        t.branch.Set(defaultBranch);
        matches.push_back({StrBuf(defaultBranch), GraphSha(), RT_BRANCH});
        t.id.Clear();
        t.unborn = true;
        return;
    }
    t.found = false;
}

// Applies the steps from left to right: ~2^2 goes to the first parent twice, then to the second
// parent of that commit. A missing number means 1, and ~0 stays put.
void DmCommitish::Traverse(Term &t, const StrPtr &suffix, Error *e) {
    const char *p = suffix.Text(), *end = suffix.End();
    auto step = [&](int n) {
        GraphCommit *c = cache ? cache->GetCommit(t.id, e) : nullptr;
        if (!c) return;   // no stored commit: nothing to step from
        const GraphSha *parent = c->Parent(n - 1, e);
        if (e->Test()) return;
        if (!parent) {
            e->Set(MsgGraphData::NoParent) << c->IdHex() << n;
            return;
        }
        t.id = *parent;
    };
    while (p < end && !e->Test()) {
        const char op = *p++;
        if (op != '^' && op != '~') {
            e->Set(MsgGraphData::BadTraversal) << StrRef(p - 1, 1);
            return;
        }
        int n = 1;
        if (p < end && *p >= '0' && *p <= '9') {
            // Digits are taken until the value reaches 100000, which keeps it from overflowing. Of
            // ~1234567 this reads 123456, and the 7 is then refused as an unknown step.
            n = 0;
            while (p < end && *p >= '0' && *p <= '9' && n < 100000) n = n * 10 + (*p++ - '0');
        }
        if (op == '^') step(n);
        else
            for (int i = 0; i < n && !e->Test(); ++i) step(1);
    }
}

const GraphSha *DmCommitish::GetNonCommit(int i, Error *e) {
    // Built once and kept. An include with no record at all is listed along with the non-commits.
    if (!nonCommitsMade) {
        nonCommitsMade = true;
        for (const GraphSha &inc : includes) {
            DmrObject *row = Cache(e) ? cache->GetAnyRecord(inc, e) : nullptr;
            if (!row || row->OBtype != GOT_COMMIT) nonCommits.push_back(inc);
        }
    }
    return At(nonCommits, i);
}

GraphCommit *DmCommitish::GetCommit(Error *e) {
    // Kept after the first success, so it still gives the commit once GetTreeSha has put a tree in
    // its place.
    if (!commit && FirstInclude() && Cache(e)) commit = cache->GetCommit(*FirstInclude(), e);
    return commit;
}

// Changes the object: the first include is replaced by its commit's tree. If it isn't a commit it
// stays as it is.
void DmCommitish::GetTreeSha(Error *e) {
    if (!valid || includes.empty()) {
        e->Set(MsgGraphData::NotAnObject);
        return;
    }
    GraphSha tree;
    if (GraphCommit *c = GetCommit(e)) {
        if (c->TreeId(tree, e)) includes[0] = tree;
    }
}

// ---- the data manager's entries --------------------------------------------------

DmCommitish *Dm::GetCommitish(const StrPtr &repoName, const StrPtr *client, const StrPtr *text, Error *e) {
    StrBuf start;
    StrBuf name;
    DmvSetRepoName(name, repoName, e);
    if (e->Test()) return nullptr;
    if (client) GetSymbolicReference(name, *client, start, e);
    if (e->Test()) return nullptr;
    DmrRepo row;
    if (!GetRepo(name, row, 1, e)) return nullptr;
    StrBuf def;
    DmrRepo::DefaultBranch(row, def);
    if (start.IsEmpty()) start.Set(def);
    StrBuf spec;
    if (text) {
        // These mean "no revision", so null comes back without an error; callers have to look at e
        // to tell this from a failure.
        static const char *none[] = {"#none", "#0", "//...#none", "//...#0"};
        for (const char *n : none)
            if (*text == n) return nullptr;
        // Runs before parsing, so main...dev ends here and not at the range check in Resolve.
        if (strstr(text->Text(), "...") || strstr(text->Text(), "//")) {
            e->Set(MsgFileArgs::UnexpectedSyntax);
            return nullptr;
        }
        spec.Set(*text);
    } else {
        spec.Set(start);
    }
    DmCommitish *c = MakeCommitish(name, client ? *client : StrRef(""), start, def, spec, e);
    if (c && !e->Test() && !c->IsValid()) e->Set(MsgGraphData::RefNotInterpreted) << spec << repoName;
    if (e->Test()) {
        delete c;
        return nullptr;
    }
    return c;
}

DmCommitish *Dm::GetCommitish(const StrPtr &repoName, const StrPtr *text, Error *e) {
    return GetCommitish(repoName, nullptr, text, e);
}

DmCommitish *Dm::MakeCommitish(const StrPtr &repoName, const StrPtr &client, const StrPtr &branch,
                               const StrPtr &defaultBranch, const StrPtr &text, Error *e) {
    auto *c = new DmCommitish(this, repoName, client, branch, defaultBranch);
    // The object is returned even when parsing fails; the caller must check e and delete it, as
    // GetCommitish does.
    c->Parse(text, e);
    return c;
}

DmCommitish *Dm::CommitishOfRef(const DmrRepo &repoRow, const StrPtr &client, const StrPtr &ref, Error *e) {
    // Empty strings become null pointers here: no client skips the symbolic reference, and no ref
    // selects the default branch or the client's own.
    return GetCommitish(repoRow.RPrepo, client.Length() ? &client : nullptr, ref.Length() ? &ref : nullptr, e);
}
