// Archive access for commands: opening a revision's archive with its
// audit line, archive trigger and wrappers; streaming it to the client as
// file chunks or text; diffs, digests and sizes; grep with context.
#include <cstring>
#include <memory>
#include <vector>

#include "diff/diffoptions.h"
#include "diff/filediff.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmkeywords.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "lbr/lbrkeyed.h"
#include "lbr/lbrutf8.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "server/delivery/msgrhcontent.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/regex.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

// Tested as (REtype & KindMask) == KindUtf8, which holds only when bits 0x01000000 and 0x00040000
// are set and bits 0x00080000 and 0x00010000 are clear; other type bits do not matter.
constexpr int KindUtf8 = 0x1040000;
constexpr int KindMask = 0x010d0000;
constexpr int DepotGraph = 7;
constexpr int TriggerArchive = 13;

// Error paths call this with whatever they have, so a null archive still gives a printable name.
const char *LbrName(Lbr *l) { return l ? l->File().Text() : "(unknown)"; }

// The length of text that ends with a whole UTF-8 character: a sequence
// cut at the end is left for the next chunk.
int WholeUtf8(const char *p, int n) {
    // Walks back over at most four bytes to the lead byte of the last character, then compares the
    // length it announces with the bytes present. For "a" 0xE2 0x82, n is 3: 0x82 is skipped, 0xE2
    // at back 2 needs 3 bytes, so the result is 1 and two bytes wait for the next chunk.
    for (int back = 1; back <= 4 && back <= n; back++) {
        const unsigned char c = (unsigned char)p[n - back];
        if ((c & 0xc0) == 0x80) continue;   // a continuation byte
        const int need = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
        return need > back ? n - back : n;
    }
    // Reached for empty input or when the bytes looked at are all continuation bytes. Such
    // malformed text passes through uncut.
    return n;
}

// Streams a file of text in chunks cut after their last line end (or the
// last whole character) as "client-OutputText".
struct TextStream {
    Rh *rh;
    // May be null; then "trans" is not set on the messages.
    const StrPtr *trans;
    bool utf8;

    // Reads through read(buffer, size, e) until it gives 0.
    template <class ReadFn>
    void Run(ReadFn read, Error *e) {
        const int chunk = Lbr::BufferSize();
        StrBuf carry;
        while (!rh->IsTerminated()) {
            StrBuf *data = rh->MakeVar("data");
            data->Append(carry);
            carry.Clear();
            const int had = data->Length();
            // Carried bytes count against the chunk, so a message normally stays within the buffer
            // size.
            const int room = chunk > had ? chunk - had : chunk;
            char *p = data->Alloc(room);
            const int n = read(p, room, e);
            data->SetLength(had + (n > 0 ? n : 0));
            // A failed read drops the carried text too; chunks already sent stay sent.
            if (e->Test()) {
                rh->RemoveVar("data");
                return;
            }
            // At the end the carry goes out as it is, so a last line without a line end is not
            // lost. With nothing left the empty variable is removed instead of being sent.
            if (n <= 0) {
                if (data->Length()) Send();
                else rh->RemoveVar("data");
                return;
            }
            const char *t = data->Text();
            // Looks back for the last line end. "ab\ncd" gives a cut of 3: "ab\n" is sent and "cd"
            // is carried into the next round.
            int cut = data->Length();
            while (cut > 0 && t[cut - 1] != '\n') cut--;
            // A line longer than the chunk has no line end to cut at. It is then split, for UTF-8
            // at the last whole character.
            if (cut == 0) cut = utf8 ? WholeUtf8(t, data->Length()) : data->Length();
            // A cut of 0 means the chunk is only the start of one character. Sending it keeps
            // every message non-empty and the carry shorter than a chunk, so the next read has
            // room.
            if (cut == 0) cut = data->Length();
            // The tail must be copied before SetLength and Send, since it lies in the very buffer
            // they change.
            carry.Set(t + cut, data->Length() - cut);
            data->SetLength(cut);
            Send();
        }
    }

