// DmCommitish: a revision argument of a graph repository resolved into
// the commits to include and to exclude. A spec is a full or abbreviated
// id, a reference name (looked up as tag, branch, ref or remote in a fixed
// order), either followed by parent steps (^n, ~n), an excluded "^spec",
// or a range "a..b" (a excluded). Includes are peeled through annotated
// tags; the tags passed and the references matched are kept.
//
// File arguments ask only what the five interface operations tell
// (Dm::CommitishOfRef makes one through Dm::GetCommitish).
#pragma once

#include <vector>

#include "lbr/gitgraph.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class GraphCache;
class GraphCommit;

class DmCommitish {
public:
    struct Match {
        StrBuf name;   // as stored in db.ref
        GraphSha id;   // after peeling
        int type = 0;
    };

    // One object id, added as an include.
    DmCommitish(Dm *dm, const GraphSha &id, Error *e);
    DmCommitish(Dm *dm, const StrPtr &repo, const StrPtr &client, const StrPtr &branch, const StrPtr &defaultBranch);
    virtual ~DmCommitish() = default;
    DmCommitish(const DmCommitish &) = delete;
    DmCommitish &operator=(const DmCommitish &) = delete;

    // One spec into this commitish.
    void Parse(const StrPtr &text, Error *e);
    // A further spec (without the checks of Dm::GetCommitish).
    void Add(Dm *dm, const StrPtr &text, Error *e);
    void AddSha(Dm *dm, const GraphSha &id, Error *e);

    bool IsValid() const { return valid; }
    int IncludeCount() const { return (int)includes.size(); }
    int ExcludeCount() const { return (int)excludes.size(); }
    const GraphSha *GetInclude(int i) const { return At(includes, i); }
    const GraphSha *GetExclude(int i) const { return At(excludes, i); }
    const GraphSha *GetPeeledTag(int i) const { return At(peeledTags, i); }
    const GraphSha *FirstInclude() const { return GetInclude(0); }
    // The includes that are no stored commit.
    const GraphSha *GetNonCommit(int i, Error *e);
    const StrBuf &Branch() const { return branch; }
    bool HasMatch() const { return !matches.empty(); }
    bool IsSingleBranch() const { return matches.size() == 1 && matches[0].type == 0; }
    const Match *NextMatch() { return matchCursor < matches.size() ? &matches[matchCursor++] : nullptr; }
    // The first include's commit, or null when it is no stored commit.
    GraphCommit *GetCommit(Error *e);
    // Replaces the first include by its commit's tree id.
    void GetTreeSha(Error *e);

    // What file arguments ask.
    // The first spec named an id rather than a reference.
    virtual bool NamesSha() const { return namesSha; }
    virtual const unsigned char *FirstSha() const {
        const GraphSha *f = FirstInclude();
        return f ? f->bytes : nullptr;
    }
    virtual const GraphCommit *Commit(Error *e) { return GetCommit(e); }
    virtual bool HasRefs() const { return HasMatch(); }
    virtual bool SingleRef() const { return IsSingleBranch(); }

private:
    struct Term;
    static const GraphSha *At(const std::vector<GraphSha> &v, int i) {
        return i >= 0 && i < (int)v.size() ? &v[(size_t)i] : nullptr;
    }
    GraphCache *Cache(Error *e);
    void AddInclude(const GraphSha &id, Error *e);
    void Resolve(Term &t, const StrPtr &text, Term *right, Error *e);
    void LookupReference(Term &t, Error *e);
    void Traverse(Term &t, const StrPtr &suffix, Error *e);

    std::vector<GraphSha> includes, excludes, peeledTags;
    std::vector<GraphSha> nonCommits;
    bool nonCommitsMade = false;
    std::vector<Match> matches;
    Dm *dm;
    GraphCache *cache = nullptr;
    bool valid = false;
    bool namesSha = false;
    bool parsed = false;
    StrBuf branch, defaultBranch, repo, client;
    size_t matchCursor = 0;
    GraphCommit *commit = nullptr;
};
