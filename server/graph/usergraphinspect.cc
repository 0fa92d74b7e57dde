// What a graph repository holds: ls-tree, show-ref, rev-list and log.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/dmprotect.h"
#include "schema/graphvocab.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"

namespace {

// A mode outside these five still gets a word, so one odd entry does not stop a listing.
const char *TypeOfMode(int mode) {
    switch (mode) {
    case TM_TREE: return "tree";
    case TM_FILE: return "blob";
    case TM_EXEC: return "exec";
    case TM_LINK: return "link";
    case TM_MODULE: return "module";
    default: return "unknown";
    }
}

// Octal, five digits made six as git writes them (040000).
StrBuf ModeText(int mode) {
    // A tree's mode comes out as 40000 and gains its leading zero; a file's 100644 already has six
    // digits and is returned unchanged.
    StrBuf digits = TreeModeFmtOctal(mode);
    if (digits.Length() != 5) return digits;
    StrBuf out("0");
    out << digits;
    return out;
}

// The first argument, the others added; none: the repository's default.
std::unique_ptr<DmCommitish> Commitish(Rh *rh, const StrPtr &repo, int argc, const StrPtr *argv, Error *e) {
    // The unique_ptr takes ownership of what GetCommitish returns. That can be null with no error
    // set, so a caller that needs to tell the two apart must test both.
    std::unique_ptr<DmCommitish> c(rh->dm->GetCommitish(repo, argc ? &argv[0] : nullptr, e));
    // Argument 0 was used up by GetCommitish, so adding begins at 1 and stops at the first error.
    for (int i = 1; c && i < argc && !e->Test(); ++i) c->Add(rh->dm, argv[i], e);
    // A half-built commit-ish is dropped, so a result that is not null has had its arguments added
    // without error.
    if (e->Test()) c.reset();
    return c;
}

// A second include or one exclude makes the commit-ish a set to walk rather than a name for one
// commit.
bool SingleCommit(const DmCommitish &c) { return c.IncludeCount() == 1 && c.ExcludeCount() == 0; }

// A single commit the commit-ish names must lie in the repository's
// history.
bool InRepository(Rh *rh, const StrPtr &repo, DmCommitish &c, const StrPtr *text, Error *e) {
    if (!SingleCommit(c)) return true;
    GraphCommit *commit = c.GetCommit(e);
    if (e->Test()) return false;
    if (commit && rh->dm->CommitInReferences(repo, commit, e)) return true;
    // CommitInReferences can return false because it failed, and that error must not be
    // overwritten by NoCommitNamed below.
    if (e->Test()) return false;
    // The message shows what the user typed. When the repository's default was used there is no
    // such text, and the first include is formatted instead.
    StrBuf shown;
    if (text) shown.Set(*text);
    else if (c.FirstInclude()) c.FirstInclude()->Fmt(shown);
    e->Set(MsgGraph::NoCommitNamed) << shown;
    return false;
}

}   // namespace