    void Send() {
        if (trans) rh->SetVar("trans", *trans);
        rh->Invoke("client-OutputText");
    }
};

}   // namespace

// The handle owns its archive, so deleting a handle also ends the Lbr it was given; a handle
// without one is fine.
LbrHandle::~LbrHandle() { delete lbr; }

// --- Opening -------------------------------------------------------------

Lbr *Rh::OpenGraphLbr(const DmrRev &rev, Error *e) {
    if (Tunables::Get(DT_GRAPH) > 0) DebugPrintf("Compute reponame for %s\n", rev.REdfile.Text());
    // Depot files name the repository without its ".git" ending; both
    // maps hold one line per repository, in the list's order.
    const DmrRepo *repo = nullptr;
    // The full map is asked before the stripped one and the first hit wins. The matched line's
    // index is also the index into caller->repos, so maps and list must stay in step.
    for (ViewMap *map : {caller ? caller->repoMap.get() : nullptr, caller ? caller->repoStripMap.get() : nullptr}) {
        ViewMapEntry *line = map ? map->Check(LHS, rev.REdfile) : nullptr;
        if (!line || !caller->repos) continue;
        repo = (const DmrRepo *)caller->repos->Get(map->LineOf(line));
        break;
    }
    if (!repo) {
        e->Set(MsgDmContent::NotInDepotMap) << rev.REdfile;
        return nullptr;
    }
    StrBuf objects(repo->RPrepo), dir;
    objects.Append("/objects");
    if (!services->MapArchive(objects, dir, e)) return nullptr;
    // A negative kind marks a file type that has no Git object form, which is refused here.
    const int kind = DmServices::GitObjectKind(rev.REtype);
    if (kind < 0) {
        e->Set(MsgDmContent::FileTypeUnsupported) << DmvFileType::Fmt(rev.REtype);
        return nullptr;
    }
    return new LbrGraphLooseWriter(dir, kind);
}

// Gives the archive its trigger script when the low four bits of lbrType are 8, and leaves other
// types alone. For such a type a missing trigger is an error, so OpenLbrFile hands back no
// archive.
void Rh::AttachArchiveTrigger(Lbr *lbr, const StrPtr &lbrFile, int lbrType, Error *e) {
    if ((lbrType & 0xf) != 8) return;
    DbArray *rows = services ? services->TriggerRows(e) : nullptr;
    if (e->Test()) return;
    // The first "archive" trigger whose path lines (in table order, later
    // lines of a trigger over earlier ones) take the file.
    for (int i = 0; rows && i < rows->Count(); i++) {
        const DmrTrigger *first = (const DmrTrigger *)rows->Get(i);
        if (first->TRtrigger != TriggerArchive) continue;
        bool seen = false;
        // A trigger may span several rows with the same name. It is judged once, at its first row;
        // later rows of that name are skipped here.
        for (int k = 0; k < i && !seen; k++) {
            const DmrTrigger *t = (const DmrTrigger *)rows->Get(k);
            seen = t->TRtrigger == TriggerArchive && t->TRname == first->TRname;
        }
        if (seen) continue;
        ViewMap paths;
        paths.SetCaseMode(StrPtr::CaseFolding() ? 1 : 0);
        // Starting at i is enough, because the check above proved that no earlier row has this
        // name. Each path maps to itself, as only the left side is looked up.
        for (int k = i; k < rows->Count(); k++) {
            const DmrTrigger *t = (const DmrTrigger *)rows->Get(k);
            if (t->TRtrigger == TriggerArchive && t->TRname == first->TRname)
                paths.Insert(t->TRdfile, t->TRdfile, t->TRmapflag == MapExclude ? MapExclude : MapInclude);
        }
        ViewMapEntry *hit = paths.Check(LHS, lbrFile);
        // An exclusion only rules out this trigger; the loop goes on to the next name.
        if (!hit || hit->Type() == MapExclude) continue;
        StrBufDict *vars = new StrBufDict;
        vars->SetVar("triggername", first->TRname);
        vars->SetVar("serverroot", settings->AbsRoot());
        // The action comes from the trigger's first row, even when a later row's path decided the
        // match.
        lbr->SetScript(first->TRname, first->TRaction, vars);
        return;
    }
    e->Set(MsgRhContent::NoArchiveTrigger) << lbrFile;
}

