// diff and diff2 of graph files. diff compares workspace files with the
// blobs they were synced from: the client is asked about each (-s) or sent
// the blob to diff against; diff2 compares the pairs of the two
// arguments' files by blob id and diffs those whose content differs.
#include "server/graph/usergraphdiff.h"

#include <memory>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmdiffgraph.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "server/files/msguserrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/graph/usergraphfilelog.h"
#include "server/reports/userdiffmsg.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Turns rows joined by the data objects from dm into client messages. In usergraphdiff each
// argument gets its own DmDiffGraphData, and DiffFile handles its rows with a separate Error, so
// one bad file does not end the command. usergraphdiff2 sets up both sides first, then walks the
// pairs by status and opens blobs only for untagged pairs whose content differs. IsGraphDiff2
// answers beforehand whether two paths lie in graph repositories. A run that gets through reports
// an empty result by CheckEmpty and ends with Release.
const StrRef kNo("no");

// The result is owned by whoever calls this. The repositories come from args, so each side of
// diff2 is opened with the DmFileArgs its row belongs to.
Lbr *OpenBlob(Rh *rh, DmFileArgs &args, const DmpGraphRev &row, Error *e) {
    return rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.REafile, row.REbsha, e);
}

// Any status other than the three named falls to identical, so a new value in DmpDiff2Graph needs
// a case here.
const char *StatusWord(int status) {
    switch (status) {
    case DmpDiff2Graph::LeftOnly: return "left only";
    case DmpDiff2Graph::RightOnly: return "right only";
    case DmpDiff2Graph::Content: return "content";
    default: return "identical";
    }
}

// The -s letters: the word the client is told and the selection.
struct ListLetter {
    char letter;
    const char *word;
    int mode;
};
// The mode picks the rows DmDiffGraphData yields. With -sd, for example, the client is told
// "deletes" and the rows are the Synced ones, while -sr goes over the Opened ones.
const ListLetter kLetters[] = {
    {'a', "any", DmDiffGraphData::Opened},     {'r', "reverts", DmDiffGraphData::Opened},
    {'d', "deletes", DmDiffGraphData::Synced}, {'e', "edits", DmDiffGraphData::Synced},
    {'l', "list", DmDiffGraphData::Synced},
};

// One workspace file: the client asked to compare it (-s) or sent the
// blob to diff against.
void DiffFile(Rh *rh, DmFileArgs &args, DmDiffGraphData &dd, const DmpDiffGraph &row, const ListLetter *list,
              const StrPtr &diffFlags, Error *fe) {
    const StrPtr *local = rh->caller->ClientToLocal(row.ClientFile(), fe);
    if (fe->Test() || !local) return;
    const StrBuf localPath(*local);
    const bool tagged = rh->TaggedRows();
    // With -s no blob is opened: the client gets the blob id as hex digits in digest, and its
    // answer comes back through server-CmpFile.
    if (list) {
        StrBuf digest;
        Sha1::FmtHex(row.file.REbsha, digest);
        rh->SetVar("digest", digest);
        rh->SetVar("digestType", DmvDigestTypeName(row.Type()));
        rh->SetVar("do", list->word);
        rh->SetFunc2("server-CmpFile");
        rh->SetVar("path", localPath);
        rh->SetFileType(row.Type(), 0, 0);
        rh->SetVar("confirm", "server-CmpFile");
        if (tagged) {
            rh->SetVar("tag", "");
            rh->SetVar("depotFile", row.file.REdfile);
        }
        rh->InvokeFlowControlled("client-CheckFile");
        return;
    }
    std::unique_ptr<Lbr> blob(OpenBlob(rh, args, row.file, fe));
    if (!blob) return;
    if (tagged) {
        rh->SetVar("depotFile", row.file.REdfile);
        rh->SetVar("clientFile", localPath);
        rh->Invoke("client-FstatInfo");
    } else {
        Error header;
        dd.Header(row, localPath, &header);
        rh->ReportError(&header);
    }
    rh->SetVar("path", localPath);
    rh->SetFileType(row.Type(), 0, 0);
    rh->SetVar("diffFlags", diffFlags);
    static const StrRef handle("diff");
    rh->SendLbrFile(&handle, blob.get(), nullptr, row.file.REsize, 0, "client-OpenDiff", "client-WriteDiff",
                    "client-CloseDiff", fe);
}

}   // namespace