// There are two ways to the root tree: with -n a commit-ish resolved in that repository, otherwise
// a bare id that may name a commit or a tree. Both leave the id in tree and the text for messages
// in shown, and share the listing below.
void GraphLsTree(Rh *rh, Error *e) {
    enum : int { NameOnly = RhLong::Own };
    static const RhLong longs[] = {{"--name-only", NameOnly, RhLong::Flag}};
    RhArgs args(rh);
    args.DropFirst();
    args.Parse(longs, "rn:", Options::ANY, MsgGraph::UsageLsTree, e);
    if (e->Test()) return;
    const bool nameOnly = args.Taken(NameOnly) != nullptr;
    const bool recurse = args.opts['r'] != nullptr;
    // Set's result is discarded through the comma and void(), which lets a void function set the
    // error and leave in one statement.
    if (nameOnly && !recurse) return e->Set(MsgGraph::UsageLsTree), void();
    const StrPtr *n = args.opts['n'];
    StrBuf repo;
    // CheckRepoName and GraphGate both return true when the command must stop, the reverse of
    // GraphCanRead and InRepository.
    if (n && rh->CheckRepoName(n, &repo, nullptr, nullptr, &MsgGraph::UsageLsTree, e)) return;
    if (GraphGate(rh, e)) return;
    if (!n && args.argc != 1) return e->Set(MsgGraph::UsageLsTree), void();
    // The bundle is not read again; what counts is whether building it with PB_SUPER sets e. This
    // applies to both forms of the command.
    DmFileArgs bundle(rh->dm, rh->services, rh->caller, PB_SUPER, e);
    if (e->Test()) return;
    GraphCache *cache = rh->dm->GetGraphCache(e);
    if (!cache) return;

    GraphId tree;
    StrBuf shown;
    if (n) {
        const StrPtr *text = args.argc == 1 ? &args.argv[0] : nullptr;
        std::unique_ptr<DmCommitish> c = Commitish(rh, repo, text ? 1 : 0, args.argv, e);
        // Null without an error falls back to the repository's default commit-ish.
        if (!c && !e->Test()) c.reset(rh->dm->GetCommitish(repo, nullptr, e));
        if (!c || e->Test() || !InRepository(rh, repo, *c, text, e)) return;
        // The read right is tested before the tree id is taken from the commit, so a caller
        // without it gets no further.
        if (!GraphCanRead(rh, repo, rh->caller->user.USuser, e)) return;
        GraphCommit *commit = c->GetCommit(e);
        if (e->Test()) return;
        if (commit && !commit->TreeId(tree.sha, e)) return;
        if (text) shown.Set(*text);
        else tree.sha.Fmt(shown);
    } else {
        shown.Set(args.argv[0]);
        if (!GraphParseId(args.argv[0], tree, e)) return;
        // The id is tried as a commit first. Failing that is normal for a tree id, so the error
        // goes to a throwaway and tree is kept as parsed.
        Error ignored;
        if (GraphCommit *commit = cache->GetCommit(tree, &ignored)) {
            if (!commit->TreeId(tree.sha, e)) return;
            // The id is now the commit's full tree id, so the digit count left by a possibly
            // shortened argument is replaced: two hex digits for each byte.
            tree.digits = 2 * GraphSha::Size;
        }
    }
    // An unset id, as when no commit was found, skips the cache and ends as TreeNotFound.
    GraphTreeNode *root = tree.sha.IsSet() ? cache->GetTree(tree, e) : nullptr;
    if (e->Test()) return;
    if (!root) return e->Set(MsgGraphData::TreeNotFound) << shown, void();

    std::vector<GraphTreeEntry> entries;
    if (recurse) {
        root->ListAll(cache, entries, StrRef(""), e);
        if (e->Test()) return;
    } else {
        for (int i = 0; i < root->Count(); ++i) entries.push_back(*root->Entry(i));
    }
    const bool tagged = rh->taggedOutput;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GraphTreeEntry &en = entries[i];
        StrBuf hex;
        en.id.Fmt(hex);
        const StrBuf mode = ModeText(en.mode);
        if (tagged) {
            // The row number indexes the variables, so three entries use 0, 1 and 2. Rows are sent
            // in parts, and the single Invoke after the loop closes the record.
            const int at = (int)i;
            if (!nameOnly) {
                rh->SetVar("mode", at, mode);
                rh->SetVar("type", at, StrRef(TypeOfMode(en.mode)));
                rh->SetVar("sha", at, hex);
            }
            rh->SetVar("name", at, en.name);
            rh->SendFstatPartial();
            continue;
        }
        Error line;
        if (nameOnly) line.Set(MsgGraph::LsTreeName) << en.name;
        else line.Set(MsgGraph::LsTreeLine) << mode << TypeOfMode(en.mode) << hex << en.name;
        rh->ReportError(&line);
    }
    if (tagged) rh->Invoke("client-FstatInfo");
    rh->Release(e);
}

void GraphShowRef(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("an:m#t:u:", Options::NONE, MsgGraph::UsageShowRef, e);
    if (e->Test()) return;
    const StrPtr *n = args.opts['n'], *u = args.opts['u'], *t = args.opts['t'];
    // The -u name is used solely for the read check on one repository, so it needs -n.
    if (u && !n) return e->Set(MsgGraph::UsageShowRef), void();
    StrBuf repo;
    if (n && rh->CheckRepoName(n, &repo, nullptr, nullptr, &MsgGraph::UsageShowRef, e)) return;
    if (GraphGate(rh, e)) return;
    // The name is validated in either case, be it given with -u or the caller's own.
    StrBuf user(u ? *u : rh->caller->user.USuser);
    DmvValidateName(user, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
    if (e->Test()) return;
    if (n) {
        // Another user's read right counts only for a caller privileged
        // on the repository.
        if (!GraphReadableRepo(rh, repo, user, e)) return;
    } else {
        // Without -n the list is not tied to one repository, and the PB_SUPER bundle takes the
        // place of the read check.
        DmFileArgs bundle(rh->dm, rh->services, rh->caller, PB_SUPER, e);
        if (e->Test()) return;
    }
    const int max = args.opts['m'] ? (int)args.opts['m']->Atoi64() : 0;
    const bool all = args.opts['a'] != nullptr;
    DmReferenceList refs(rh->dm, n ? &repo : nullptr, t, e);
    if (e->Test()) return;
    int counted = 0;
    while (DmrReference *r = refs.Next()) {
        // The limit is tested before the row is counted: with -m 1 one row is handled and the
        // second ends the loop. Zero means no limit.
        if (max && counted >= max) break;
        ++counted;
        if (!all && (r->RFtype == 3 || r->RFtype == 4)) continue;
        if (rh->taggedOutput) {
            ReferenceTag(rh, *r, rh->dm, e);
            if (e->Test()) return;
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            ReferenceMessage(*r, &line);
            rh->ReportError(&line);
        }
    }
    // The repository's default branch follows the references as a HEAD entry, outside the -m
    // count. A failed lookup or an empty branch leaves it out without an error.
    if (n) {
        DmrRepo row;
        Error ignored;
        if (rh->dm->GetRepo(repo, row, 0, &ignored) && !row.RPbranch.IsEmpty()) {
            const StrBuf shown = StripGitSuffix(repo);
            if (rh->taggedOutput) {
                rh->SetVar("repo", repo);
                rh->SetVar("repoName", shown);
                rh->SetVar("name", row.RPbranch);
                rh->SetVar("type", "HEAD");
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgGraph::ShowRefHead) << shown << row.RPbranch;
                rh->ReportError(&line);
            }
        }
    }
    rh->Release(e);
}

