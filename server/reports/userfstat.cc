// fstat: one tagged record per file of each argument, from the file's
// revision, have and opened rows (dmc/reports/dmfstat.h), with the other
// clients' opens and locks and the pending resolves; optionally sorted,
// with attributes, contents, archive details and lazy copies, and after
// the files one record per directory (-D).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/reports/dmdirs.h"
#include "dmc/reports/dmfstat.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphlists.h"
#include "server/reports/userdirsmsg.h"
#include "server/reports/userfstatmsg.h"
#include "support/charset.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

// Turns one command line into a query, runs it for each path argument and sends the rows as tagged
// records. Run fills the query from the parsed options, Argument reads and sorts the rows of one
// path, and Record collects the fields of one row in the shared RhTagged and emits them. Option
// letters gathered from -O and -R steer most of these steps. Errors of a single argument are
// reported or kept and the loop goes on, while an error in e ends the command. The directory pass
// runs after all files, and the graph pass, if the client maps repositories, comes last with the
// kept errors.
struct FstatOptions {
    StrBuf O, R;
    bool Has(const StrBuf &s, char c) const { return strchr(s.Text(), c) != nullptr; }
    bool O_(char c) const { return Has(O, c); }
    bool R_(char c) const { return Has(R, c); }
};

// The column-list sort: its items, the attribute names of its attribute
// items, and whether one is an "openattr-" item.
struct ColumnSort {
    bool active = false;
    std::vector<std::string> attrNames;   // at most two
    // Runs parallel to attrNames: for the item "attr-color" this holds "attr-color" and attrNames
    // holds "color" at the same index.
    std::vector<std::string> columns;     // the sort attribute column names
    bool openAttr = false;
};

// Decides between the two forms of -S. A text with neither "attr-" nor "RE" leaves cs inactive and
// returns true, so the caller reads it as a sort letter. Otherwise each item must be an attribute
// or a known column; false means e is set. "openattr-" needs no test of its own here because it
// contains "attr-".
bool ParseColumnSort(const StrPtr &text, ColumnSort &cs, Error *e) {
    std::string s(text.Text());
    if (s.find("attr-") == std::string::npos && s.find("RE") == std::string::npos) return true;
    cs.active = true;
    static const char *const named[] = {"REdfile", "RErev", "REsize", "REdate", "NEhrev", "NEtype"};
    size_t p = 0;
    while (p <= s.size()) {
        while (p < s.size() && s[p] == ' ') p++;
        // The name ends at '=' or ',', but the next item is found from the comma alone, which
        // skips the flags. In "REsize=r,attr-color" the first name is "REsize", the comma is at 8
        // and the next item starts at 9. A trailing comma gives an empty name, which is ignored.
        size_t end = s.find_first_of("=,", p);
        std::string name = s.substr(p, end == std::string::npos ? std::string::npos : end - p);
        size_t comma = s.find(',', p);
        if (!name.empty()) {
            size_t oa = name.find("openattr-"), a = name.find("attr-");
            if (oa != std::string::npos || a != std::string::npos) {
                // Tested before the push, so a third attribute item is refused. The query and the
                // rows have just two attribute sort columns to fill.
                if (cs.attrNames.size() == 2) {
                    e->Set(MsgUserFstat::TooManySortAttrs);
                    return false;
                }
                if (oa != std::string::npos) cs.openAttr = true;
                size_t from = oa != std::string::npos ? oa + 9 : a + 5;
                cs.attrNames.push_back(name.substr(from));
                cs.columns.push_back(name);
            } else {
                bool ok = false;
                for (const char *n : named)
                    if (!StrPtr::SCompare(StrRef(n), StrRef(name.c_str()))) ok = true;
                if (!ok) {
                    e->Set(MsgUserFstat::BadSortAttr) << name.c_str();
                    return false;
                }
            }
        }
        if (comma == std::string::npos) break;
        p = comma + 1;
    }
    return true;
}

// The sort text with its items trimmed after commas and the column names
// spelled as the result layout has them, so that a list accepted under
// the server's case mode also sorts.
std::string SortSpec(const StrPtr &text) {
    static const char *const named[] = {"REdfile", "RErev", "REsize", "REdate", "NEhrev", "NEtype"};
    std::string s(text.Text()), out;
    size_t p = 0;
    while (p <= s.size()) {
        while (p < s.size() && s[p] == ' ') p++;
        size_t comma = s.find(',', p);
        std::string item = s.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        // Flags keep their '=' so that they can be put back unchanged behind the corrected name.
        // Where the server ignores case, "resize=r, attr-x" becomes "REsize=r,attr-x".
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq), flags = eq == std::string::npos ? "" : item.substr(eq);
        for (const char *n : named)
            if (!StrPtr::SCompare(StrRef(n), StrRef(name.c_str()))) name = n;
        // Items without a name are dropped along with their comma, so "REdate,,REsize" becomes
        // "REdate,REsize".
        if (!name.empty()) out += (out.empty() ? "" : ",") + name + flags;
        if (comma == std::string::npos) break;
        p = comma + 1;
    }
    return out;
}

