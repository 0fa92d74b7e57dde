// files, print, sizes and du: the revisions of each file argument, their
// contents, or their sizes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmcaller.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmprotect.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/reports/dmfiles.h"
#include "lbr/lbr.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhrow.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/usergraphlists.h"
#include "server/reports/userfiles.h"
#include "server/reports/userfilesmsg.h"
#include "support/charset.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "support/uuid.h"

namespace {

// Lists, prints or measures file revisions, and builds labels from them. FilesCommand serves
// files, print, sizes and du: Cmd selects the options, the rights and the output, DmFilesQuery
// carries the choice to DmFilesData, and PrintRevision sends contents. userList walks the same
// kind of scan but stores the rows in a label. Options and rights are settled before the first
// scan. When the workspace maps graph repositories, both end by handing over to usergraphfiles
// instead of calling Release themselves.
enum class Cmd { Files, Print, Sizes };

constexpr int TYPE_BINARY = 0x10000;
// More than one bit: a nonzero result of the mask means some keyword expansion, and clearing the
// mask removes all of it.
constexpr int TYPE_KEYWORDS = 0x30;

// Compares the masked base as a whole, not bit by bit. 0x80030 gives 0x80000 and is accepted,
// while 0x90000 keeps the binary bit in the mask, equals none of the three values and is refused.
bool UnicodeBase(int type) {
    int base = type & 0x10d0000;
    return base == 0x80000 || base == 0x1040000 || base == 0x1080000;
}

// Replaces what out held. human is the unit base, 1024 or 1000; 0 prints the plain number.
void FmtBytes(StrBuf &out, int64_t n, int human) {
    out.Clear();
    if (human) StrOps::FmtSize(out, n, human);
    else out << n;
}

// The row's character set when the client is told one.
const char *CharsetName(Rh *rh, const DmrRev &r) {
    // Zero means that no set is recorded. It gives null, as do an older client and the tunable
    // when off, so callers must test the result.
    const int cs = (r.REalazy >> 24) & 0x7f;
    if (!cs || rh->apiLevel < ClientLevels::FileCharsets || !Tunables::Get(TN_SERVER_FILECHARSET)) return nullptr;
    return CharSetApi::Name(cs);
}

// Applies to all revisions of one print command. file points into the parsed options, so those
// must live as long as this does.
struct PrintTo {
    bool leaveKeywords = false;
    const StrPtr *file = nullptr;   // -o: the client file
};

// Binary output for clients that take it: the bytes as stored, for binary
// files and for workspaces whose line ends are not the client's own.
// Tagged rows of files and of a label's contents: a client asked for them
// and reads them.
bool TaggedRows(const Rh *rh) { return rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedFiles; }

// Unicode types are ruled out first, whatever the workspace's line ends. For other types either
// the binary bit or a nonzero line end option is enough.
bool BinaryOutput(Rh *rh, int type) {
    if (rh->clientLevel < ClientLevels::BinaryOutput || UnicodeBase(type)) return false;
    // Without a caller or a client there is no line end setting, so only the file type decides.
    const int options = rh->caller && rh->caller->HasClient() ? rh->caller->client.DOoptions : 0;
    return (type & TYPE_BINARY) || (options & CLIENT_LINEEND_MASK);
}

// One revision's contents: through the proxy's cache, into the client
// file, or as output. False when nothing was sent. cacheable: a revision
// of db.rev, which the proxy's fault reads again.
bool PrintRevision(Rh *rh, const DmrRev &row, const PrintTo &to, bool shelvedArg, bool cacheable, Error *e) {
    // A copy, because the type and digest may be changed below while the caller's row must stay as
    // it was read.
    DmrRev rev = row;
    if (to.leaveKeywords && (rev.REtype & TYPE_KEYWORDS)) {
        // The digest goes with the keyword bits: text sent with its keywords unexpanded need not
        // match a digest recorded for the expanded form.
        rev.REtype &= ~TYPE_KEYWORDS;
        memset(rev.REdigest, 0, sizeof rev.REdigest);
    }
    // Proxy delivery into a client file needs only a proxy that can fault the revision; delivery
    // as output also needs a level of at least PrintFaults. Otherwise the contents are sent from
    // here.
    if (cacheable && rh->UseFaultFile(rev) && (rh->proxyLevel >= ProxyLevels::PrintFaults || to.file)) {
        rh->AuditFile(rev, Rh::ACCESS_PRINT, 1);
        // The proxy message names either a path to write or the client function that takes the
        // output, not both.
        if (to.file) rh->SetVar("path", *to.file);
        else rh->SetVar("output", BinaryOutput(rh, rev.REtype) ? "client-OutputBinary" : "client-OutputText");
        rh->SetPerms(rev.REtype, 0);
        if (!UnicodeBase(rev.REtype)) rh->SetVar("trans", "no");
        if (to.file) rh->SetDeliveryLbrType(rev);
        rh->SetVar("handle", "print");
        rh->SetFileType(rev.REtype, 0, 0);
        rh->SetFaultFile(rev, e);
        if (e->Test()) return false;
        // Counted, so that the wait after it lasts until the proxy's
        // fault, if any, has been answered.
        rh->InvokeFlowControlled("px-DeliverFile");
        // True here means that the request was sent, not that the contents have arrived; the
        // caller waits for the answer with WaitFlowAcks.
        return true;
    }
    if (to.file) {
        rh->SetDeliveryLbrType(rev);
        // A shelved new file's keywords expand to the shelf's values, not
        // those its digest was taken over.
        if (shelvedArg && (rev.REtype & TYPE_KEYWORDS) && DmActionAdds(rev.REaction))
            memset(rev.REdigest, 0, sizeof rev.REdigest);
        rh->SendFile(1, 0, *to.file, StrRef("print"), rev, 0xffff, Rh::ACCESS_PRINT, e);
        return !e->Test();
    }
    // The archive handle is owned here and closed on each return below. A null handle means
    // nothing was sent, with the reason left in e.
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_PRINT, e));
    if (!lbr) return false;
    // Damaged archive text is told, never printed as the revision.
    std::unique_ptr<Lbr> held;
    if (!RhCheckedContent(rh, rev, held, e)) return false;
    // When the check has left a copy in held, that copy is what gets sent; otherwise the archive
    // itself is read.
    Lbr *from = held ? held.get() : lbr.get();
    int kw = rev.REtype & TYPE_KEYWORDS;
    // The three ways out exclude one another: BinaryOutput is false for Unicode types, so those
    // reach the second branch, and the remaining text reaches the third.
    if (BinaryOutput(rh, rev.REtype)) {
        rh->SendLbrFile(nullptr, from, nullptr, rev.REsize, kw, nullptr, "client-OutputBinary", "client-OutputBinary",
                        e);
    } else if (UnicodeBase(rev.REtype)) {
        // The number is sent only when CharsetName finds that this client is to be told; the name
        // itself is used just as the test.
        if (CharsetName(rh, rev)) rh->SetVar("charset", (rev.REalazy >> 24) & 0x7f);
        rh->SendLbrText(nullptr, from, nullptr, kw, 1, e);
    } else {
        StrRef no("no");
        rh->SendLbrText(&no, from, nullptr, kw, 0, e);
    }
    return !e->Test();
}