// Builds the archive from the inside out: the raw archive, its trigger script, the UTF-8 wrapper,
// then the keyword wrapper. The caller owns the result, or gets null. The audit call comes first,
// so an open that fails later has been passed to AuditFile as well.
Lbr *Rh::OpenLbrFile(const DmrRev &rev, int keywordMode, int access, Error *e, StrDict *keywords, int utf8) {
    AuditFile(rev, access, 0);
    // Takes ownership of keywords at once, so the dictionary is freed on each early return and in
    // the modes that do not use it.
    std::unique_ptr<StrDict> given(keywords);
    if (!services) {
        e->Set(MsgDmContent::NotInDepotMap) << rev.REdfile;
        return nullptr;
    }
    const int depotType = services->DepotType(rev.REdfile);
    std::unique_ptr<Lbr> lbr;
    // Writing into a graph depot needs a loose-object writer for the repository; reads and other
    // depots go through the revision's stored archive.
    if ((access == ACCESS_SUBMIT || access == ACCESS_MERGE) && depotType == DepotGraph) lbr.reset(OpenGraphLbr(rev, e));
    else lbr.reset(services->OpenRevArchive(rev, e));
    if (!lbr || e->Test()) return nullptr;

    // Matched on the archive file and archive type, which can differ from the depot path and the
    // revision's own type.
    AttachArchiveTrigger(lbr.get(), rev.REafile, rev.REatype, e);
    if (e->Test()) return nullptr;

    // Applies only to clients below the Utf8Files level. A digest is taken without the wrapper
    // unless utf8 is set. The release() hands the inner archive to the wrapper, which replaces it
    // in lbr.
    if ((rev.REtype & KindMask) == KindUtf8 && clientLevel < ClientLevels::Utf8Files &&
        !(access == ACCESS_DIGEST && !utf8))
        lbr.reset(new LbrUTF8(lbr.release(), 1));

    // Either bit of 0x30 turns keyword handling on, while only 0x20 is passed along: type 0x10
    // passes 0 and type 0x20 passes 0x20. With KEYWORDS_EMPTY the dictionary is built without a
    // revision, so it has no values to draw from one.
    if ((rev.REtype & 0x30) && keywordMode == KEYWORDS_EMPTY) {
        lbr.reset(
            new LbrKeyed(lbr.release(), new PxKeywords(rev.REtype & 0x20, nullptr, nullptr, nullptr, nullptr, 0)));
    } else if ((rev.REtype & 0x30) && keywordMode == KEYWORDS_FULL) {
        // A dictionary from the caller replaces the one built from the revision and the request's
        // "Author" and "tzoffset".
        StrDict *k = given
                         ? given.release()
                         : new PxKeywords(rev.REtype & 0x20, &rev, dm, GetVar("Author"), GetVar("tzoffset"), depotType);
        lbr.reset(new LbrKeyed(lbr.release(), k));
    }
    return lbr.release();
}

// Unpacks a revision row and opens it with the default dictionary and utf8 setting; a row that
// cannot be unpacked gives null.
Lbr *Rh::OpenLbrFromRecord(const StrPtr &packed, int keywordMode, int access, Error *e) {
    DmrRev rev;
    if (!GetRecord(packed, *GetSchemas().rev, &rev, e)) return nullptr;
    return OpenLbrFile(rev, keywordMode, access, e);
}

// --- Streaming ------------------------------------------------------------

