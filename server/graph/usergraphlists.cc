// dirs, files, print and fstat over the graph repositories a workspace
// maps, after the ordinary pass over its other depots. The ordinary pass
// hands each argument's error over; the three merge rules below decide
// which one error, if any, an argument shows.
#include "server/graph/usergraphlists.h"

#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/graph/dmgraphlists.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhtagged.h"
#include "server/reports/userdirsmsg.h"
#include "server/reports/userfiles.h"
#include "server/reports/userfilesmsg.h"
#include "server/reports/userfstatmsg.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");

// The text is returned by value. Callers use Text() within the same call expression, for which the
// temporary stays alive.
StrBuf ErrorText(Error &e) {
    StrBuf t;
    e.Fmt(t);
    return t;
}

// The debug lines of one variant: set-up failed, query failed, nothing
// listed, and the ordinary error beside each (after a query failure).
struct MergeLines {
    // Each string is handed to DebugPrintf as its format, so it must hold exactly two %s: the
    // error's text, then the argument.
    const char *limit, *intermediate, *empty, *filerev, *filerevAfterQuery;
};

// The initialisers follow the field order of MergeLines. The tables live as long as the program,
// which Merge relies on because it keeps a reference to one.
const MergeLines kDirs = {"usergraphdirs: graph limit error [%s] [%s]\n",
                          "usergraphdirs: graph intermediate error [%s] [%s]\n",
                          "usergraphdirs: graph empty error [%s] [%s]\n", "usergraphdirs: filerev error [%s] [%s]\n",
                          "usergraphdirs: filerev error [%s] [%s]\n"};
const MergeLines kFiles = {"usergraphfiles: graph limit error [%s] [%s]\n",
                           "usergraphfiles: graph intermediate error [%s] [%s]\n",
                           "usergraphfiles: graph limit error [%s] [%s]\n", "usergraphfiles: filerev error [%s] [%s]\n",
                           "usergraphfiles: filerev error [%s] [%s]\n"};
// Here the two filerev lines differ: the one used after the query has no "files" in its prefix.
const MergeLines kFstatFiles = {
    "usergraphfstat files: graph limit error [%s] [%s]\n", "usergraphfstat: graph intermediate error [%s] [%s]\n",
    "usergraphfstat files: graph empty error [%s] [%s]\n", "usergraphfstat files: filerev error [%s] [%s]\n",
    "usergraphfstat: filerev error [%s] [%s]\n"};
const MergeLines kFstatDirs = {
    "usergraphfstat dirs: graph limit error [%s] [%s]\n", "usergraphfstat dirs: graph intermediate error [%s] [%s]\n",
    "usergraphfstat dirs: graph empty error [%s] [%s]\n", "usergraphfstat dirs: filerev error [%s] [%s]\n",
    "usergraphfstat dirs: filerev error [%s] [%s]\n"};

// One argument's settling between its ordinary error and the graph pass.
class Merge {
public:
    // An index outside the list points ordinary at the object's own empty error, so the rules need
    // no null test and treat the argument as served. Because the pointer may lead into the object
    // itself, a Merge must not be copied. The files flag matters to rule 1 alone.
    Merge(Rh *r, const MergeLines &l, std::vector<Error> &list, int index, const StrPtr &a, bool files)
        : rh(r), lines(l), arg(a), forFiles(files) {
        if (index >= 0 && index < (int)list.size()) ordinary = &list[(size_t)index];
        else ordinary = &none;
    }

    // Rule 1: the graph set-up of the argument failed.
    void SetupFailed(Error &graph) {
        Log(lines.limit, graph, lines.filerev);
        if (ordinary->CheckId(MsgDmPipe::NoSuchFile)) {
            // With no such file in the ordinary pass, these graph errors would tell the user less
            // than that plain answer, so the ordinary one is kept. Another graph error, for
            // example AccessDenied, is shown instead. NoSuchReference gives way only when forFiles
            // is set.
            const bool keepOrdinary = graph.CheckId(MsgFileArgs::UnexpectedSyntax) ||
                                      graph.CheckId(MsgFileArgs::NoMatchingRepos) ||
                                      (forFiles && graph.CheckId(MsgFileArgs::NoSuchReference));
            rh->ReportError(keepOrdinary ? ordinary : &graph);
        } else if (ordinary->CheckId(MsgFileArgs::InvalidRevName)) {
            // The revision name was refused by the ordinary pass and the graph set-up failed too,
            // so one message naming the revision covers both.
            Error both;
            StrDict *d = ordinary->GetDict();
            const StrPtr *value = d ? d->GetVar("arg") : nullptr;
            both.Set(MsgUserGraphLists::InvalidRevRef) << (value ? *value : kEmpty);
            rh->ReportError(&both);
        } else if (ordinary->GetSeverity() >= E_WARN) {
            // If the ordinary error is below E_WARN nothing is reported at all: the ordinary pass
            // served the argument and the graph failure is dropped.
            rh->ReportError(ordinary);
        }
        graph.Clear();
    }