// Indexed by the bit pair number k in Record, so the order and the count of seven are tied to the
// layout of RSstate.
const char *const kResolveKinds[] = {"content", "filetype", "branch", "delete", "move", "attributes", "charset"};

// Lives for one command. Options and Run fill the members once; after that the query stays as it
// is and the per-argument state (argIndex, attrRows, pending) changes as the loop moves on.
class FstatCommand {
public:
    FstatCommand(Rh *r, Error *err) : rh(r), e(err), tagged(r) {}
    void Run();

private:
    bool Options();
    void Argument(const StrPtr *arg, DmFileArgs &fileArgs);
    void Record(DmFstatData &fd, const DmpFstatResult &r, bool first, int total);
    void HeadContent(const DmpFstatResult &r);
    void SizeAndDigest(const DmpFstatResult &r);
    void Attributes(const DmpFstatResult &r);
    void SetAttributeVars(DbArray &rows, const char *base);
    void ArchivePaths(const DmpFstatResult &r);
    void SortAttributes(DmFstatData &fd);
    void Directories();

    Rh *rh;
    Error *e;
    RhTagged tagged;
    // Its initialiser reads rh, and members are initialised in the order they are declared, so rh
    // has to stay above it.
    RhArgs argList{rh};
    FstatOptions o;
    DmFstatQuery q;
    ColumnSort cs;
    // Null when no letter order was asked for, which includes the case of a column-list sort.
    const DmFstatSortEntry *letterSort = nullptr;
    bool skipLocks = false;
    bool resolvedOnly = false, unresolvedOnly = false;
    // Zero means no limit.
    int max = 0;
    bool limitOutside = false;   // -m counted by records sent (-F, -Rr, -Ru)
    std::unique_ptr<ViewMap> attrPattern, attrNameMap;
    std::unique_ptr<DbArray> attrRows;
    Error pending;   // an archive failure of -Og, reported after the argument
    // Graph hand-over: each argument's error of the file and directory
    // passes, kept for the graph pass when the workspace maps repositories.
    bool graph = false;
    // Set by both the file loop and the directory loop before they can call Report, which uses it
    // as the slot in the kept errors.
    int argIndex = 0;
    // Sized to argc only when graph is set, with one slot per argument. A second error for the
    // same argument and pass replaces the first.
    std::vector<Error> fileKept, dirKept;
    void Report(std::vector<Error> &kept, Error *x) {
        if (graph) kept[(size_t)argIndex] = *x;
        else rh->ReportError(x);
    }
};

// Parses the command line and settles what depends on options alone, before any service or access
// check. It returns false with e set, and Run then stops at once.
bool FstatCommand::Options() {
    rh->LoadLanguage();
    FstatParse(argList, e);
    if (e->Test()) return false;
    // The leading :: is needed because the member function Options hides the type of the same name
    // inside this class.
    const ::Options &opts = argList.opts;
    // Both options store their number in q.change, so they can't be combined.
    if (opts['c'] && opts['e']) {
        e->Set(MsgUserFstat::Usage);
        return false;
    }
    if (const StrPtr *s = opts['S']) {
        if (!ParseColumnSort(*s, cs, e)) return false;
        if (!cs.active) letterSort = DmFstatLetterSort(s->Length() ? s->Text()[0] : 0, opts['r'] ? 1 : 0);
    } else if (opts['r']) {
        // A bare -r still implies a sort: by 'f', reversed.
        letterSort = DmFstatLetterSort('f', 1);
    }
    o.O = FstatLetters(opts, 'O');
    o.R = FstatLetters(opts, 'R');
    // The single-letter options are folded into the letter sets, so later code tests one place: -H
    // acts as -Rh and -W as -Ro.
    if (opts['C']) o.R << "c";
    if (opts['H']) o.R << "h";
    if (opts['P']) o.O << "p";
    if (opts['s']) o.O << "s";
    if (opts['l']) o.O << "l";
    if (opts['W']) o.R << "o";
    if (opts['m']) max = (int)opts['m']->Atoi64();
    if (const StrPtr *c = opts['c'] ? opts['c'] : opts['e']) {
        DmvParseChange(q.change, *c, e);
        if (e->Test()) return false;
    }
    return true;
}

