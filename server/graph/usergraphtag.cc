// The graph command's tag word: show, list, create, move and delete the
// tags of one repository. A tag is a reference under "refs/tags/" whose
// value is any object, or an annotated tag object made here.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/dmrefupdate.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"
#include "support/datetime.h"

namespace {

// Serves two commands: GraphTagsCmd lists the tags of the readable repositories a workspace maps,
// and GraphTagCmd works on one named repository. Both parse their flags, pass the service and
// access checks, and hand over to ListTags, ShowTag, Delete or Save. A change travels as a
// RefUpdate in a one-element batch, with the user's permission on the reference settled before
// UpdateReferences writes it. Results go out through the Rh as messages or, for tagged output, as
// variables, and Release is reached only when no error is set.
const StrRef TagPrefix("refs/tags/");

// The full name, checked as git checks reference names.
bool FullName(const StrPtr &text, StrBuf &full, Error *e) {
    full.Clear();
    // "v1" becomes "refs/tags/v1", while "refs/tags/v1" is kept as it is, so both spellings reach
    // the same tag.
    if (!text.StartsWith(TagPrefix.Text(), TagPrefix.Length())) full << TagPrefix;
    full << text;
    ValidateReferenceName(full, TagPrefix, e);
    return !e->Test();
}

// Picks the privilege from the flags: Create asks for create-ref, Delete for delete-ref, and 0, as
// Save passes for moving a tag, for write-ref. When it returns false, e is set, so callers just
// return.
bool CheckTagRefPermission(Rh *rh, const StrPtr &repo, const StrPtr &ref, int flags, Error *e) {
    GraphPermCheck check(rh->dm, rh->services, rh->caller, repo, rh->caller->user.USuser, e);
    if (e->Test()) return false;
    const bool ok = flags & RefUpdate::Create   ? check.CanCreateRef(ref, e)
                    : flags & RefUpdate::Delete ? check.CanDeleteRef(ref, e)
                                                : check.CanWriteRef(ref, e);
    if (ok || e->Test()) return ok;
    const char *word = flags & RefUpdate::Create   ? "create-ref"
                       : flags & RefUpdate::Delete ? "delete-ref"
                                                   : "write-ref";
    e->Set(MsgGraph::NoRefPrivilege) << rh->caller->user.USuser << word << ref;
    return false;
}

// The comment, without the blank line that parts it from the header.
void Message(GraphTag &tag, StrBuf &out, Error *e) {
    StrBuf raw;
    tag.Message(raw, e);
    const char *p = raw.Text();
    // Drops one newline at most: "\nfix" gives "fix", but "\n\nfix" keeps its second newline as
    // part of the comment.
    if (raw.Length() && *p == '\n') ++p;
    out.Set(p, (int)(raw.End() - p));
}

// Keeps two ids apart: value is what the reference holds, target what an annotated tag object
// there points at. For a reference straight to a commit the two are equal and targetType is the
// commit's own kind word.
void ShowTag(Rh *rh, GraphCache *cache, const DmrReference &row, bool full, Error *e) {
    GraphSha value, target;
    value.Set(row.RFref);
    target = value;
    // Lookup errors go to an Error of their own that is not passed on, so a value without a record
    // is shown with the type "unknown" and the listing goes on.
    Error lookup;
    DmrObject *object = cache->GetAnyRecord(value, &lookup);
    StrBuf targetType(object ? GraphKindWord(object->OBtype) : "unknown");
    std::unique_ptr<GraphTag> tag;
    if (object && object->OBtype == GOT_TAG) {
        tag = std::make_unique<GraphTag>(object);
        tag->TargetId(target, e);
        targetType.Set(tag->TypeName(e));
        if (e->Test()) return;
    }
    if (!rh->taggedOutput) {
        Error line;
        ReferenceMessage(row, &line);
        rh->ReportError(&line);
        // The longer form adds nothing for a tag without a tag object, since there is no tagger or
        // comment to show.
        if (full && tag) {
            StrBuf text, message;
            Message(*tag, message, e);
            text << tag->Name(e) << "\n" << tag->TaggerLine(e) << "\n" << message << "\n";
            rh->SendText(text);
        }
        return;
    }
    StrBuf hex, targetHex;
    value.Fmt(hex);
    target.Fmt(targetHex);
    rh->SetVar("repo", row.RFrepo);
    rh->SetVar("repoName", StripGitSuffix(row.RFrepo));
    rh->SetVar("name", row.RFname);
    rh->SetVar("type", "tag");
    rh->SetVar("sha", hex);
    rh->SetVar("targetSha", targetHex);
    rh->SetVar("targetType", targetType);
    if (full && tag) {
        // Empty parts are left out rather than sent as empty variables; a tagger time of 0
        // likewise sends no date.
        if (tag->Name(e).Length()) rh->SetVar("tag", tag->Name(e));
        if (tag->TaggerName(e).Length()) rh->SetVar("author", tag->TaggerName(e));
        if (tag->TaggerEmail(e).Length()) rh->SetVar("authorEmail", tag->TaggerEmail(e));
        if (const int32_t t = tag->TaggerTime(e)) {
            char date[DateTime::DateTimeBufSize];
            DateTime::Fmt(t, date);
            rh->SetVar("date", date);
        }
        StrBuf message;
        Message(*tag, message, e);
        if (message.Length()) rh->SetVar("desc", message);
    }
    rh->Invoke("client-FstatInfo");
}

// Makes its own read check because GraphTagCmd calls it without one; GraphTagsCmd has by then
// already skipped the unreadable repositories.
void ListTags(Rh *rh, const StrPtr &repo, int max, bool full, Error *e) {
    if (!GraphCanRead(rh, repo, rh->caller->user.USuser, e)) return;
    GraphCache *cache = rh->dm->GetGraphCache(e);
    const StrRef type("tag");
    DmReferenceList refs(rh->dm, &repo, &type, e);
    int shown = 0;
    // An error from the last ShowTag, or no cache, makes the pointer null and ends the loop before
    // another row is asked for.
    while (DmrReference *r = e->Test() || !cache ? nullptr : refs.Next()) {
        ShowTag(rh, cache, *r, full, e);
        // A max of 0 or less means no limit. With max 2, shown reaches 1 and then 2, and the loop
        // ends after the second tag.
        if (max > 0 && ++shown >= max) break;
    }
}

void Delete(Rh *rh, const StrPtr &repo, const StrPtr &full, Error *e) {
    DmrReference row;
    // The row is needed for more than the existence test: its current value goes into the update
    // below. No row and no error means the tag is unknown, which is told apart from a failed
    // lookup.
    if (!rh->dm->GetReference(repo, RT_TAG, full, row, e)) {
        if (!e->Test()) e->Set(MsgGraph::NoSuchTag) << full;
        return;
    }
    if (!CheckTagRefPermission(rh, repo, full, RefUpdate::Delete, e)) return;
    RefUpdate en;
    en.name.Set(full);
    en.value.Set(row.RFref);
    en.type = RT_TAG;
    en.flags = RefUpdate::Delete;
    std::vector<RefUpdate *> batch{&en};
    rh->dm->UpdateReferences(repo, rh->caller->user.USuser, batch, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgGraph::TagDeleted) << full;
    rh->ReportError(&done);
}

// Creates the tag or, with -f, moves it. With -c a new tag object is stored and the reference
// points at that object instead of the given id. The permission and the verification both come
// before the first Put, so a refusal at either stores no tag object and moves no reference.
void Save(Rh *rh, const StrPtr &repo, const StrPtr &full, const StrPtr &idText, const Options &o, Error *e) {
    GraphSha id;
    if (!GraphParseSha(idText, id, e)) return;
    DmrReference row;
    const bool exists = rh->dm->GetReference(repo, RT_TAG, full, row, e) != 0;
    if (e->Test()) return;
    if (exists && !o['f']) return e->Set(MsgGraph::RefHasValue) << full, void();
    if (!CheckTagRefPermission(rh, repo, full, exists ? 0 : RefUpdate::Create, e)) return;
    RefUpdate en;
    en.name.Set(full);
    en.value = id;
    en.type = RT_TAG;
    en.flags = 1;
    std::vector<RefUpdate *> batch{&en};
    if (!rh->dm->VerifyReferenceUpdates(rh->services, rh->caller, repo, batch, 0, e)) {
        // The entry's reason is the command's; a warning (a value stored
        // nowhere) is told, and nothing is written.
        if (e->Test()) return;
        if (en.error.Test()) *e = en.error;
        else rh->ReportError(&en.error);
        return;
    }
    if (const StrPtr *comment = o['c']) {
        GraphCache *cache = rh->dm->GetGraphCache(e);
        if (!cache) return;
        // An object only the store holds is a blob: never "NULL".
        DmrObject *target = cache->GetAnyRecord(id, e);
        if (e->Test()) return;
        const int kind = target ? target->OBtype : 4;
        DmrObject tag;
        // Takes the name after the prefix, by pointer and length: for "refs/tags/v1" it skips 10
        // characters and leaves 2, "v1".
        StrRef shortName(full.Text() + TagPrefix.Length(), full.Length() - TagPrefix.Length());
        GraphTag::MakeRow(id, shortName, kind, rh->caller->user.USuser, rh->caller->user.USemail, *comment, tag);
        // Stored but not yet referenced: no collection in between.
        if (!GraphObjectsLock(rh, false, e)) return;
        rh->dm->PutGraphObject(tag, e);
        if (e->Test()) return;
        // batch holds a pointer to en, so changing the value here changes what UpdateReferences
        // writes.
        en.value.Set(tag.OBsha);
    }
    rh->dm->UpdateReferences(repo, rh->caller->user.USuser, batch, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgGraph::TagSaved) << full;
    rh->ReportError(&done);
}

// The repositories the workspace maps: those its view names and those it
// holds files of (its graph have rows), as the file commands see them.
void WorkspaceRepos(Rh *rh, DbArray &out, Error *e) {
    DmFileArgs fa(rh->dm, rh->services, rh->caller, PB_READ, e);
    DbArray *repos = e->Test() ? nullptr : fa.ClientRepos();
    if (!repos || !fa.ClientMap()) return;
    ViewMap *haveCache = nullptr;
    std::unique_ptr<ViewMap> names(rh->dm->ClientRepoHaveView(rh->caller->client.DOname, nullptr, &haveCache, e));
    // The second map is not used here. It is deleted ahead of the error test so that an error does
    // not leak it; deleting null does nothing.
    delete haveCache;
    if (e->Test()) return;
    // Without a have view, matching still has to cover the client view, so its entries go into an
    // empty map.
    if (!names) names = std::make_unique<ViewMap>();
    ViewMap &client = *fa.ClientMap();
    for (int i = client.Count() - 1; i >= 0; i--) {
        ViewMapEntry *l = client.GetEntry(i);
        names->Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), l->Type());
    }
    rh->dm->MatchRepos(*repos, out, *names, e);
}

}   // namespace