    // Rule 2: the query failed. False when the command ends with it.
    bool QueryFailed(Error &graph, Error *e) {
        Log(lines.intermediate, graph, lines.filerevAfterQuery);
        // These two errors end the work on one argument, and the loop goes on to the next. Another
        // error is copied to e and ends the command.
        if (!graph.CheckId(MsgFileArgs::NoCommitNamed) && !graph.CheckId(MsgGraphPipe::AccessDenied)) {
            *e = graph;
            return false;
        }
        // The graph's own error is not shown here, even if the ordinary pass has none to report.
        if (ordinary->GetSeverity() >= E_WARN) rh->ReportError(ordinary);
        graph.Clear();
        return true;
    }

    // Rule 3: the query listed nothing; graph holds its no-rows error.
    void NothingListed(Error &graph) {
        Log(lines.empty, graph, lines.filerevAfterQuery);
        if (ordinary->GetSeverity() < E_WARN) {
            // The ordinary output stands.
        } else if (ordinary->CheckId(MsgFileArgs::InvalidRevName)) {
            // The graph pass got beyond the revision the ordinary pass could not resolve, so its
            // no-rows message is the closer answer.
            rh->ReportError(&graph);
        } else if (graph.CheckId(MsgDmPipe::NoSuchFile)) {
            // Both passes have found no such file, and one message is enough.
            rh->ReportError(ordinary);
        } else {
            rh->ReportError(&graph);
        }
        graph.Clear();
    }

private:
    void Log(const char *line, Error &graph, const char *ordinaryLine) {
        // Leaving early also saves formatting the errors when the debug level is 5 or lower.
        if (Tunables::Get(DT_GRAPH) <= 5) return;
        DebugPrintf(DT_GRAPH, line, ErrorText(graph).Text(), arg.Text());
        if (ordinary->GetSeverity() >= E_WARN)
            DebugPrintf(DT_GRAPH, ordinaryLine, ErrorText(*ordinary).Text(), arg.Text());
    }

    Rh *rh;
    const MergeLines &lines;
    // A reference, so the argument's text must outlive the Merge. The callers take it from their
    // parsed argument list.
    const StrPtr &arg;
    bool forFiles;
    // Set by the constructor to a list entry or to none, and so not null afterwards. The list must
    // not grow while a Merge is in use, as that could move its entries.
    Error *ordinary;
    Error none;
};

// Every kept error reported as the ordinary pass would have.
void ReportAll(Rh *rh, std::vector<Error> &list) {
    // This is for commands whose options leave the graph repositories out. The ordinary pass held
    // its errors back, so without this step they would be lost.
    for (Error &x : list) rh->ReportIfError(&x);
}

// The argument's path, without its revision part.
StrBuf PathOf(const StrPtr &arg) {
    // The first @ or # ends the path: "//repo/src@main" gives "//repo/src". With neither, the
    // whole argument is the path.
    const char *at = strpbrk(arg.Text(), "@#");
    StrBuf p;
    p.Append(arg.Text(), at ? (int)(at - arg.Text()) : arg.Length());
    return p;
}

// A dirs argument reaches the repositories under its directories: its
// path with "/..." and its revision part.
StrBuf DirsArgument(const StrPtr &arg) {
    const StrBuf path = PathOf(arg);
    StrBuf all(path);
    // For "//repo/src@main" the path has 10 characters and becomes "//repo/src/...", then the
    // remaining 5 are added: "//repo/src/...@main". A path already ending in "/..." is not
    // extended. The length test keeps the comparison from starting before the buffer.
    if (all.Length() < 4 || strcmp(all.Text() + all.Length() - 4, "/...") != 0) all << "/...";
    all.Append(arg.Text() + path.Length(), arg.Length() - path.Length());
    return all;
}