void FstatCommand::Run() {
    if (!Options()) return;
    const ::Options &opts = argList.opts;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (const StrPtr *a = opts['A']) {
        attrPattern = std::make_unique<ViewMap>();
        // Maps the pattern to itself, which makes the map a plain filter on attribute names.
        attrPattern->Insert(*a, *a);
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // The strongest need wins because it is tested first. "-Og" asks for read, "-Ogc" for admin,
    // and plain metadata for list.
    const DmRight perm = (o.O_('b') || o.O_('c') || o.O_('C') || o.O_('z') || opts['U']) ? PB_ADMIN
                         : o.O_('g')                                                     ? PB_READ
                                                                                         : PB_LIST;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, perm, e);
    if (e->Test()) return;
    if (const StrPtr *f = opts['F']) {
        tagged.SetFilter(*f, e);
        if (e->Test()) return;
    }
    if (const StrPtr *t = opts['T']) {
        StrBuf copy(*t);
        if (tagged.SetFields(copy)) {
            e->Set(MsgRhSpec::EmptyFields);
            return;
        }
        // The list is padded with blanks and its commas turned into blanks so that whole names
        // match. "otherOpen,ourLock" becomes " otherOpen ourLock ", where " otherOpen " is found
        // and the locks are read. With "depotFile" alone nothing matches, and the lock pass is
        // skipped.
        std::string fields = std::string(" ") + t->Text() + " ";
        for (char &ch : fields)
            if (ch == ',') ch = ' ';
        bool wanted = false;
        for (const char *n : {"otherOpen", "otherChange", "otherLock", "otherAction", "ourLock"})
            if (fields.find(std::string(" ") + n + " ") != std::string::npos) wanted = true;
        skipLocks = !wanted;
    }
    if (o.O_('f')) skipLocks = true;

    q.sinceChange = opts['c'] != nullptr;
    q.exactChange = opts['e'] != nullptr;
    q.mapped = o.R_('c');
    q.have = o.R_('h');
    resolvedOnly = o.R_('r');
    unresolvedOnly = o.R_('u');
    // The letters n, r and u also restrict the rows to opened files, with no need to give o as
    // well.
    q.opened = o.R_('o') || o.R_('n') || resolvedOnly || unresolvedOnly;
    // Shelved files need the change named by -e; without it the letter s has no effect here.
    q.shelved = o.R_('s') && q.exactChange;
    q.notAtHead = o.R_('n');
    q.lazy = o.O_('z');
    q.allRevs = o.O_('f');
    q.haveRev = o.O_('h');
    // These options drop rows after the query has run. A limit inside the query would count rows
    // that are never sent, so the query gets 0 and Argument stops by records emitted instead.
    limitOutside = opts['F'] || resolvedOnly || unresolvedOnly;
    q.limit = limitOutside ? 0 : max;
    q.sort = letterSort;
    q.typeColumn = cs.active && SortSpec(*opts['S']).find("NEtype") != std::string::npos;
    q.unload = opts['U'] != nullptr;
    q.ignoreChangeView = opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    // The query takes the full column names, prefix included, since those are the names the sort
    // text uses.
    if (cs.columns.size() > 0) q.sortAttr1.Set(cs.columns[0].c_str());
    if (cs.columns.size() > 1) q.sortAttr2.Set(cs.columns[1].c_str());
    q.locks = rh->peekLocks;
    q.clientExists = rh->caller && rh->caller->HasClient();
    q.typeModifiers = rh->FullFileTypes(Rh::LevelOf::Api);
    q.expandsAndmaps = rh->expandAndMaps != 0;
    q.fileList = opts['L'] != nullptr;
    if (cs.active) {
        attrNameMap = std::make_unique<ViewMap>();
        for (const std::string &n : cs.attrNames) attrNameMap->Insert(StrRef(n.c_str()), StrRef(n.c_str()));
    }

    graph = fileArgs.ClientRepoCount() > 0;
    // Sized before the first argument runs because Report indexes these without growing them. A
    // slot left untouched stays an empty Error.
    if (graph) fileKept.resize((size_t)argList.argc), dirKept.resize((size_t)argList.argc);
    // Argument sends most problems of a single path to Report, which leaves e clear and lets the
    // loop continue. Once e is set, the remaining arguments, the directory pass and Release are
    // all skipped.
    for (int i = 0; i < argList.argc && !e->Test(); i++) {
        argIndex = i;
        Argument(&argList.argv[i], fileArgs);
        if (rh->IsTerminated()) return;
    }
    if (e->Test()) return;
    if (opts['D']) Directories();
    if (e->Test()) return;
    // The graph pass takes over the end of the command, so Release isn't called on this path here.
    if (graph) return usergraphfstat(rh, e, fileKept, dirKept);
    rh->Release(e);
}