void GraphTagsCmd(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("om#", Options::ANY, MsgGraph::UsageTag, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DbArray repos(*GetSchemas().repo);
    WorkspaceRepos(rh, repos, e);
    if (e->Test()) return;
    if (!repos.Count()) return e->Set(MsgGraph::NoClientRepos) << rh->caller->client.DOname, void();
    // No -m gives 0, which ListTags takes as no limit. The limit counts per repository, not over
    // the whole listing.
    const int max = args.opts['m'] ? (int)args.opts['m']->Atoi64() : 0;
    for (int i = 0; i < repos.Count() && !e->Test(); i++) {
        const StrPtr &repo = ((const DmrRepo *)repos.Get(i))->RPrepo;
        GraphPermCheck check(rh->dm, rh->services, rh->caller, repo, rh->caller->user.USuser, e);
        // A repository the user cannot read is left out without a word.
        if (!e->Test() && check.CanRead(e) && !e->Test()) ListTags(rh, repo, max, args.opts['o'] != nullptr, e);
    }
    if (!e->Test()) rh->Release(e);
}

void GraphTagCmd(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("dfloc:m#n:", Options::ANY, MsgGraph::UsageTag, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    // Creating, moving and deleting write db.ref and db.object.
    const bool writes = o['d'] || (!o['l'] && args.argc == 2);
    if (rh->CheckService(writes ? SVCF_META_RW : SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    StrBuf repo;
    if (rh->CheckRepoName(o['n'], &repo, nullptr, nullptr, &MsgGraph::UsageTag, e)) return;
    DmrRepo repoRow;
    if (!rh->dm->GetRepo(repo, repoRow, 2, e)) return;
    const bool full = o['o'] != nullptr;
    if (o['l']) {
        ListTags(rh, repo, o['m'] ? (int)o['m']->Atoi64() : 0, full, e);
    } else if (o['d']) {
        if (args.argc != 1) return e->Set(MsgGraph::UsageTag), void();
        StrBuf name;
        if (!FullName(args.argv[0], name, e)) return;
        Delete(rh, repo, name, e);
    } else if (args.argc == 1 || args.argc == 2) {
        StrBuf name;
        if (!FullName(args.argv[0], name, e)) return;
        if (args.argc == 2) {
            Save(rh, repo, name, args.argv[1], o, e);
        } else {
            DmrReference row;
            if (!rh->dm->GetReference(repo, RT_TAG, name, row, e)) {
                if (!e->Test()) e->Set(MsgGraph::NoSuchTag) << name;
                return;
            }
            // ShowTag makes no access check of its own, so the read check has to come before it.
            if (!GraphCanRead(rh, repo, rh->caller->user.USuser, e)) return;
            GraphCache *cache = rh->dm->GetGraphCache(e);
            if (cache) ShowTag(rh, cache, row, full, e);
        }
    } else {
        return e->Set(MsgGraph::UsageTag), void();
    }
    if (!e->Test()) rh->Release(e);
}