// The repository row at a slot of the client's list, or null.
const DmrRepo *RepoAt(DmFileArgs &args, int slot) {
    // The row is a pointer into the list held by args, not a copy, and the caller must not free
    // it.
    DbArray *repos = args.ClientRepos();
    return repos ? (const DmrRepo *)repos->Get(slot) : nullptr;
}

const StrRef kOne("1");

// The dirs of one argument. False when the command ends.
bool ListDirs(Rh *rh, DmFileArgs &args, const StrPtr &arg, int caseFold, Merge &merge, RhTagged *tagged, Error *e) {
    Error ge;
    const StrBuf path = PathOf(arg), all = DirsArgument(arg);
    // The widened argument selects the repositories, while the query below gets the plain path to
    // match directories against.
    args.SetArg(&all, 15, &ge, caseFold);
    if (ge.Test()) {
        merge.SetupFailed(ge);
        // A failed set-up is settled for this argument, and true lets the command go on with the
        // next one.
        return true;
    }
    DmDirsGraphData dd(args, path, caseFold, &ge);
    if (ge.Test()) return merge.QueryFailed(ge, e);
    while (const StrBuf *d = dd.Next()) {
        if (rh->IsTerminated()) return false;
        if (tagged) {
            tagged->SetVar("dir", *d);
            tagged->Emit("client-FstatInfo");
        } else if (rh->taggedOutput) {
            rh->SetVar("dir", *d);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            DmDirsGraphData::Report(*d, &line);
            rh->ReportError(&line);
        }
    }
    // The check is given the argument as typed, not its widened form, so that is the text
    // available for its message.
    dd.CheckEmpty(arg, &ge);
    if (ge.GetSeverity() >= E_WARN) merge.NothingListed(ge);
    return true;
}

// The content of a graph file: its blob, or the LFS object a pointer
// names.
void PrintBlob(Rh *rh, DmFileArgs &args, const DmpGraphRev &row, const DmrRepo *repo, Error *e) {
    // On failure the pointer is null, and the caller reports what is in e for this file.
    std::unique_ptr<Lbr> blob(
        rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.REafile, row.REbsha, e));
    if (!blob) return;
    // An LFS pointer can be recognised only through LbrGit, and opening its object needs the
    // repository's name. If either is lacking, the blob is sent as stored.
    auto *git = dynamic_cast<LbrGit *>(blob.get());
    if (git && repo) {
        // Failing to examine the blob is not an error of the print: scan is dropped and the blob
        // itself is sent.
        Error scan;
        if (git->IsLfsPointer(&scan) && !scan.Test()) {
            const StrBuf oid(git->LfsOid(&scan));
            // The reset destroys the object git points to, so git must not be used after this
            // line. The oid was copied into its own buffer beforehand.
            blob.reset(rh->services->OpenLfsObject(repo->RPrepo, oid, e));
            if (!blob) return;
        }
    }
    // The audit takes an ordinary revision row, so one is filled with the graph file's names,
    // revision and type. It is written once the content is open; a file that fails to open leaves
    // no entry.
    DmrRev rev;
    rev.REdfile.Set(row.REdfile);
    rev.REafile.Set(row.REafile);
    rev.REarev.Set(row.REarev);
    rev.REtype = row.REtype;
    rh->AuditFile(rev, Rh::ACCESS_PRINT, 0);
    static const StrRef no("no");
    rh->SendLbrText(&no, blob.get(), nullptr, 0, 0, e);
}

}   // namespace

// --- dirs -------------------------------------------------------------------------

void usergraphdirs(Rh *rh, Error *e, std::vector<Error> &errors) {
    // The command's arguments are parsed a second time here. Their order must match that of the
    // ordinary pass, as errors are looked up by index.
    RhArgs argList(rh);
    static const int codes[] = {LO_IGNORE_CHANGEVIEW};
    argList.Parse(codes, "iCDHS:", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserDirs::Usage, e);
    if (e->Test()) return;
    // With -S no graph repository is searched, and the kept errors are all that is left to report.
    if (argList.opts['S']) {
        ReportAll(rh, errors);
        rh->Release(e);
        return;
    }
    const int caseFold = argList.opts['i'] ? 1 : 0;
    // One bundle serves the whole loop, with SetArg pointing it at each argument in turn.
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr &arg = argList.argv[i];
        Merge merge(rh, kDirs, errors, i, arg, false);
        // False means that the client has gone or that e holds the error, and both skip the
        // Release.
        if (!ListDirs(rh, args, arg, caseFold, merge, nullptr, e)) return;
        if (e->Test()) return;
    }
    rh->Release(e);
}