// Handles one path from parsing to its last record. Problems with the path itself go to ae and are
// reported for this argument alone; failures of the query or of reading its data go to e and end
// the command.
void FstatCommand::Argument(const StrPtr *arg, DmFileArgs &fileArgs) {
    const ::Options &opts = argList.opts;
    Error ae;
    // A file list names depot files of local or stream depots with their
    // revisions.
    const int depotType = q.fileList && rh->services ? rh->services->DepotType(*arg) : 0;
    // The text must start with "//" and carry a '#': "//depot/a#3" passes this part, "//depot/a"
    // does not. The depot type is looked up for file lists alone and is 0 otherwise.
    if (q.fileList && (!(arg->Text()[0] == '/' && arg->Text()[1] == '/' && strchr(arg->Text(), '#')) ||
                       (depotType != 0 && depotType != 3))) {
        ae.Set(MsgFileArgs::MustBeLocalDepot) << *arg;
        Report(fileKept, &ae);
        return;
    }
    fileArgs.SetArg(arg, q.allRevs ? 12 : 11, &ae);
    // Messages below E_WARN don't stop the argument, so each step tests the severity rather than
    // Test().
    if (ae.GetSeverity() < E_WARN && rh->dm->Env()->Peeking() > 2) fileArgs.MaxCommitChange(&ae);
    if (ae.GetSeverity() < E_WARN) {
        if (q.shelved) rh->FetchPromotedShelf(q.change, 0, &ae);
        else rh->CaptureShelves(fileArgs, nullptr, &ae);
    }
    if (ae.GetSeverity() >= E_WARN) {
        Report(fileKept, &ae);
        return;
    }

    DmFstatData fd(fileArgs, q, e);
    // The constructor above has returned by now, so the locks can go. This comes before e is
    // tested so that a failed query gives them up too, and an error of the unlocking itself is not
    // reported.
    if (rh->locks) {
        Error ue;
        rh->locks->UnlockEntities(&ue);
    }
    if (e->Test()) return;
    if (!skipLocks) fd.ReadLocks(fileArgs, e);
    if (!e->Test()) fd.ReadResolves(fileArgs, q.shelved, q.change, o.O_('r'), e);
    if (e->Test()) return;
    // Covers the same letters that make Record call Attributes, which uses attrRows without a null
    // test. A new letter has to be added in both places.
    const bool attrs = cs.active || o.O_('a') || o.O_('d') || o.O_('e') || o.O_('i');
    if (attrs) attrRows = std::make_unique<DbArray>(*GetSchemas().traits);
    if (cs.active) {
        // The sort reads the two attribute columns, so they must be filled first.
        if (!cs.attrNames.empty()) SortAttributes(fd);
        if (e->Test()) return;
        fd.Sort(SortSpec(*opts['S']).c_str(), 1);
        fd.Rewind();
    } else if (letterSort) {
        fd.Sort(letterSort->spec, 0);
    }
    const int total = fd.Count();
    bool first = true;
    while (!rh->IsTerminated()) {
        // Checked before the next row is fetched: with -m 5 the loop ends once RowsEmitted reaches
        // 5. Rows that were read but not emitted don't use up the limit.
        if (limitOutside && max > 0 && tagged.RowsEmitted() >= max) break;
        const DmpFstatResult *r = fd.Next(resolvedOnly, unresolvedOnly, e);
        if (!r) break;
        Record(fd, *r, first, total);
        first = false;
        if (e->Test()) return;
    }
    if (e->Test()) return;
    if (opts['T']) tagged.CheckFields(e);
    if (e->Test()) return;
    // The description goes out as a record of its own after the files. It is set on rh, not on
    // tagged, which carries the -F filter and the -T field list.
    if (q.exactChange) {
        StrBuf desc;
        if (fd.GetDescription(q.change, desc, e)) {
            rh->SetVar("desc", desc);
            rh->Invoke("client-FstatInfo");
        }
    }
    // Moving the kept archive error into e ends the whole command, but only after the records of
    // this argument were sent.
    if (pending.Test()) {
        *e = pending;
        pending.Clear();
        return;
    }
    Error none;
    // Asked for each argument that gets this far; a severity of E_EMPTY means that NoRows had
    // nothing to say.
    fd.NoRows(*arg, &none);
    if (none.GetSeverity() != E_EMPTY) Report(fileKept, &none);
    attrRows.reset();
}

// The attribute values of the sort items into the two sort columns.
void FstatCommand::SortAttributes(DmFstatData &fd) {
    DbArray rows(*GetSchemas().traits);
    for (int i = 0; i < fd.Count() && !rh->IsTerminated(); i++) {
        DmpFstatResult &r = *fd.Row(i);
        std::vector<int> lots;
        // Values of the opened file count only if an "openattr-" item was given. Their lot comes
        // first, and matching values are appended in lot order.
        if (cs.openAttr && r.isOpened && r.openTraitLot) lots.push_back(r.openTraitLot);
        if ((r.isInDepot || (q.haveRev && r.isOnClient)) && r.REtraitlot && rh->services &&
            rh->services->DepotType(r.REdfile) != 1)
            lots.push_back(r.REtraitlot);
        for (int lot : lots) {
            DmTraits::GetTraits(*rh->dm, lot, rows, attrNameMap.get(), DbLockMode::Peek, e);
            if (e->Test()) return;
            for (int k = 0; k < rows.Count(); k++) {
                const DmrTraits &t = *static_cast<const DmrTraits *>(rows.Get(k));
                StrRef name(t.TTname);
                if (!StrPtr::SCompare(name, StrRef(cs.attrNames[0].c_str()))) r.sortAttr1 << t.TTvalue;
                else if (cs.attrNames.size() > 1 && !StrPtr::SCompare(name, StrRef(cs.attrNames[1].c_str())))
                    r.sortAttr2 << t.TTvalue;
            }
        }
        // Longer values are cut, so two that agree in their first 256 bytes sort as equal on this
        // column.
        if (r.sortAttr1.Length() > 256) r.sortAttr1.SetLength(256);
        if (r.sortAttr2.Length() > 256) r.sortAttr2.SetLength(256);
    }
}