void Rh::SendLbrFile(const StrPtr *handle, Lbr *lbr, const StrPtr *digest, int64_t, int keywordBits,
                     const char *openFunc, const char *writeFunc, const char *closeFunc, Error *e) {
    // A null openFunc means no opening message is sent, and a null closeFunc likewise skips the
    // closing one.
    if (openFunc) {
        if (handle) SetVar("handle", *handle);
        Invoke(openFunc);
    }
    bool opened = false;
    if (lbr) {
        opened = OpenLbrOrFetch(lbr, 0, 1, digest, keywordBits, e);
        if (opened) {
            const int chunk = Lbr::BufferSize();
            // One chunk in memory at a time, whatever the file's size.
            while (!IsTerminated()) {
                StrBuf *data = MakeVar("data");
                char *p = data->Alloc(chunk);
                const int n = lbr->Read(p, chunk, e);
                data->SetLength(n > 0 ? n : 0);
                // The bytes of a failed read are cleared, so that the closing message does not
                // carry them.
                if (e->Test()) {
                    data->Clear();
                    break;
                }
                if (n <= 0) break;   // the empty "data" goes with the close
                if (handle) SetVar("handle", *handle);
                Invoke(writeFunc);
            }
            // Close gets its own Error so that it cannot disturb an earlier read error; its
            // failure counts only when nothing failed before.
            Error ce;
            lbr->Close(&ce);
            if (!e->Test() && ce.Test()) *e = ce;
        }
    }
    // The close goes out whenever the client was told to open or the archive did open, even after
    // a failure. Only "commit" tells success, so it is left out on an error or a lost connection.
    // With a null lbr and an openFunc the client gets open, commit and close without data.
    if (closeFunc && (openFunc || opened)) {
        if (!IsTerminated() && !e->Test()) SetVar("commit");
        if (handle) SetVar("handle", *handle);
        Invoke(closeFunc);
    }
    // Added on top of the cause already in e, not in place of it.
    if (e->Test()) e->Set(MsgRhContent::LbrCheckout) << LbrName(lbr);
}

void Rh::SendLbrText(const StrPtr *trans, Lbr *lbr, const StrPtr *digest, int keywordBits, int utf8, Error *e) {
    if (!OpenLbrOrFetch(lbr, 0, 1, digest, keywordBits, e)) {
        e->Set(MsgRhContent::LbrCheckout) << LbrName(lbr);
        return;
    }
    TextStream s{this, trans, utf8 != 0};
    // Adapts the archive to the read callback that TextStream expects; DiffLbrFiles does the same
    // with its output file.
    s.Run([lbr](char *p, int n, Error *re) { return lbr->Read(p, n, re); }, e);
    Error ce;
    lbr->Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (e->Test()) e->Set(MsgRhContent::LbrCheckout) << LbrName(lbr);
}

void Rh::DiffLbrFiles(const StrPtr *trans, Lbr *a, Lbr *b, const StrPtr *digestA, const StrPtr *digestB,
                      int keywordBits, const StrPtr &flags, Error *e) {
    // Names archive a whichever side failed.
    auto fail = [&]() { e->Set(MsgRhContent::LbrDiff) << LbrName(a); };
    // CopyToFile takes neither a digest nor keyword bits, so under replica flags each archive is
    // first opened through OpenLbrOrFetch, which does, and closed again.
    if (settings->GetReplicaFlags()) {
        for (auto [l, d] : {std::pair<Lbr *, const StrPtr *>{a, digestA}, {b, digestB}}) {
            if (!OpenLbrOrFetch(l, 0, 1, d, keywordBits, e)) return fail();
            l->Close(e);
        }
    }
    std::unique_ptr<FileSys> fa(FileSys::Create(FST_BINARY)), fb(FileSys::Create(FST_BINARY)),
        out(FileSys::Create(FST_BINARY));
    fa->MakeGlobalTemp();
    fb->MakeGlobalTemp();
    out->MakeGlobalTemp();
    Lbr::CopyToFile(a, fa.get(), e);
    if (!e->Test()) Lbr::CopyToFile(b, fb.get(), e);
    if (e->Test()) return fail();
    {
        // Declared before opts and d, so the flag text outlives both. The block ends the diff,
        // with its output closed, before that output is opened for reading.
        const StrBuf flagText(flags);
        DiffOptions opts(flagText.Text());
        FileDiff d;
        d.SetOutput(out->Path()->Text(), e);
        if (!e->Test()) d.Diff(fa.get(), fb.get(), opts, e);
        if (!e->Test()) d.Write(opts);
        // Close runs after a failed step too, and it is where errors from Write, which takes no
        // Error, can still show up.
        d.Close(e);
        if (e->Test()) return fail();
    }
    out->Open(FOM_READ, e);
    if (e->Test()) return fail();
    TextStream s{this, trans, StrPtr::Unicode()};
    FileSys *o = out.get();
    s.Run([o](char *p, int n, Error *re) { return o->Read(p, n, re); }, e);
    out->Close(e);
    if (e->Test()) fail();
}