void GraphRevList(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("n:m#", Options::ANY, MsgGraph::UsageRevList, e);
    if (e->Test()) return;
    StrBuf repo;
    if (rh->CheckRepoName(args.opts['n'], &repo, nullptr, nullptr, &MsgGraph::UsageRevList, e)) return;
    if (GraphGate(rh, e)) return;
    if (!GraphReadableRepo(rh, repo, rh->caller->user.USuser, e)) return;
    std::unique_ptr<DmCommitish> c = Commitish(rh, repo, args.argc, args.argv, e);
    if (!c) return;
    const int max = args.opts['m'] ? (int)args.opts['m']->Atoi64() : 0;
    GraphWalker walk(rh->dm, rh->caller, c.get(), max, e);
    // The test of e stops Next from being called after the walker's constructor or an earlier step
    // has failed.
    while (GraphCommit *commit = e->Test() ? nullptr : walk.Next(e)) {
        // Commits go out as tagged records whether or not the client asked for tagged output.
        rh->SetVar("commit", commit->IdHex());
        rh->Invoke("client-FstatInfo");
    }
    if (!e->Test()) rh->Release(e);
}

void GraphLog(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("an:m#u:A:B:N#X#p", Options::ANY, MsgGraph::UsageLog, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    // -a lifts the limit and -m sets one, so the two together are refused.
    if (o['a'] && o['m']) return e->Set(MsgGraph::UsageLog), void();
    StrBuf repo;
    if (rh->CheckRepoName(o['n'], &repo, nullptr, nullptr, &MsgGraph::UsageLog, e)) return;
    if (GraphGate(rh, e)) return;
    GraphWalkFilter filter;
    // The walker gets the filter if at least one of these options is present, and null otherwise.
    // An option that is absent leaves its field at the filter's default.
    const bool filtered = o['u'] || o['A'] || o['B'] || o['N'] || o['X'];
    if (o['A']) DmvParseDate(filter.after, *o['A'], e);
    // The second date is parsed only if the first one was good, so the first error is the one
    // shown.
    if (o['B'] && !e->Test()) DmvParseDate(filter.before, *o['B'], e);
    if (e->Test()) return;
    if (o['u']) filter.author.Set(*o['u']);
    if (o['N']) filter.minParents = (int)o['N']->Atoi64();
    if (o['X']) filter.maxParents = (int)o['X']->Atoi64();
    std::unique_ptr<DmCommitish> c = Commitish(rh, repo, args.argc, args.argv, e);
    if (!c || !InRepository(rh, repo, *c, args.argc ? &args.argv[0] : nullptr, e)) return;
    if (!GraphReadableRepo(rh, repo, rh->caller->user.USuser, e)) return;
    // Without -a or -m a log stops at a thousand commits.
    const int max = o['a'] ? 0 : o['m'] ? (int)o['m']->Atoi64() : 1000;
    GraphWalker walk(rh->dm, rh->caller, c.get(), max, filtered ? &filter : nullptr, o['p'] != nullptr, e);
    while (GraphCommit *commit = e->Test() ? nullptr : walk.Next(e)) {
        if (rh->taggedOutput) {
            commit->TagWithParents(rh, e);
            if (e->Test()) return;
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            commit->Log(&line);
            // Log may fill line with a failure in place of the commit's text. Anything above
            // E_INFO becomes the command's error and ends the walk.
            if (line.GetSeverity() > E_INFO) return *e = line, void();
            rh->ReportError(&line);
        }
    }
    if (!e->Test()) rh->Release(e);
}