// The codes of each command's long options (a name stands for its letter).
const int FilesCodes[] = {'e', 'm', 'U', 'i', LO_IGNORE_CHANGEVIEW};
// These tables must agree with the flag strings in FilesCommand; the first two are also given out
// through UserFilesCodes.
const int PrintCodes[] = {'k', 'o', 'm', 'q', 'U', 'i', LO_IGNORE_CHANGEVIEW};
const int SizesCodes[] = {'b', 'h', 'H', 'm', 's', 'S', 'U', 'z', 'i', LO_IGNORE_CHANGEVIEW};

// Works argument by argument: expand case variants if asked, scan each resulting path, send rows
// and contents, then the summary. Trouble with a single argument goes to report, while trouble in
// e ends the command.
void FilesCommand(Rh *rh, Cmd cmd, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    const ErrorId &usage = cmd == Cmd::Files   ? MsgUserFiles::FilesUsage
                           : cmd == Cmd::Print ? MsgUserFiles::PrintUsage
                                               : MsgUserFiles::SizesUsage;
    // Files accepts -q and -o as print does, but the code below looks at them only for Cmd::Print,
    // so for files they have no effect.
    const char *flags = cmd == Cmd::Files ? "aAeim#qo:U" : cmd == Cmd::Print ? "aAkm#qo:U" : "aAb#hHm#sSUz";
    const std::span<const int> codes = cmd == Cmd::Files   ? std::span<const int>(FilesCodes)
                                       : cmd == Cmd::Print ? std::span<const int>(PrintCodes)
                                                           : std::span<const int>(SizesCodes);
    argList.Parse(codes, flags, Options::ONE | Options::TWO | Options::THREE | Options::MORE, usage, e);
    if (e->Test()) return;
    bool sizes = cmd == Cmd::Sizes;
    Options &opts = argList.opts;
    // -s and -z both ask for a summary, and -h and -H both pick a unit, so neither pair can be
    // combined.
    if (sizes && ((opts['s'] && opts['z']) || (opts['h'] && opts['H']))) {
        e->Set(MsgUserFiles::SizesUsage);
        return;
    }
    const bool shelved = sizes && opts['S'];
    // Archived, unloaded and shelved are different places to read from, and at most one may be
    // named. -S is counted for sizes alone.
    int sources = (opts['A'] ? 1 : 0) + (opts['U'] ? 1 : 0) + (shelved ? 1 : 0);
    if (sources > 1) {
        e->Set(usage);
        return;
    }
    // Print needs the archives as well as the metadata; the others can run where only metadata can
    // be read.
    if (rh->CheckService(cmd == Cmd::Print ? (SVCF_META_READ | SVCF_ARCHIVE_READ) : SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFilesQuery q;
    q.all = opts['a'] != nullptr;
    q.sizes = sizes;
    // -z is a summary too, one that in addition leaves out lazy copies.
    q.summary = sizes && (opts['s'] || opts['z']);
    q.omitLazy = sizes && opts['z'];
    if (sizes && opts['b']) q.blockSize = opts['b']->Atoi64();
    // Kept apart from q.max because the limit covers an argument's case variants together; q.max
    // is worked out again for each of them.
    const int max = opts['m'] ? (int)opts['m']->Atoi64() : 0;
    q.print = cmd == Cmd::Print;
    q.existing = cmd == Cmd::Files && opts['e'];
    q.ignoreChangeView = opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    q.source = opts['A'] ? DmFilesQuery::ARCHIVED : opts['U'] ? DmFilesQuery::UNLOADED : DmFilesQuery::REVISIONS;
    q.shelved = shelved;
    const int syntax = shelved ? 1 : q.all ? 12 : 11;
    // "sizes -h" divides by 1024 and "sizes -H" by 1000; for files and print the value stays 0 and
    // is not used.
    int human = !sizes ? 0 : opts['h'] ? 1024 : opts['H'] ? 1000 : 0;
    bool quiet = cmd == Cmd::Print && opts['q'];
    PrintTo printTo;
    printTo.leaveKeywords = cmd == Cmd::Print && opts['k'];
    printTo.file = cmd == Cmd::Print ? opts['o'] : nullptr;
    const bool tagged = TaggedRows(rh);
    // A server that ignores case matches every case already.
    const bool foldCase = opts['i'] && !StrPtr::CaseFolds();

    // Unloaded revisions are the administrators'.
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller,
                        q.source == DmFilesQuery::UNLOADED ? PB_ADMIN
                        : cmd == Cmd::Print                ? PB_READ
                                                           : PB_LIST,
                        e);
    if (e->Test()) return;
    RhRow fileRow(rh, MsgUserFiles::FileLine), sizeRow(rh, MsgUserFiles::SizeLine);
    // Graph hand-over: a workspace that maps graph repositories keeps each
    // argument's error for the graph pass to settle (sizes and du report
    // theirs and are then refused there).
    const bool graph = fileArgs.ClientRepoCount() > 0;
    // One slot per argument, or no slots when errors are to be sent at once. report tells the two
    // cases apart by whether the vector is empty.
    std::vector<Error> kept(graph && !sizes ? (size_t)argList.argc : 0);
    // Index i must be that of the argument, because the slots are matched to arguments by
    // position. A later error for the same argument replaces the earlier one.
    auto report = [&](int i, Error *x) {
        if (!kept.empty()) kept[(size_t)i] = *x;
        else rh->ReportError(x);
    };
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr *arg = &argList.argv[i];
        // Folding case, the argument stands for the real paths that reach
        // each case of it, with its revision part after each.
        std::vector<StrBuf> paths;
        StrBuf pattern;
        if (foldCase) {
            // Cuts the revision part off before the expansion: "//depot/Main/a.c#3" gives the path
            // "//depot/Main/a.c", and "#3" is put back after every variant found.
            const char *at = strpbrk(arg->Text(), "@#");
            const StrBuf path(StrRef(arg->Text(), at ? (int)(at - arg->Text()) : arg->Length()));
            Error xe;
            rh->ExpandCaseVariants(path, pattern, paths, q.ignoreChangeView, &xe);
            if (xe.Test()) {
                report(i, &xe);
                continue;
            }
            if (paths.empty()) {
                // No variant exists, so the message is made here; there will be no scan whose
                // NoRows could make it. It quotes the argument with its revision part.
                Error none;
                none.Set(MsgDmPipe::NoSuchFile) << *arg;
                report(i, &none);
                continue;
            }
            if (at)
                for (StrBuf &p : paths) p << at;
        } else {
            paths.push_back(StrBuf(*arg));
        }
        // Set anew on every pass because q outlives pattern: a pointer left from the previous
        // argument would refer to a destroyed buffer.
        q.casePattern = pattern.Length() ? &pattern : nullptr;
        bool any = false, printed = false;
        int files = 0;
        uint64_t totalBytes = 0, totalBlocks = 0;
        Error none;
        // Runs once without case folding. Setting printed ends it early, so that a later variant
        // does not write over the client file.
        for (size_t v = 0; v < paths.size() && !printed; v++) {
            // With -m 10 and 4 files from the first variant, the second gets a limit of 6. The
            // break is needed at the limit itself: 10 - 10 would give 0, the value used when no -m
            // was given.
            if (max > 0 && files >= max) break;
            q.max = max > 0 ? max - files : 0;
            Error ae;
            fileArgs.SetArg(&paths[v], syntax, &ae);
            // Comes after SetArg, which sets the limits, and before HasShelve and the scan read
            // them.
            if (ae.GetSeverity() < E_WARN) rh->CaptureShelves(fileArgs, nullptr, &ae);
            if (ae.GetSeverity() >= E_WARN) {
                report(i, &ae);
                continue;
            }
            const bool shelvedArg = fileArgs.Limits().HasShelve() != 0;
            q.shelvedPrint = q.print && shelvedArg;
            DmFilesData fd(fileArgs, q, e);
            if (e->GetSeverity() > E_WARN) return;
            while (const DmrRev *r = fd.Next(e)) {
                // A finished connection ends the whole command, so no more contents are opened for
                // a client that is gone.
                if (rh->IsTerminated()) return;
                any = true;
                // A size of -1 means not recorded. Tagged output then leaves the size out, and the
                // text form prints "<n/a>".
                bool sizeKnown = r->REsize != -1;
                if (tagged) {
                    rh->SetVar("depotFile", r->REdfile);
                    rh->SetVar("rev", r->RErev);
                    if (sizes) {
                        if (shelved) rh->SetVar("change", r->REchange);
                        if (sizeKnown) rh->SetVar("fileSize", StrRef(StrBuf() << r->REsize));
                        // Rounds up to whole blocks: 1025 bytes in blocks of 512 give (1025 + 511)
                        // / 512 = 3. Testing blockSize first also keeps "-b 0" from dividing by
                        // zero.
                        if (q.blockSize && sizeKnown)
                            rh->SetVar("blockCount", (r->REsize + q.blockSize - 1) / q.blockSize);
                    } else {
                        rh->SetVar("change", r->REchange);
                        rh->SetVar("action", DmvFmtAction(r->REaction, rh->ActionTextLevel()));
                        rh->SetVar("type", DmvFileType::Fmt(r->REtype, rh->FullFileTypes(Rh::LevelOf::Api)));
                        rh->SetVar("time", r->REdate);
                        if (q.print && sizeKnown) rh->SetVar("fileSize", StrRef(StrBuf() << r->REsize));
                        if (const char *cs = CharsetName(rh, *r)) rh->SetVar("charset", cs);
                    }
                    // Sent before the contents, so a client can tie what follows to this revision.
                    // Tagged rows are not held back by -q.
                    rh->Invoke("client-FstatInfo");
                } else if (!quiet) {
                    if (sizes) {
                        sizeRow << r->REdfile << FmtRevSpec(r->RErev);
                        if (sizeKnown) {
                            StrBuf bytes;
                            FmtBytes(bytes, r->REsize, human);
                            sizeRow << bytes;
                            if (q.blockSize) sizeRow << (r->REsize + q.blockSize - 1) / q.blockSize;
                        } else {
                            sizeRow << "<n/a>";
                        }
                        sizeRow.Send();
                    } else {
                        fileRow << r->REdfile << FmtRevSpec(r->RErev)
                                << DmvFmtAction(r->REaction, rh->ActionTextLevel()) << FmtChangeTitleLower(r->REchange)
                                << DmvFileType::Fmt(r->REtype, rh->FullFileTypes(Rh::LevelOf::Api));
                        fileRow.Send();
                    }
                }
                // A bucket row holds the content of an archived revision.
                if (q.print && (!DmActionDeletes(r->REaction) ||
                                (q.source == DmFilesQuery::ARCHIVED && r->REaction == ActArchive))) {
                    // Separate from e, so a revision that cannot be printed is reported and the
                    // loop goes on with the next one.
                    Error ce;
                    // Shelved, archived and unloaded revisions are no rows
                    // of db.rev: the proxy could not fault them.
                    const bool sent = PrintRevision(rh, *r, printTo, shelvedArg,
                                                    !shelvedArg && q.source == DmFilesQuery::REVISIONS, &ce);
                    // Waits only behind a proxy and only when there was nothing to report. This
                    // keeps the output in order: the next revision starts after the proxy has been
                    // answered.
                    if (!rh->ReportIfError(&ce) && rh->proxyLevel) rh->WaitFlowAcks();
                    // Into a client file goes one revision.
                    if (sent && printTo.file) {
                        // Leaves the row loop here and the variant loop through its condition. A
                        // revision that failed to send does not count, so the next one may still
                        // fill the file.
                        printed = true;
                        break;
                    }
                }
            }
            // A failure of the scan (a group limit) ends the command with it.
            if (e->Test()) return;
            // Streamed rows are counted as they are read.
            files += fd.FileCount();
            // Added up over the variants, so that the summary below speaks for the argument as
            // typed.
            totalBytes += fd.TotalBytes();
            totalBlocks += fd.TotalBlocks();
            // Folding case, the argument as typed is what found nothing.
            if (v + 1 == paths.size() && !any && !files) fd.NoRows(arg, &none);
            if (rh->IsTerminated()) return;
        }
        // Comes once per argument, after its variants. With no files there is no summary, just the
        // not-found message that follows.
        if (q.summary && files) {
            StrBuf bytes;
            FmtBytes(bytes, (int64_t)totalBytes, human);
            if (tagged) {
                rh->SetVar("path", *arg);
                rh->SetVar("fileSize", StrRef(StrBuf() << (int64_t)totalBytes));
                rh->SetVar("fileCount", files);
                if (q.blockSize) rh->SetVar("blockCount", (int)(uint32_t)totalBlocks);
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserFiles::SizeSummary) << *arg << files << bytes;
                if (q.blockSize) line << (int64_t)totalBlocks;
                rh->ReportError(&line);
            }
        }
        // none stays empty unless the last variant set it, so an argument that matched something
        // adds no message here.
        if (none.GetSeverity() != E_EMPTY) report(i, &none);
        if (rh->IsTerminated()) return;
    }
    // The graph pass receives the kept errors and finishes the command, which is why Release is
    // not called on this path.
    if (graph) return usergraphfiles(rh, e, kept);
    rh->Release(e);
}

}   // namespace