void usergraphdiff(Rh *rh, Error *e) {
    RhArgs argList(rh);
    static const int codes[] = {'d'};
    argList.Parse(codes, "d:s:", Options::ANY | Options::NONE_AS_ONE, MsgUserGraphDiff::DiffUsage, e);
    if (e->Test()) return;
    Options &o = argList.opts;
    StrBuf diffFlags;
    // -d may be given more than once and the values are joined in order: -db -dw gives "bw".
    for (int i = 0; const StrPtr *d = o.GetValue('d', 0, i); i++) diffFlags << *d;
    const StrPtr *letter = o['s'];
    if (letter && (rh->clientLevel < ClientLevels::GraphCommands || !rh->graphEnabled)) {
        e->Set(MsgUserRevert::NoDiffSupport);
        return;
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    const ListLetter *list = nullptr;
    if (letter) {
        // Only the first character of the -s value counts, so -sr and -sreverts choose the same
        // entry; an empty value or an unknown letter ends in the usage error.
        for (const ListLetter &l : kLetters)
            if (letter->Length() && l.letter == (*letter)[0]) list = &l;
        if (!list) {
            e->Set(MsgUserGraphDiff::DiffUsage);
            return;
        }
    }
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr *arg = argList.argv ? &argList.argv[i] : nullptr;
        if (arg && !arg->Text()) arg = nullptr;
        // An argument that fails is reported and skipped, and the ones after it are still handled.
        // An error the data object puts in e, in contrast, ends the command.
        Error ae;
        args.SetArg(arg, 10, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmDiffGraphData dd(args, list ? list->mode : DmDiffGraphData::Opened, e);
        if (e->Test()) return;
        while (const DmpDiffGraph *row = dd.Next()) {
            if (rh->IsTerminated()) return;
            Error fe;
            DiffFile(rh, args, dd, *row, list, diffFlags, &fe);
            if (fe.GetSeverity() >= E_WARN) rh->ReportError(&fe);
        }
        Error none;
        dd.CheckEmpty(arg, &none);
        if (none.GetSeverity() >= E_WARN) rh->ReportError(&none);
    }
    // Only the -s form sends flow controlled messages, so only it has acknowledgements to collect,
    // and it does so before the release.
    if (list) rh->WaitFlowAcks();
    rh->Release(e);
}

// A quiet probe: lookup errors land in dropped and count as no. It takes the last two arguments
// because flags may stand before them, as in diff2 -du a b. row is overwritten by the second
// lookup, since just the yes or no matters.
bool IsGraphDiff2(Rh *rh, int argc, const StrPtr *argv) {
    if (argc < 2 || !argv) return false;
    Error dropped;
    DmrRepo row;
    return FindRepoOfPath(rh->dm, argv[argc - 2], row, &dropped) &&
           FindRepoOfPath(rh->dm, argv[argc - 1], row, &dropped);
}

void usergraphdiff2(Rh *rh, Error *e) {
    RhArgs argList(rh);
    static const int codes[] = {'d', 'u', 'O', 'q'};
    argList.Parse(codes, "d:O:qu", Options::TWO, MsgUserGraphDiff::Diff2Usage, e);
    if (e->Test()) return;
    Options &o = argList.opts;
    const bool quiet = o['q'] != nullptr, unified = o['u'] != nullptr;
    // The ordinary diff2 has refused any -O letter but "d".
    const bool quietSame = o['O'] != nullptr;
    // Both -q and -Od silence identical pairs. In the ordinary form -q also drops the diff text of
    // differing pairs and leaves their header.
    const bool skip = quiet || quietSame;
    StrBuf diffFlags;
    for (int i = 0; const StrPtr *d = o.GetValue('d', 0, i); i++) diffFlags << *d;
    DmFileArgs left(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    DmFileArgs right(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    right.SetAltMessages();
    const StrPtr &leftArg = argList.argv[0], &rightArg = argList.argv[1];
    left.SetArg(&leftArg, 15, e);
    if (!e->Test()) right.SetArg(&rightArg, 15, e);
    if (e->Test()) return;
    if (!left.ArgMapCount() || !right.ArgMapCount()) {
        e->Set(MsgUserDiff::NeedPaths);
        return;
    }
    DmDiff2GraphData dd(left, right, skip, rh->apiLevel >= ClientLevels::TaggedDiff2,
                        rh->apiLevel >= ClientLevels::DifferingWording, e);
    if (e->Test()) return;
    const bool tagged = rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedDiff2;
    const bool typeLevel = rh->FullFileTypes(Rh::LevelOf::Api);
    // The u comes first, then the letters collected from -d: -u with -dw gives "uw".
    StrBuf uflags("u");
    uflags << diffFlags;
    while (const DmpDiff2Graph *p = dd.Next()) {
        if (rh->IsTerminated()) return;
        const bool content = p->status == DmpDiff2Graph::Content;
        std::unique_ptr<Lbr> a, b;
        // Blobs are opened before any header is printed, so a pair with an unreadable blob yields
        // its error alone and the loop goes on. Tagged output sends just names and status and
        // needs no blob.
        if (content && !tagged) {
            Error fe;
            a.reset(OpenBlob(rh, left, p->left, &fe));
            if (a) b.reset(OpenBlob(rh, right, p->right, &fe));
            if (rh->ReportIfError(&fe)) continue;
        }
        if (tagged) {
            rh->SetVar("status", StatusWord(p->status));
            // A one-sided pair names the side that exists: LeftOnly sends depotFile, RightOnly
            // sends depotFile2, and the other statuses send both.
            if (p->status != DmpDiff2Graph::RightOnly) rh->SetVar("depotFile", p->left.REdfile);
            if (p->status != DmpDiff2Graph::LeftOnly) rh->SetVar("depotFile2", p->right.REdfile);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        Error fe;
        if (unified) {
            if (!content) continue;
            Error header;
            dd.UnifiedHeader(*p, true, &header);
            rh->ReportError(&header);
            rh->DiffLbrFiles(&kNo, a.get(), b.get(), nullptr, nullptr, 0, uflags, &fe);
        } else {
            if (!(p->status == DmpDiff2Graph::Identical && skip)) {
                Error header;
                dd.Header(*p, typeLevel, &header);
                rh->ReportError(&header);
            }
            if (content && !quiet) rh->DiffLbrFiles(&kNo, a.get(), b.get(), nullptr, nullptr, 0, diffFlags, &fe);
        }
        rh->ReportIfError(&fe);
    }
    Error none;
    dd.CheckEmpty(leftArg, rightArg, &none);
    if (none.GetSeverity() >= E_WARN) rh->ReportError(&none);
    rh->Release(e);
}