// --- files and print --------------------------------------------------------------

void usergraphfiles(Rh *rh, Error *e, std::vector<Error> &errors) {
    const StrPtr *func = rh->GetVar("func");
    // These commands are refused before parsing, as the option letters below are those of files
    // and print.
    if (func && (*func == "user-sizes" || *func == "user-du" || *func == "user-list")) {
        e->Set(MsgUserGraphLists::NotSupported);
        return;
    }
    // Without a func variable the command is treated as files.
    const bool print = func && *func == "user-print";
    RhArgs argList(rh);
    argList.Parse(UserFilesCodes(print), print ? "aAkm#qo:U" : "aAeim#qo:U",
                  Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  print ? MsgUserFiles::PrintUsage : MsgUserFiles::FilesUsage, e);
    if (e->Test()) return;
    if (argList.opts['A'] || argList.opts['U']) {
        ReportAll(rh, errors);
        rh->Release(e);
        return;
    }
    // The limit is handed to each argument's query afresh, so -m 5 with two arguments can list up
    // to ten files.
    const int max = argList.opts['m'] ? (int)argList.opts['m']->Atoi64() : 0;
    // The q option is accepted by both commands but takes effect for print alone, where it drops
    // the text line before the content.
    const bool quiet = print && argList.opts['q'];
    const int caseFold = !print && argList.opts['i'] ? 1 : 0;
    // A tagged client below this API level gets the text lines instead.
    const bool tagged = rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedFiles;
    // Printing sends content and so asks for the read right, whereas listing names needs no more
    // than list.
    DmFileArgs args(rh->dm, rh->services, rh->caller, print ? PB_READ : PB_LIST, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr &arg = argList.argv[i];
        // The true marks this as the files pass, so an unknown reference does not displace an
        // ordinary NoSuchFile.
        Merge merge(rh, kFiles, errors, i, arg, true);
        Error ge;
        args.SetArg(&arg, 15, &ge, caseFold);
        if (ge.Test()) {
            merge.SetupFailed(ge);
            continue;
        }
        DmFilesGraphData fd(args, max, caseFold, &ge);
        if (ge.Test()) {
            if (!merge.QueryFailed(ge, e)) return;
            continue;
        }
        while (const DmpGraphRev *r = fd.Next()) {
            if (rh->IsTerminated()) return;
            // The repository can be null. The two repository fields are then left out, and
            // PrintBlob does not follow LFS pointers.
            const DmrRepo *repo = RepoAt(args, r->RErslot);
            if (tagged) {
                rh->SetVar("depotFile", r->REdfile);
                rh->SetVar("headAction", DmvFmtAction(r->REaction, rh->ActionTextLevel()));
                rh->SetVar("headType", DmvFileType::Fmt(r->REtype, rh->FullFileTypes(Rh::LevelOf::Api)));
                rh->SetVar("blob", ShaHex(r->REbsha));
                rh->SetVar("commit", ShaHex(r->REcsha));
                if (repo) {
                    rh->SetVar("repo", repo->RPrepo);
                    rh->SetVar("repoName", StripGitSuffix(repo->RPrepo));
                }
                // The file's record is sent before its content, so a client knows which file the
                // text that follows belongs to.
                rh->Invoke("client-FstatInfo");
            } else if (!quiet) {
                Error line;
                DmFilesGraphData::Report(*r, &line);
                rh->ReportError(&line);
            }
            if (print) {
                // The error belongs to one file: it is reported, and the loop goes on with the
                // next file instead of ending the command.
                Error pe;
                PrintBlob(rh, args, *r, repo, &pe);
                rh->ReportIfError(&pe);
            }
        }
        fd.CheckEmpty(arg, &ge);
        if (ge.GetSeverity() >= E_WARN) merge.NothingListed(ge);
    }
    rh->Release(e);
}

// --- fstat ------------------------------------------------------------------------

namespace {

bool HaveAction(DmAction action) {
    // add, branch, import and move/add have nothing synced.
    return action != ActAdd && action != ActBranch && action != ActImport && action != ActMoveAdd;
}

}   // namespace