// Collects the fields of one row in tagged and sends them with the Emit at the end. Several fields
// depend on the client's API level or on option letters. The resolve, lock and lazy copy loops
// take their rows from fd, so they belong to the row that fd.Next returned last.
void FstatCommand::Record(DmFstatData &fd, const DmpFstatResult &r, bool first, int total) {
    // A shelved file needs a mapping to get a client path; otherwise having the file or having it
    // open is enough.
    const bool pathOk = r.isMapped || (!q.shelved && (r.isOnClient || r.isOpened));
    tagged.SetVar("depotFile", r.REdfile);
    if (r.isOpened && r.movedFile.Length()) tagged.SetVar("movedFile", r.movedFile);
    if (pathOk) {
        // Without letters, clientFile is the local path. With p, clientFile is in client syntax
        // and the local path moves to "path"; s leaves the local path out.
        if (o.O_('p')) tagged.SetVar("clientFile", r.MEcfile);
        if (!o.O_('s')) {
            Error le;
            const StrPtr *local = rh->caller ? rh->caller->ClientToLocal(r.MEcfile, &le) : nullptr;
            if (!local) {
                // The conversion can fail without a message, so one is supplied and the user
                // learns why the file is absent.
                if (!le.Test()) le.Set(MsgDmPipe::NoSuchFile) << r.MEcfile;
                rh->ReportIfError(&le);
                // Drops the fields set so far; otherwise depotFile and the rest would be left over
                // for the next record.
                tagged.Discard();
                return;
            }
            tagged.SetVar(o.O_('p') ? "path" : "clientFile", *local);
        }
    }
    if (q.shelved) tagged.SetVar("shelved");
    if (r.isMapped) {
        tagged.SetVar("isMapped");
        if (r.mapFlag == MapOverlay) tagged.SetVar("remap");
        else if (r.mapFlag == MapDitto) tagged.SetVar("andmap");
    }
    if (r.changeView.Length()) tagged.SetVar("changeView", r.changeView);
    const bool charsets = rh->apiLevel >= ClientLevels::FileCharsets && Tunables::Get(TN_SERVER_FILECHARSET);
    if (r.isInDepot) {
        if (r.REalazy & 2) tagged.SetVar("isSparse");
        if (r.REalazy & 4) tagged.SetVar("isTask");
        tagged.SetVar("headAction", DmvFmtAction(r.REaction, rh->ActionTextLevel()));
        tagged.SetVar("headType", DmvFileType::Fmt(r.REtype, q.typeModifiers));
        tagged.SetVar("headTime", r.REdate);
        tagged.SetVar("headRev", DmvFmtRev(r.RErev));
        tagged.SetVar("headChange", DmvFmtChange(r.REchange));
        tagged.SetVar("headModTime", r.REmodtime);
        // The character set id sits above the low flag bits. The mask keeps seven bits, so
        // 0x85000002 gives 5, and 0 means that no set is recorded.
        int cs8 = (r.REalazy >> 24) & 0x7f;
        if (charsets && cs8) tagged.SetVar("headCharset", CharSetApi::Name(cs8));
    }
    if (o.O_('g')) HeadContent(r);
    const int level = rh->apiLevel;
    const bool moveAdd = r.isOpened && r.openAction == ActMoveAdd;
    // A client older than MoveActions gets neither movedRev nor the haveRev of this branch for a
    // move/add. It falls to the next test, where such a file is treated like an add and has
    // haveRev only if it is on the client.
    if (level >= ClientLevels::MoveActions && moveAdd) {
        tagged.SetVar("movedRev", DmvFmtRev(r.movedRev));
        tagged.SetVar("haveRev", DmvFmtRev(r.NEhrev));
    } else if ((r.isOpened && r.openAction != ActAdd && r.openAction != ActBranch && r.openAction != ActImport &&
                (level >= ClientLevels::MoveActions || r.openAction != ActMoveAdd)) ||
               r.isOnClient) {
        tagged.SetVar("haveRev", DmvFmtRev(r.NEhrev));
    }
    if (r.isOpened) {
        tagged.SetVar("action", DmvFmtAction(r.openAction, rh->ActionTextLevel()));
        tagged.SetVar("change", DmvFmtChange(r.openChange));
        tagged.SetVar("type", DmvFileType::Fmt(r.openType, q.typeModifiers));
        tagged.SetVar("actionOwner", r.openUser);
        tagged.SetVar("workRev", DmvFmtRev(r.NEwrev));
        if (q.shelved) tagged.SetVar("revtime", r.openModTime);
        if (charsets && r.openCharset) tagged.SetVar("charset", CharSetApi::Name(r.openCharset));
    }
    if (r.unresolvedCount > 0) tagged.SetVar("unresolved");
    if (r.resolvedCount > 0) tagged.SetVar("resolved");
    if (r.reresolvableCount > 0) tagged.SetVar("reresolvable");
    int ri = 0;
    while (const DmrResolve *rs = fd.NextResolve()) {
        // Each kind owns two bits of RSstate: 2k for unresolved and 2k+1 for resolved. One row can
        // therefore give several entries: state 9 (binary 1001) sends entry 0 as unresolved
        // "content" and entry 1 as resolved "filetype". Kinds with neither bit skip the increment
        // of ri, so the numbering has no gaps.
        for (int k = 0; k < 7; k++) {
            StrBuf n;
            n << "resolveAction" << ri;
            if (rs->RSstate & (1 << (2 * k))) tagged.SetVar(n, StrRef("unresolved"));
            else if ((rs->RSstate & (1 << (2 * k + 1))) && (k == 0 || k == 4))
                tagged.SetVar(n, DmvFmtIntegHow(rs->RShow, rh->HowTextLevel()));
            else if (rs->RSstate & (1 << (2 * k + 1))) tagged.SetVar(n, StrRef("resolved"));
            else continue;
            // Captures ri by reference and so uses the current number; the calls have to stay
            // ahead of the increment.
            auto var = [&](const char *base, const StrPtr &v) {
                StrBuf name;
                name << base << ri;
                tagged.SetVar(name, v);
            };
            var("resolveBaseFile", rs->RSbfile);
            var("resolveBaseRev", StrBuf() << rs->RSbrev);
            var("resolveFromFile", rs->RSffile);
            // The stored start lies just before the range, so 3 is sent as 4. The addition binds
            // tighter than <<.
            var("resolveStartFromRev", StrBuf() << rs->RSsfrev + 1);
            var("resolveEndFromRev", StrBuf() << rs->RSefrev);
            var("resolveType", StrRef(kResolveKinds[k]));
            ri++;
        }
    }
    int n = 0;
    while (const DmrLocks *lk = fd.NextLock()) {
        StrBuf who;
        who << lk->LOuser << "@" << lk->LOclient;
        tagged.SetVar(StrRef(StrBuf() << "otherOpen" << n), who);
        tagged.SetVar(StrRef(StrBuf() << "otherAction" << n), DmvFmtAction(lk->LOaction, rh->ActionTextLevel()));
        tagged.SetVar(StrRef(StrBuf() << "otherChange" << n), DmvFmtChange(lk->LOchange));
        if (lk->LOislocked & 1) tagged.SetVar(StrRef(StrBuf() << "otherLock" << n), who);
        n++;
    }
    // The entries are numbered from 0 and the bare name carries their count: two other clients
    // give otherOpen0, otherOpen1 and otherOpen 2. If the locks were not read, nothing is sent.
    if (n > 0) tagged.SetVar("otherOpen", n);
    if (r.lockState == 1) tagged.SetVar("ourLock");
    else if (r.lockState == 2) tagged.SetVar("otherLock");
    if (o.O_('l')) SizeAndDigest(r);
    if (o.O_('a') || o.O_('d') || o.O_('e') || o.O_('i')) Attributes(r);
    if (e->Test()) return;
    const bool lbr = o.O_('c') || o.O_('b') || o.O_('C');
    // A deleted head has no archive to describe. The letter C makes an exception for archived
    // revisions.
    if (lbr && r.isInDepot && (!DmActionDeletes(r.REaction) || (o.O_('C') && r.REaction == ActArchive))) {
        tagged.SetVar("lbrFile", r.REafile);
        tagged.SetVar("lbrRev", r.REarev);
        tagged.SetVar("lbrType", DmvFileType::Fmt(r.REatype, q.typeModifiers));
        tagged.SetVar("lbrIsLazy", (r.REalazy & 1) ? "1" : "0");
        if (o.O_('b')) ArchivePaths(r);
    }
    if (q.lazy && r.isInDepot && !DmActionDeletes(r.REaction)) {
        int j = 0;
        while (const DmrRev *z = fd.NextLazyCopy()) {
            tagged.SetVar(StrRef(StrBuf() << "lazyCopyFile" << j), z->REdfile);
            tagged.SetVar(StrRef(StrBuf() << "lazyCopyRev" << j), FmtRevSpec(z->RErev));
            j++;
        }
    }
    // Sent once per argument, on its first row, and only if -m is combined with a letter sort; a
    // column-list sort leaves letterSort null.
    if (first && max > 0 && letterSort) tagged.SetVar("totalFileCount", total);
    tagged.Emit("client-FstatInfo");
}