void Rh::DigestLbrFile(Lbr *lbr, StrBuf &out, Error *e) {
    if (settings->GetReplicaFlags()) {
        if (OpenLbrOrFetch(lbr, 0, 1, nullptr, 0, e)) lbr->Close(e);
    }
    // Cleared even when the open failed, so an old digest in out cannot pass for a new one.
    out.Clear();
    if (!e->Test()) Lbr::Digest(lbr, &out, nullptr, nullptr, e);
    if (e->Test()) e->Set(MsgRhContent::LbrDigest) << LbrName(lbr);
}

void Rh::LbrFileSize(Lbr *lbr, StrBuf &out, Error *e) {
    if (settings->GetReplicaFlags()) {
        if (OpenLbrOrFetch(lbr, 0, 1, nullptr, 0, e)) lbr->Close(e);
    }
    // Unlike DigestLbrFile, this leaves out untouched on failure.
    int64_t size = e->Test() ? 0 : Lbr::Size(lbr, e);
    if (e->Test()) {
        e->Set(MsgRhContent::LbrFilesize) << LbrName(lbr);
        return;
    }
    out.Set(size);
}

// Fills rev.REdigest and rev.REsize as asked, over the content with keywords expanded. A digest
// failure returns before the size is taken, and a field whose step failed keeps its old value.
void Rh::LbrDigestSize(DmrRev &rev, int digest, int size, const StrPtr *author, Error *e) {
    StrDict *keywords = nullptr;
    if (author && services && (rev.REtype & 0x30)) {
        // The request's "Author" wins over the author argument. OpenLbrFile takes ownership of the
        // dictionary; when it stays null, that method builds its own.
        const StrPtr *given = GetVar("Author");
        keywords = new PxKeywords(rev.REtype & 0x20, &rev, dm, given ? given : author, GetVar("tzoffset"),
                                  services->DepotType(rev.REdfile));
    }
    std::unique_ptr<Lbr> lbr(OpenLbrFile(rev, KEYWORDS_FULL, ACCESS_DIGEST, e, keywords));
    if (!lbr) return;
    if (digest) {
        StrBuf hex;
        DigestLbrFile(lbr.get(), hex, e);
        if (e->Test()) return;
        // 32 hex digits make the 16 bytes of REdigest. A text of another length leaves the field
        // as it was.
        if (hex.Length() == 32) StrOps::XtoO(hex.Text(), rev.REdigest, 16);
    }
    if (size) {
        StrBuf text;
        LbrFileSize(lbr.get(), text, e);
        if (!e->Test()) rev.REsize = text.Atoi64();
    }
}

// --- Grep ------------------------------------------------------------------

namespace {

struct GrepScan {
    Rh *rh;
    // Shared by all files of one grep: "printed" and "found" set here are seen by the next file's
    // scan, while ctx belongs to this file.
    RhGrep &grep;
    RhGrepContext ctx;
    const StrPtr &depotFile;
    const StrPtr &rev;
    bool tagged;
    bool context;
    bool matched = false;
    bool searchStopped = false;