void usergraphfstat(Rh *rh, Error *e, std::vector<Error> &fileErrors, std::vector<Error> &dirErrors) {
    RhArgs argList(rh);
    FstatParse(argList, e);
    if (e->Test()) return;
    const Options &opts = argList.opts;
    StrBuf O = FstatLetters(opts, 'O'), R = FstatLetters(opts, 'R');
    // True if the option's letters contain at least one of those listed.
    auto has = [](const StrBuf &s, const char *any) { return strpbrk(s.Text(), any) != nullptr; };
    // With one of these options the graph pass lists nothing. Errors from both ordinary passes,
    // files and directories, are still owed to the user and are reported here.
    if (opts['U'] || opts['c'] || opts['e'] || opts['H'] || opts['W'] || has(R, "hnoru")) {
        ReportAll(rh, fileErrors);
        ReportAll(rh, dirErrors);
        rh->Release(e);
        return;
    }
    // The strongest right is tested first, so the letters "gC" ask for PB_ADMIN and "g" alone for
    // PB_READ.
    const DmRight perm = has(O, "Cbcz") ? PB_ADMIN : has(O, "g") ? PB_READ : PB_LIST;
    const bool changeCommit = has(O, "I");
    const bool clientSyntax = has(O, "p") || opts['P'];
    const bool noLocal = has(O, "s") || opts['s'];
    const int max = opts['m'] ? (int)opts['m']->Atoi64() : 0;
    // One collector is used for files and directories alike, so a filter or field list set here
    // applies to both.
    RhTagged tagged(rh);
    if (const StrPtr *f = opts['F']) {
        tagged.SetFilter(*f, e);
        if (e->Test()) return;
    }
    if (const StrPtr *t = opts['T']) {
        StrBuf copy(*t);
        // A true result means that no field is left to send, which is refused before any row is
        // read.
        if (tagged.SetFields(copy)) return e->Set(MsgRhSpec::EmptyFields), void();
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, perm, e);
    if (e->Test()) return;
    const bool api78 = rh->FullFileTypes(Rh::LevelOf::Api);
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr &arg = argList.argv[i];
        Merge merge(rh, kFstatFiles, fileErrors, i, arg, false);
        Error ge;
        args.SetArg(&arg, 15, &ge);
        if (ge.Test()) {
            merge.SetupFailed(ge);
            continue;
        }
        DmFstatGraphData fd(args, max, &ge);
        if (ge.Test()) {
            if (!merge.QueryFailed(ge, e)) return;
            continue;
        }
        while (const DmFstatGraphRow *r = fd.Next()) {
            if (rh->IsTerminated()) return;
            // A file outside the client view has an empty client path, and it is sent without
            // local path or isMapped.
            const bool mapped = !r->cfile.IsEmpty();
            tagged.SetVar("depotFile", r->file.REdfile);
            if (mapped && clientSyntax) tagged.SetVar("clientFile", r->cfile);
            if (mapped && !noLocal) {
                Error te;
                const StrPtr *local = rh->caller->ClientToLocal(r->cfile, &te);
                if (te.Test() || !local) {
                    // The fields gathered so far must be thrown away, or depotFile and clientFile
                    // of this row would carry over into the next record.
                    tagged.Discard();
                    rh->ReportError(&te);
                    continue;
                }
                // In client syntax clientFile already holds the client path, so the local one goes
                // under "path". Otherwise it is clientFile itself.
                tagged.SetVar(clientSyntax ? "path" : "clientFile", *local);
            }
            // This field and the two after it are flags: their presence is the message.
            if (mapped) tagged.SetVar("isMapped", kEmpty);
            if (r->mflag == MapOverlay) tagged.SetVar("remap", kEmpty);
            if (r->mflag == MapDitto) tagged.SetVar("andmap", kEmpty);
            const DmrRepo *repo = nullptr;
            if (r->inRepo) {
                repo = RepoAt(args, r->file.RErslot);
                tagged.SetVar("headCommit", ShaHex(r->file.REcsha));
                tagged.SetVar("headBlob", ShaHex(r->file.REbsha));
                // The row from the query is const, so the type is worked out on a copy, and
                // headType is read from that copy afterwards. An error on the way is dropped and
                // does not hold back the record.
                DmpGraphRev row = r->file;
                StrBuf lfs;
                Error dropped;
                args.GraphFileType(nullptr, &row, nullptr, nullptr, &dropped, &lfs);
                if (!lfs.IsEmpty()) tagged.SetVar("gitLFS", lfs);
                tagged.SetVar("headType", DmvFileType::Fmt(row.REtype, api78));
            } else if (r->opened) {
                // An opened file that is not in the repository, such as a new one, has no head row
                // to name a slot. Its repository is found by path: "//graph/app.git" gives the
                // pattern "//graph/app/...", which holds "//graph/app/x.c". The first match in
                // list order wins.
                StrBuf probe(r->file.REdfile);
                for (int k = 0; !repo && k < (args.ClientRepos() ? args.ClientRepos()->Count() : 0); k++) {
                    const DmrRepo *c = RepoAt(args, k);
                    StrBuf pattern(StripGitSuffix(c->RPrepo));
                    pattern << "/...";
                    // A new map is made for each repository, so a match can come from the current
                    // pattern alone.
                    ViewMap m;
                    m.Insert(pattern, pattern);
                    if (m.Check(LHS, probe)) repo = c;
                }
            }
            // A file opened for edit sends these fields even without a have row, while one opened
            // for add without such a row sends neither.
            if (r->inHave || (r->opened && HaveAction(r->work.WOaction))) {
                tagged.SetVar("haveBlob", ShaHex(r->have.HAbsha));
                tagged.SetVar("haveCommit", ShaHex(r->have.HAcsha));
            }
            if (r->opened) {
                tagged.SetVar("action", DmvFmtAction(r->work.WOaction, rh->ActionTextLevel()));
                // Change number zero stands for the default change, which is sent by name.
                if (r->work.WOchange) tagged.SetVar("change", StrBuf() << r->work.WOchange);
                else tagged.SetVar("change", StrRef("default"));
                tagged.SetVar("type", DmvFileType::Fmt(r->work.WOtype, api78));
                tagged.SetVar("actionOwner", r->work.WOuser);
                tagged.SetVar("workBlob", ShaHex(r->work.WObsha));
            }
            // The repository was found by slot or by path above. If neither worked, the fields are
            // left out.
            if (repo) {
                tagged.SetVar("repo", repo->RPrepo);
                tagged.SetVar("repoName", StripGitSuffix(repo->RPrepo));
            }
            // The search starts from the head row, so a file known only as opened has no change
            // commit to look for.
            if (changeCommit && r->inRepo && repo) {
                StrBuf commit, desc;
                DmFstatGraphData::FindChange(args, r->file, *repo, commit, desc);
                if (!commit.IsEmpty()) {
                    tagged.SetVar("changeCommit", commit);
                    tagged.SetVar("desc", desc);
                }
            }
            tagged.Emit("client-FstatInfo");
        }
        fd.CheckEmpty(arg, &ge);
        if (ge.GetSeverity() >= E_WARN) merge.NothingListed(ge);
    }
    if (opts['D'] && !rh->IsTerminated()) {
        // Directories need no more than the list right, whatever the -O letters asked of the
        // files, hence a bundle of their own.
        DmFileArgs dirs(rh->dm, rh->services, rh->caller, PB_LIST, e);
        if (e->Test()) return;
        for (int i = 0; i < argList.argc; i++) {
            const StrPtr &arg = argList.argv[i];
            // The query-failure and nothing-listed steps settle against the
            // file pass's entry, the set-up against the directory pass's.
            Merge setup(rh, kFstatDirs, dirErrors, i, arg, false);
            // Both objects log with the same lines and differ only in the error list they settle
            // against.
            Merge after(rh, kFstatDirs, fileErrors, i, arg, false);
            Error ge;
            const StrBuf all = DirsArgument(arg);
            dirs.SetArg(&all, 15, &ge);
            if (ge.Test()) {
                setup.SetupFailed(ge);
                continue;
            }
            DmDirsGraphData dd(dirs, PathOf(arg), 0, &ge);
            if (ge.Test()) {
                if (!after.QueryFailed(ge, e)) return;
                continue;
            }
            while (const StrBuf *d = dd.Next()) {
                if (rh->IsTerminated()) return;
                tagged.SetVar("dir", *d);
                tagged.Emit("client-FstatInfo");
            }
            dd.CheckEmpty(arg, &ge);
            if (ge.GetSeverity() >= E_WARN) after.NothingListed(ge);
        }
    }
    // For a client that has gone the command ends without a Release.
    if (rh->IsTerminated()) return;
    rh->Release(e);
}