// Adds the file's content to the current record. An archive failure doesn't stop the row: it goes
// out without content, and the first such error is kept in pending for Argument to raise.
void FstatCommand::HeadContent(const DmpFstatResult &r) {
    if (!r.isInDepot || DmActionDeletes(r.REaction)) return;
    DmrRev rev = DmFstatRevision(r);
    Error le;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_PRINT, &le));
    // A replica without the archive fetches it from its master first.
    if (lbr && !le.Test() && rh->settings->GetReplicaFlags() && rh->OpenLbrOrFetch(lbr.get(), 0, 1, nullptr, 0, &le))
        lbr->Close(&le);
    // A size of -1 means that none is recorded, so the archive is asked.
    int64_t size = rev.REsize;
    if (lbr && size == -1) size = Lbr::Size(lbr.get(), &le);
    if (!lbr || le.Test()) {
        // Reported after the argument's records; this row carries no
        // content (and none of another file).
        if (!pending.Test()) pending = le;
        return;
    }
    const bool hex = o.O_('e');
    // Hex needs two characters per byte, so 3 bytes take 6. The limit below is compared with this
    // doubled length, and it is tested before the buffer is allocated.
    if (hex) size *= 2;
    if (size > Tunables::Get(TN_DM_FSTAT_MAXCONTENT)) {
        tagged.SetVar("headContent", "<too big>");
        return;
    }
    std::string buf((size_t)size, '\0');
    Lbr::ReadInto(lbr.get(), buf.data(), (int)size, hex ? 1 : 0, &le);
    if (le.Test()) {
        if (!pending.Test()) pending = le;
        return;
    }
    // The length is passed along, so content with zero bytes is not cut short.
    tagged.SetVar("headContent", StrRef(buf.data(), (int)size));
}