// The spans refer to constant arrays that live as long as the program, so a caller may keep them.
std::span<const int> UserFilesCodes(bool print) {
    return print ? std::span<const int>(PrintCodes) : std::span<const int>(FilesCodes);
}

// Stores the files matched by the arguments in a named or temporary label, or drops a temporary
// one with -d. Access is checked for a client only with -C.
void userList(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("Cdl:M", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserFiles::ListUsage, e);
    if (e->Test()) return;
    bool drop = argList.opts['d'] != nullptr;
    bool clientView = argList.opts['C'] != nullptr;
    const StrPtr *label = argList.opts['l'];
    // -d needs -l and takes neither files nor -C. Without -d at least one file is required, though
    // the parser also accepts none for the sake of -d.
    if ((drop && (argList.argc || clientView || !label)) || (!drop && !argList.argc)) {
        e->Set(MsgUserFiles::ListUsage);
        return;
    }
    // -M raises the demand from reading metadata to reading and writing it.
    if (rh->CheckService(argList.opts['M'] ? SVCF_META_RW : SVCF_META_READ, e)) return;
    rh->CheckAccess(clientView ? Rh::GATE_CLIENT : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (!rh->services) {
        e->Set(MsgUserFiles::NotAvailable);
        return;
    }
    // Finished before the label entry is looked up below, so dropping a label does not first add
    // one of that name.
    if (drop) {
        rh->services->DropTemporaryLabel(*label, e);
        if (e->Test()) return;
        Error done;
        done.Set(MsgDomainMgr::Deleted) << "Temporary label" << *label;
        rh->ReportError(&done);
        rh->Release(e);
        return;
    }
    StrBuf name;
    LabelContents::Entry *entry = nullptr;
    if (label) {
        // Validation works on a copy, because DmvValidateName is handed a buffer it may change;
        // the label is added under the resulting name.
        name.Set(*label);
        DmvValidateName(name, 0x30D, e);
        if (e->Test()) return;
        entry = &rh->services->Labels().Add(name);
    } else {
        entry = &rh->services->Labels().AddTemporary();
        // A temporary label gets its name from the label store. It is copied because the final
        // message is the way the user learns it.
        name.Set(entry->name);
    }
    // Refers to the entry's own array, not a copy: a row is in the label as soon as Put succeeds,
    // and the order is settled only by the sort at the end.
    DbArray &rows = *entry->contents;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    DmFilesQuery q;
    q.clientView = clientView;
    for (int i = 0; i < argList.argc; i++) {
        // An argument that cannot be used is reported and skipped, and the label is still built
        // from the others. Errors in e from the scan or from Put end the command.
        Error ae;
        fileArgs.SetArg(&argList.argv[i], 11, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmFilesData fd(fileArgs, q, e);
        if (e->GetSeverity() > E_WARN) return;
        bool any = false;
        while (const DmrRev *r = fd.Next(e)) {
            any = true;
            // Keeps just the path and revision. Action, type and change are not stored with the
            // label.
            LabelContentsRow row;
            row.LLfile.Set(r->REdfile);
            row.LLrev = r->RErev;
            rows.Put(&row, e);
            if (e->Test()) return;
        }
        if (e->Test()) return;
        if (!any) {
            Error none;
            fd.NoRows(&argList.argv[i], &none);
            rh->ReportError(&none);
        }
        if (rh->IsTerminated()) return;
    }
    // Must follow the last argument: rows are put in argument order, and arguments may overlap or
    // come in any order.
    LabelContents::Sort(rows, e);
    if (e->Test()) return;
    if (TaggedRows(rh)) {
        rh->SetVar("label", name);
        // Counts the entry's whole array after the sort, not the rows matched by one argument.
        rh->SetVar("totalFileCount", rows.Count());
        rh->Invoke("client-FstatInfo");
    } else {
        Error done;
        done.Set(MsgUserFiles::ListUpdated) << name << rows.Count();
        rh->ReportError(&done);
    }
    // Graph hand-over: refused there after the ordinary output.
    if (fileArgs.ClientRepoCount() > 0) {
        // Empty because argument errors were already reported above, so the graph pass has none to
        // settle.
        std::vector<Error> none;
        return usergraphfiles(rh, e, none);
    }
    rh->Release(e);
}

// The four entry points differ only in the Cmd they pass; sizes and du are the same command.
void userFiles(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Files, e); }
void userPrint(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Print, e); }
void userSizes(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Sizes, e); }
void userDu(Rh *rh, Error *e) { FilesCommand(rh, Cmd::Sizes, e); }