    void PrintName() {
        if (tagged) {
            rh->SetVar("depotFile", depotFile);
            rh->SetVar("rev", rev);
            rh->Invoke("client-FstatInfo");
        } else {
            Error m;
            m.Set(MsgRhContent::GrepFile) << depotFile << rev;
            rh->ReportError(&m);
        }
        grep.printed = 1;
    }

    void PrintLine(int number, const StrPtr &text, const char *type, const std::vector<std::pair<int, int>> &at) {
        if (tagged) {
            rh->SetVar("depotFile", depotFile);
            rh->SetVar("rev", rev);
            if (grep.lineNumbers) rh->SetVar("line", number);
            if (context) rh->SetVar("type", type);
            rh->SetVar("matchedLine", text);
            for (size_t i = 0; i < at.size(); i++) {
                rh->SetVar("matchBegin", (int)i, StrNum(at[i].first));
                rh->SetVar("matchEnd", (int)i, StrNum(at[i].second));
            }
            rh->Invoke("client-FstatInfo");
        } else {
            // Matches are set off with ":" and context lines with "-", before and after the line
            // number alike.
            const char *sep = !strcmp(type, "match") ? ":" : "-";
            Error m;
            if (grep.lineNumbers)
                m.Set(MsgRhContent::GrepLineNumbered) << depotFile << rev << sep << number << sep << text;
            else m.Set(MsgRhContent::GrepLine) << depotFile << rev << sep << text;
            rh->ReportError(&m);
        }
        // Line compares this with the next group's first line to decide on a separator.
        ctx.lastPrinted = number;
        grep.printed = 1;
    }

    // Match positions of a line that matched (none when inverting).
    std::vector<std::pair<int, int>> Positions(const StrPtr &text) {
        // Collects begin and end offsets by matching again on the rest of the line. For "ab" in
        // "abxab" the first match is {0,2}; the rest "xab" matches at 1 to 3, which becomes {3,5}.
        std::vector<std::pair<int, int>> at;
        RegexMatcher *m = grep.matcher;
        if (m->GetFlags() & RegexMatcher::RM_INVERT) return at;
        at.push_back({m->Begin(), m->End()});
        // The rest of the line would count as a line start, so "^a" on "aaa" would match again at
        // 1. An anchored pattern therefore gives one position.
        if (grep.pattern.Length() && grep.pattern[0] == '^') return at;
        for (int from = m->End(); from < text.Length();) {
            if (at.back().first == at.back().second) from++;   // an empty match moves on
            if (from >= text.Length()) break;
            StrRef rest(text.Text() + from, text.Length() - from);
            if (!m->Match(rest)) break;
            at.push_back({from + m->Begin(), from + m->End()});
            from += m->End();
        }
        // The matcher's offsets are those of the first match again.
        m->Match(text);
        return at;
    }

    // False when the scan of this revision ends.
    bool Line(int number, const StrPtr &text, Error *e) {
        const int hit = grep.matcher->Match(text, e);
        if (e->Test()) {
            searchStopped = true;   // the expression's search limit, not the archive
            return false;
        }
        if (hit) {
            matched = true;
            // When only file names are wanted, one match settles the file and the scan ends.
            // FILES_WITHOUT_MATCH prints nothing here; GrepLbrFile checks matched at the end.
            if (grep.output != RhGrep::LINES) {
                if (grep.output == RhGrep::FILES_WITH_MATCH) PrintName();
                return false;
            }
            const int first = ctx.ring.empty() ? number : ctx.ring.front().number;
            if (ctx.separatorPending && first != ctx.lastPrinted + 1 && !tagged) {
                Error m;
                m.Set(MsgRhContent::GrepSeparator);
                rh->ReportError(&m);
            }
            ctx.separatorPending = ctx.separatorDue = false;
            for (const RhGrepContext::Line &b : ctx.ring) PrintLine(b.number, b.text, "before", {});
            ctx.ring.clear();
            PrintLine(number, text, "match", Positions(text));
            ctx.afterLeft = grep.after;
            // Without after-context the group ends at its match.
            if (!grep.after && context && !tagged) ctx.separatorDue = true;
            grep.found = 1;
            return true;
        }
        if (grep.output != RhGrep::LINES || !context) return true;
        // A line printed as "after" context does not enter the ring, so it cannot appear again as
        // "before" context.
        if (ctx.afterLeft > 0) {
            PrintLine(number, text, "after", {});
            if (--ctx.afterLeft == 0 && !tagged) ctx.separatorDue = true;
            return true;
        }
        if (grep.before > 0) {
            // Keeps at most grep.before lines by dropping the oldest. The text is copied because
            // it points into the read buffer, which GrepLbrFile shifts and refills.
            if ((int)ctx.ring.size() >= grep.before) ctx.ring.pop_front();
            ctx.ring.push_back({number, StrBuf(text)});
        }
        // A finished group asks for a separator only once a line has gone by unprinted, so matches
        // on adjacent lines stay together.
        if (ctx.separatorDue) ctx.separatorPending = true;
        return true;
    }
};

}   // namespace