void FstatCommand::SizeAndDigest(const DmpFstatResult &r) {
    static const unsigned char zero[16] = {};
    // Sixteen zero bytes stand for a digest that was never recorded.
    const bool hasDigest = memcmp(r.REdigest, zero, 16) != 0;
    if (!(r.isInDepot || (q.haveRev && r.isOnClient) || q.shelved)) return;
    // Archives are read here unless this is a replica without them.
    const int replica = rh->settings->GetReplicaFlags();
    if (!DmActionDeletes(r.REaction) && (!replica || (replica & 0x10))) {
        DmrRev rev = DmFstatRevision(r);
        if (rev.REsize == -1 || !hasDigest) {
            Error le;
            // Computes just what is missing and leaves the result in the local copy rev, from
            // which the fields below are read. On failure the record is still sent, without size
            // and digest.
            rh->LbrDigestSize(rev, !hasDigest, rev.REsize == -1, &le);
            if (rh->ReportIfError(&le)) return;
        }
        tagged.SetVar("fileSize", StrRef(StrBuf() << rev.REsize));
        StrBuf hex;
        StrOps::OtoX(rev.REdigest, 16, hex);
        tagged.SetVar("digest", hex);
        return;
    }
    if (DmActionDeletes(r.REaction)) return;
    // Here the archive is not read, so only recorded values are sent and a missing one leaves its
    // field out.
    if (r.REsize != -1) tagged.SetVar("fileSize", StrRef(StrBuf() << r.REsize));
    if (hasDigest) {
        StrBuf hex;
        StrOps::OtoX(r.REdigest, 16, hex);
        tagged.SetVar("digest", hex);
    }
}

// Submitted and opened attributes sit in separate lots, so one record can carry both, told apart
// by the prefixes "attr" and "openattr". A null attrPattern means that -A was not given.
void FstatCommand::Attributes(const DmpFstatResult &r) {
    if (r.REtraitlot && (r.isInDepot || (q.haveRev && r.isOnClient)) && rh->services &&
        rh->services->DepotType(r.REdfile) != 1) {
        DmTraits::GetTraits(*rh->dm, r.REtraitlot, *attrRows, attrPattern.get(), DbLockMode::Peek, e);
        if (e->Test()) return;
        SetAttributeVars(*attrRows, "attr");
    }
    if (r.isOpened && r.openTraitLot) {
        DmTraits::GetTraits(*rh->dm, r.openTraitLot, *attrRows, attrPattern.get(), DbLockMode::Peek, e);
        if (e->Test()) return;
        SetAttributeVars(*attrRows, "openattr");
    }
}

void FstatCommand::SetAttributeVars(DbArray &rows, const char *base) {
    for (int i = 0; i < rows.Count(); i++) {
        const DmrTraits &t = *static_cast<const DmrTraits *>(rows.Get(i));
        // Rows of type 0 are shown with the letter i alone.
        if (t.TTtype == 0 && !o.O_('i')) continue;
        StrBuf name;
        name << base;
        // The parts of the name are added in a fixed order. For an attribute "color" of type 2 in
        // lot 12, no letters give "attr-color", d gives "attrDigest-color" and i gives
        // "attrProp12-color".
        if (o.O_('d')) name << "Digest";
        if (o.O_('i')) {
            if (t.TTtype == 2) name << "Prop";
            name << t.TTtraitlot;
        }
        name << "-" << t.TTname;
        StrBuf value;
        // The digest is tested before hex, so with both letters the MD5 is sent.
        if (o.O_('d')) {
            MD5 md5;
            md5.Update(t.TTvalue);
            md5.Final(value);
        } else if (o.O_('e')) {
            StrOps::OtoX(t.TTvalue, value);
        } else {
            value.Set(t.TTvalue);
        }
        tagged.SetVar(name, value);
        // An extra field without a value marks type 2 rows, whatever letters shaped the name
        // above.
        if (t.TTtype == 2) tagged.SetVar(StrRef(StrBuf() << base << "Prop-" << t.TTname));
    }
}

void FstatCommand::ArchivePaths(const DmpFstatResult &r) {
    DmrRev rev = DmFstatRevision(r);
    Error le;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_NONE, Rh::ACCESS_PRINT, &le));
    // Unlike in HeadContent, the error is reported right away; the record still follows, without
    // the two path fields.
    if (rh->ReportIfError(&le) || !lbr) return;
    const char *fn = lbr->FileName();
    if (!fn || !*fn) return;
    StrBuf root(rh->settings->AbsRoot());
    const bool relative = fn[0] != '/';
    const bool underRoot = !relative && root.Length() && !strncmp(fn, root.Text(), (size_t)root.Length());
    StrBuf base;
    // Relative names and names below the server root are measured from the server root, other
    // absolute names from the configured depot root.
    if (relative || underRoot) base.Set(root);
    else base.Set(rh->settings->Text(ST_DEPOT_ROOT));
    StrBuf full;
    if (relative) full << base << "/" << fn;
    else full << fn;
    StrBuf rel;
    // Cuts the base off if the name starts with it: "/srv/root/depot/a" under "/srv/root" leaves
    // "/depot/a", and the loop below removes the leading slash.
    rel.Set(full.Text() + (strncmp(full.Text(), base.Text(), (size_t)base.Length()) ? 0 : base.Length()));
    if (StrPtr::CaseUsage()) {
        // Through a binary file object's translation (it has no character
        // set of its own, so the text stays as it is).
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->Set(rel);
        Error te;
        f->TranslatePath(&te);
        rel.Set(*f->Path());
    }
    while (rel.Length() && rel.Text()[0] == '/') rel.Set(rel.Text() + 1);
    tagged.SetVar("lbrPath", StrRef(StrBuf() << base << "/" << rel));
    tagged.SetVar("lbrRelPath", rel);
}

// Lists the directories below each argument once all file records are out. It uses argument
// objects of its own with list permission, whatever right the file pass needed, and sends one
// record per directory.
void FstatCommand::Directories() {
    const StrPtr *d = argList.opts['D'];
    const bool clientView = strchr(d->Text(), 'c'), deleted = strchr(d->Text(), 'd');
    DmFileArgs files(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    DmFileArgs dirs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr &arg = argList.argv[i];
        argIndex = i;
        Error ae;
        files.ParseRevision(arg, 7, &ae);
        // Refused because the wildcards are appended here.
        if (!ae.Test() && strstr(arg.Text(), "...")) ae.Set(MsgUserDirs::NoDots);
        const char *at = strpbrk(arg.Text(), "@#");
        // The path ends at the first '@' or '#'. From "//depot/main@5" the first 12 characters are
        // kept, giving "//depot/main/..." for the files and "//depot/main///..." for the
        // directories. Both objects parse the full argument, so they share its revision.
        int pathLen = at ? (int)(at - arg.Text()) : arg.Length();
        StrBuf a, b;
        a.Append(arg.Text(), pathLen);
        a << "/...";
        b.Append(arg.Text(), pathLen);
        b << "///...";
        if (!ae.Test()) files.SetPath(a, &ae);
        if (!ae.Test()) dirs.ParseRevision(arg, 7, &ae);
        if (!ae.Test()) dirs.SetPath(b, &ae);
        if (ae.Test()) {
            // Kept apart from the file errors because both passes use the same argument index.
            Report(dirKept, &ae);
            continue;
        }
        DmDirsQuery dq;
        dq.clientView = clientView;
        dq.includeDeleted = deleted;
        dq.ignoreChangeView = argList.opts[LO_IGNORE_CHANGEVIEW] != nullptr;
        DmDirsData dd(files, dirs, dq, e);
        if (e->Test()) return;
        while (const StrBuf *dir = dd.Next()) {
            if (rh->IsTerminated()) return;
            tagged.SetVar("dir", *dir);
            tagged.Emit("client-FstatInfo");
        }
    }
}

}   // namespace

void userFstat(Rh *rh, Error *e) {
    FstatCommand cmd(rh, e);
    cmd.Run();
}

// Shared with the graph half (server/graph/usergraphlists.cc).
void FstatParse(RhArgs &args, Error *e) {
    static const RhLong longForms[] = {
        {"--attribute-pattern", 'A', RhLong::Letter, true},
        {"--change", 'c', RhLong::Letter, true},
        {"--equal", 'e', RhLong::Letter, true},
        {"--use-list", 'L', RhLong::Letter},
        {"--output-flags", 'O', RhLong::Letter, true},
        {"--reverse", 'r', RhLong::Letter},
        {"--restrict-flags", 'R', RhLong::Letter, true},
        {"--sort-flags", 'S', RhLong::Letter, true},
    };
    // This option has no letter, so it is listed by its code.
    static const int codes[] = {LO_IGNORE_CHANGEVIEW};
    // NONE is not among the allowed counts, so at least one file argument is required. Failures
    // are left in e, which the caller has to test.
    args.Parse(longForms, codes, "A:Cc:D:e:F:lm#HLO:PR:rS:T:sUW",
               Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserFstat::Usage, e);
}

// Joins all uses of a repeatable option in the order given: "-Oa -Ol" gives "al". An option that
// is absent gives an empty text, in which no letter is found.
StrBuf FstatLetters(const Options &opts, int flag) {
    StrBuf all;
    for (int i = 0; const StrPtr *v = opts.GetValue(flag, 0, i); i++) all << *v;
    return all;
}