void Rh::GrepLbrFile(RhGrep &grep, Lbr *lbr, const StrPtr *digest, int keywordBits, const StrPtr &depotFile,
                     const StrPtr &rev, Error *e) {
    const int max = Tunables::Get(TN_DM_GREP_MAXLINELENGTH);
    if (!OpenLbrOrFetch(lbr, 0, 1, digest, keywordBits, e)) {
        e->Set(MsgRhContent::LbrCheckout) << LbrName(lbr);
        return;
    }
    const bool taggedLines = tagged && apiLevel >= ClientLevels::TaggedFiles;
    GrepScan scan{this, grep, {}, depotFile, rev, taggedLines, grep.before > 0 || grep.after > 0};
    // A new file never continues the last one's lines.
    scan.ctx.lastPrinted = -1;
    // The first group of this file is set off from earlier files' output, if there was some. Since
    // lastPrinted is -1 and lines count from 1, the adjacency test cannot suppress it.
    scan.ctx.separatorPending = grep.printed && scan.context;

    // The buffer size is also the line limit. With max 10, nine characters and a line end fit,
    // while ten characters without a line end stop the scan.
    std::vector<char> buf((size_t)max);
    int have = 0, number = 0;
    bool eof = false, tooLong = false, stopped = false;
    while (!stopped && !IsTerminated()) {
        if (!eof && have < max) {
            const int n = lbr->Read(buf.data() + have, max - have, e);
            if (e->Test()) break;
            if (n <= 0) eof = true;
            else have += n;
        }
        int start = 0;
        for (int i = 0; i < have && !stopped; i++) {
            if (buf[(size_t)i] != '\n') continue;
            stopped = !scan.Line(++number, StrRef(buf.data() + start, i - start), e);
            start = i + 1;
        }
        if (stopped || e->Test()) break;
        if (start == 0 && have == max && !eof) {
            // Not an error: the archive is still closed and e stays clear. The number is raised so
            // that the warning names the long line.
            tooLong = true;
            ++number;
            break;
        }
        // Moves the unfinished line to the front so the next read can complete it; the two ranges
        // may overlap, hence memmove.
        memmove(buf.data(), buf.data() + start, (size_t)(have - start));
        have -= start;
        if (eof) {
            // The last line may lack a line end and is still searched.
            if (have > 0) scan.Line(++number, StrRef(buf.data(), have), e);
            break;
        }
    }
    if (tooLong && !grep.quiet) {
        Error w;
        w.Set(MsgRhContent::GrepLineTooLong) << depotFile << rev << number << max;
        ReportError(&w);
    }
    // A file with an overlong line is not listed as having no match, because its remainder was
    // never searched.
    if (!e->Test() && !tooLong && !scan.matched && grep.output == RhGrep::FILES_WITHOUT_MATCH) scan.PrintName();
    Error ce;
    lbr->Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    // A search-limit error is left as the matcher reported it; other failures get the archive's
    // name added.
    if (e->Test() && !scan.searchStopped) e->Set(MsgRhContent::LbrCheckout) << LbrName(lbr);
}
