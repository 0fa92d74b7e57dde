// The admin command and the small handlers of the administration family.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmadmin.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmadmin.h"
#include "server/admin/useradminmsg.h"
#include "server/auth/rhauth.h"
#include "server/forms/rhspec.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlcommand.h"
#include "server/journal/xmode.h"
#include "server/replica/rpljournal.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/threader.h"

// A client's way to give up a two-phase command (the decline of a
// confirmation): the command ends as failed on the client's side.
void dmAbortCommand(Rh *rh, Error *e) {
    // The message travels in a local Error, so Release receives e just as the caller passed it.
    Error abort;
    abort.Set(MsgServer::ClientFailed);
    rh->ReportError(&abort);
    rh->Release(e);
}

void userTickets(Rh *rh, Error *e) {
    rh->LoadLanguage();
    Error w;
    w.Set(MsgUserAdmin::Tickets);
    rh->ReportError(&w);
    rh->Release(e);
}

// Reports the server id to a list user; setting it (once) needs super.
void userServerid(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    // Accepts no argument or exactly one; a.argc then decides both the access level needed and
    // what the operation does.
    a.Parse("", Options::NONE | Options::ONE, MsgUserAdmin::UsageServerId, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    // The context is made only for the permission check it implies. It is deleted before the
    // result is tested, so the refused path frees it too.
    const bool ok = rh->MakePermContext(a.argc ? PB_SUPER : PB_LIST, &ctx, e);
    delete ctx;
    if (!ok) return;
    Error done;
    // The outcome lands in a separate Error because it may be a failure or the reply itself: a
    // failure moves to e and ends here, anything else is reported to the client before the
    // release.
    ServerIdOperation(rh->settings, a.argc, a.argv, &done);
    if (done.Test()) {
        *e = done;
        return;
    }
    rh->ReportError(&done);
    rh->Release(e);
}

namespace {

// Long spellings and the letters they stand for, so later code tests only 'z' and 'Z'. Both
// checkpoint paths and the journal path share the table, while the option string at each Parse
// call names the letters that command takes.
const RhLong kCompressForms[] = {{"--compress", 'z', RhLong::Letter}, {"--compress-ckp", 'Z', RhLong::Letter}};

// Every argument-count flag together, which leaves the number of arguments unrestricted.
constexpr int Any = Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE;

// Checkpoint text to the client, one "client-OutputText" a block.
class AdminJournal : public DbJournalBuf {
public:
    explicit AdminJournal(Rh *handler) : rh(handler) { SetName(StrRef("admin command")); }
    void WriteBuffer(const StrPtr &block, Error *e) override {
        rh->SetVar("data", block);
        rh->Invoke("client-OutputText");
        // The writer of the checkpoint watches only e, so a terminated command has to be turned
        // into an error here to stop the output.
        if (rh->IsTerminated()) e->Set(MsgServer::Terminated);
    }
    // This buffer is used for output only; reading from it yields no bytes.
    int FillBuffer(StrBuf &, Error *) override { return 0; }
    void Rewind(Error *) override {}

private:
    Rh *rh;
};

// Journal text the client sent as "data", handed out a word at a time.
class AdminImport : public DbJournalBuf {
public:
    explicit AdminImport(Rh *handler) : rh(handler) { SetName(StrRef("import")); }
    void WriteBuffer(const StrPtr &, Error *) override {}
    int FillBuffer(StrBuf &out, Error *e) override {
        StrPtr *data = rh->GetVar("data", e);
        // The error is tested first because data may not be usable when the variable is missing.
        // Reaching the end of the text returns 0, which means no more input.
        if (e->Test() || pos >= data->Length()) return 0;
        // Takes one word-size piece or whatever is left. With a word size of 4096 and 10000 bytes
        // of data, successive calls return 4096, 4096, 1808 and then 0. The lower bound of 1 keeps
        // a zero or negative tunable from stalling the read.
        const int n = std::min(std::max(1, Tunables::Get(TN_DBJOURNAL_WORDSIZE)), data->Length() - pos);
        out.Append(data->Text() + pos, n);
        pos += n;
        return n;
    }
    void Rewind(Error *e) override {
        // The offset into the client's text restarts together with the base class's own state, so
        // a replay can read from the beginning again.
        pos = 0;
        DbJournalBuf::Rewind(e);
    }

private:
    Rh *rh;
    int pos = 0;
};

// What "dm-Import" acts on, bound into its token: a client that echoes
// another "lockAll" or "line" fails the check.
void ImportValues(const StrPtr *lockAll, const StrPtr *line, StrBuf &out) {
    out.Clear();
    for (const StrPtr *v : {lockAll, line}) {
        if (!v) {
            // An absent value gets a mark of its own, since a present value begins with its
            // length. With no lockAll and a line of 500 the result is "-;3:500;". The length
            // prefix also keeps a semicolon inside a value from being read as a separator.
            out.Append("-;");
            continue;
        }
        out << StrNum(v->Length()) << ":";
        out.Append(*v);
        out.Append(";");
    }
}

void AdminDump(Rh *rh, const RhArgs &a, Error *e) {
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuper(e)) return;
    // The arguments still include the sub-command word, so a count of 1 means nothing followed it.
    if (a.argc > 1) {
        e->Set(MsgUserAdmin::Usage);
        return;
    }
    {
        // The inner scope destroys the output buffer and the lock set before Release ends the
        // command.
        AdminJournal out(rh);
        DbLockSet ls(rh->dm->Env());
        // Read locks on all tables are held for the whole checkpoint, so the dump shows one state
        // of the database. The locks are dropped on the error path as well.
        ls.LockAll(DbLockSet::READ, e);
        if (!e->Test()) rh->dm->Env()->Checkpoint(&out, 0, e);
        // Sends the text still held in the buffer; without it the tail of the checkpoint would not
        // reach the client.
        if (!e->Test()) out.Flush(e);
        ls.UnlockAll();
    }
    if (e->Test()) return;
    rh->Release(e);
}

// First half of the import: it checks the request, then asks the client for the text and names
// dm-Import as the function to confirm with. There is no Release on this path, because the command
// goes on in dmImport.
void AdminImportAsk(Rh *rh, Error *e) {
    RhArgs s(rh);
    s.DropFirst();
    s.Parse("flb:", Any, MsgUserAdmin::UsageImport, e);
    if (e->Test()) return;
    const Options &opts = s.opts;
    // With -f the service check is skipped; the super check below applies either way.
    if (!opts['f'] && rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    // Only the presence of lockAll matters, as dmImport tests the pointer and not the text.
    const StrRef yes("");
    const StrPtr *lockAll = opts['l'] ? &yes : nullptr;
    const StrPtr *line = opts['b'];
    if (lockAll) rh->SetVar("lockAll", *lockAll);
    if (line) rh->SetVar("line", *line);
    rh->SetVar("confirm", "dm-Import");
    StrBuf bound;
    // Must be built from the same two values sent as variables above, because dmImport rebuilds
    // the string from what the client echoes and compares.
    ImportValues(lockAll, line, bound);
    rh->SetFunc2("dm-Import", 0, nullptr, &bound);
    rh->InvokeAndFlush("client-InputData");
}

// Tells whether path lies strictly below dir, by text alone. Trailing slashes of dir are dropped
// first, and the character after the match must be a slash: "/srv/root/a" is under "/srv/root",
// but "/srv/root2" and "/srv/root" itself are not. The root directory is the exception, since its
// own slash already ends the match.
bool Under(const std::string &path, std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path[dir.size()] == '/' || dir == "/");
}

// A client's prefix names files the server writes: it stays under the
// server root (the working directory) or the journal's directory.
bool PrefixAllowed(const StrPtr &prefix, const StrPtr &journal) {
    const std::string p(prefix.Text(), (size_t)prefix.Length());
    // An embedded NUL is refused because C file calls would stop there and use a shorter name than
    // the one checked.
    if (p.empty() || p.find('\0') != std::string::npos) return false;
    size_t at = 0;
    // Walks the components between slashes, including the last. "a/../b" and "a/.." are refused,
    // while "a..b" passes because only a component that is exactly two dots counts.
    while (at <= p.size()) {
        size_t slash = p.find('/', at);
        if (slash == std::string::npos) slash = p.size();
        if (p.compare(at, slash - at, "..") == 0 && slash - at == 2) return false;
        at = slash + 1;
    }
    // A relative prefix resolves from the working directory, and the loop above has already ruled
    // out climbing out of it.
    if (p[0] != '/') return true;
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) && Under(p, cwd)) return true;
    std::string j(journal.Text(), (size_t)journal.Length());
    // With no journal configured there is no second directory to allow.
    if (j.empty()) return false;
    if (j[0] != '/') j = std::string(cwd) + "/" + j;
    // Cuts the file name off: "/srv/logs/journal" gives "/srv/logs/", whose trailing slash Under
    // removes.
    return Under(p, j.substr(0, j.rfind('/') + 1));
}

// admin checkpoint and admin journal on a standard server: the journal
// engine with its triggers; what it prints stays out of the connection.
void AdminJournalCommand(Rh *rh, bool checkpoint, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    RhArgs s(rh);
    s.DropFirst();
    // The option letters differ by command: checkpoint adds Z, journal adds f. The usage message
    // is picked by the same flag.
    if (!s.Parse(kCompressForms, RhArgs::OtherLong::Usage, checkpoint ? "b:zZ" : "b:fz", Options::NONE | Options::ONE,
                 checkpoint ? MsgUserAdmin::UsageCheckpoint : MsgUserAdmin::UsageJournal, e))
        return;
    Options &opts = s.opts;
    const StrPtr &journal = rh->settings->Journal();
    // The prefix is optional and is checked only when given, before the journal engine can create
    // anything with it.
    if (s.argc && !PrefixAllowed(s.argv[0], journal)) {
        e->Set(MsgUserAdmin::BadPrefix) << s.argv[0];
        return;
    }
    StrRef mode(checkpoint ? "c" : "j");
    // An unset journal is passed as a null pointer, not as an empty name.
    RunJournalCommandWith(journal.IsEmpty() ? nullptr : &journal, rh->settings, mode, &opts, rh->settings->AbsRoot(),
                          s.argc, s.argv, e, rh, 0, 1);
    if (e->Test()) return;
    rh->Release(e);
}

// admin checkpoint on a replica: its pull takes it at the next journal
// rotation of the master.
void AdminReplicaCheckpoint(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    // The schedule keeps the arguments as given, options and all.
    RhArgs s(rh);
    s.DropFirst();
    // Parsing serves only to reject bad options and to find the prefix for the check below; the
    // parsed options themselves are not used.
    if (!s.Parse(kCompressForms, RhArgs::OtherLong::Usage, "zZ", Options::NONE | Options::ONE,
                 MsgUserAdmin::UsageCheckpoint, e))
        return;
    if (s.argc && !PrefixAllowed(s.argv[0], rh->settings->Journal())) {
        e->Set(MsgUserAdmin::BadPrefix) << s.argv[0];
        return;
    }
    ScheduleCheckpoint(rh, s.GivenCount(), s.Given(), e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgRplPull::CheckpointScheduled);
    rh->ReportError(&done);
    rh->Release(e);
}

// Loads the depot maps on first need. A load error is dropped and shows up as null, which callers
// treat differently: UpdateSpecDepot fails the command, AdminSetLdapUsers just skips archiving.
const DmrDepot *SpecDepot(Rh *rh) {
    if (!rh->services) return nullptr;
    if (!rh->services->SpecDepot()) {
        Error ignored;
        rh->services->LoadDepotMaps(&ignored);
    }
    return rh->services->SpecDepot();
}

// Archives one form; what fails is told and the walk goes on.
void ArchiveForm(Rh *rh, int kind, const StrPtr *name, Error &reported) {
    RhSpec spec(rh, kind);
    spec.Edit(name, RSM_ARCHIVE, 1, PB_SUPER, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &reported);
    if (reported.Test()) rh->ReportError(&reported);
}

// Every form of a kind without a revision yet becomes one.
void UpdateSpecDepot(Rh *rh, const SpecTypeRow &row, Error *e) {
    const DmrDepot *depot = SpecDepot(rh);
    if (!depot) {
        e->Set(MsgUserAdmin::NoSpecDepot);
        return;
    }
    SpecDepotScan scan(rh->dm, row.table, row.letter, *depot, e);
    if (e->Test()) return;
    while (const StrPtr *name = scan.Next()) {
        if (rh->IsTerminated()) return;
        // A fresh Error for each form keeps one failure out of e and away from the next form.
        Error item;
        scan.ReportCreated(*name, &item);
        // The typemap is one form without a name; the jobspec is "job".
        ArchiveForm(rh, row.kind, row.kind == RSK_TYPEMAP ? nullptr : name, item);
    }
}

void AdminStopRestart(Rh *rh, bool restart, const RhArgs &a, Error *e) {
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    if (a.argc > 1) {
        e->Set(MsgUserAdmin::Usage);
        return;
    }
    // The command's own monitor row is closed before the threader is told to stop or restart.
    rh->EndMonitorRow();
    // Without a current threader there is nothing to signal, and the command simply ends.
    if (Threader *t = CurrentThreader()) {
        if (restart) t->Restart();
        else t->Quit();
    }
    rh->Release(e);
}

void AdminUpdateSpecDepot(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    RhArgs s(rh);
    s.DropFirst();
    static const RhLong longs[] = {
        {"--spec", 's', RhLong::Letter, true},
    };
    static const int codes[] = {'a'};
    if (!s.Parse(longs, codes, "as:", Any, MsgUserAdmin::UsageUpdateSpecDepot, e)) return;
    const Options &opts = s.opts;
    if (opts['a']) {
        // With -a a given -s is not looked at. The table ends at a row with a null type, and the
        // first error in e stops the remaining kinds.
        for (const SpecTypeRow *row = SpecTypeTable; row->type && !e->Test(); row++) UpdateSpecDepot(rh, *row, e);
    } else if (const StrPtr *type = opts['s']) {
        const SpecTypeRow *row = SpecTypeTable;
        while (row->type && !(*type == row->type)) row++;
        if (!row->type) {
            // A warning would leave the command open: tell it, then end.
            Error w;
            w.Set(MsgUserAdmin::NoSpecType) << *type;
            rh->ReportError(&w);
        } else {
            UpdateSpecDepot(rh, *row, e);
        }
    } else {
        e->Set(MsgUserAdmin::UsageUpdateSpecDepot);
    }
    if (e->Test()) return;
    rh->Release(e);
}

void AdminResetPassword(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    RhArgs s(rh);
    s.DropFirst();
    static const int codes[] = {'a', 'u'};
    s.Parse(codes, "au:", Options::NONE, MsgUserAdmin::UsageResetPassword, e);
    if (e->Test()) return;
    const Options &opts = s.opts;
    const StrPtr *user = opts['u'];
    // Requires exactly one of -a and -u. Both given compares false with false, neither compares
    // true with true, and either match ends in the usage error.
    if (!opts['a'] == !user) {
        e->Set(MsgUserAdmin::UsageResetPassword);
        return;
    }
    if (rh->UsesExternalAuth()) {
        e->Set(MsgUserAdmin::ExternalAuth);
        return;
    }
    // With -a the user is null here, so the pointer alone separates one user from all.
    PasswordReset reset(rh->dm, user, e);
    if (e->Test()) return;
    int written = 0;
    while (DmrUser *row = reset.Next()) {
        if (rh->IsTerminated()) return;
        Error line;
        PasswordReset::Report(*row, &line);
        rh->ReportError(&line);
        if (rh->dm->PutUser(*row, 1, 0, e)) written++;
        if (e->Test()) return;
    }
    // Nothing written is an error, worded for the named user or for all users.
    if (!written) {
        if (user) e->Set(MsgDmAdmin::NoStoredPassword) << *user;
        else e->Set(MsgDmAdmin::NoUsersWithPasswords);
        return;
    }
    rh->Release(e);
}

// "protect0", "protect1", ...: the words of a protections row in column
// order (sequence, kind, name, host, rights, exclusion, path, sub-path).
std::vector<DmrProtect> ProtectVars(Rh *rh) {
    std::vector<DmrProtect> rows;
    for (int i = 0;; i++) {
        // The first missing number ends the list: protect0, protect1 and protect3 yield two rows.
        StrPtr *v = rh->GetVar("protect", i);
        if (!v) break;
        StrBuf buf;
        char *w[9] = {};
        int n = StrOps::Words(buf, *v, w, 9);
        DmrProtect r;
        // A row may have fewer than nine words. Missing numbers become 0 and missing texts take
        // the fallback, so an index past n never reaches a null pointer.
        auto num = [&](int k) { return k < n ? StrRef(w[k]).Atoi() : 0; };
        auto text = [&](int k) { return k < n ? StrRef(w[k]) : StrRef(""); };
        r.PRseq = num(0);
        r.PRgroup = num(1);
        r.PRuser.Set(text(2));
        r.PRhost.Set(text(3));
        r.PRperm = num(4);
        r.PRmapflag = num(5);
        r.PRdfile.Set(text(6));
        r.PRsubpath.Set(text(7));
        // A ninth word, after the eight columns listed above; a row sent without it gets 0.
        r.PRupdate = num(8);
        rows.push_back(r);
    }
    return rows;
}

void AdminSetLdapUsers(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    if (!rh->UsesLdapAuth()) {
        e->Set(MsgUserAdmin::LdapNeeded);
        return;
    }
    RhArgs s(rh);
    s.DropFirst();
    static const int codes[] = {'n'};
    s.Parse(codes, "n", Options::NONE, MsgUserAdmin::UsageSetLdapUsers, e);
    if (e->Test()) return;
    const Options &opts = s.opts;
    const bool preview = opts['n'] != nullptr;
    // The switch is given the protections rows read from the request's variables along with the
    // database.
    LdapUserSwitch sw(rh->dm, ProtectVars(rh), e);
    if (e->Test()) return;
    int written = 0;
    while (DmrUser *row = sw.Next()) {
        if (rh->IsTerminated()) return;
        Error line;
        LdapUserSwitch::Report(*row, &line);
        rh->ReportError(&line);
        // A preview reports the same line for each user but skips both the write and the
        // archiving.
        if (preview) continue;
        if (rh->dm->PutUser(*row, 1, 0, e)) written++;
        if (e->Test()) return;
        // Archiving follows the write, so the form is edited after the user's row has been stored.
        // Its error stays in a local and does not stop the loop.
        if (SpecDepot(rh)) {
            Error item;
            ArchiveForm(rh, RSK_USER, &row->USuser, item);
        }
    }
    // A preview leaves the count at 0 by design of the loop above, so it is exempt from this
    // error.
    if (!preview && !written) {
        e->Set(MsgUserAdmin::NoUsersUpdated);
        return;
    }
    rh->Release(e);
}

}   // namespace

void dmImport(Rh *rh, Error *e) {
    // Second half of the import, run when the client answers AdminImportAsk. Both variables come
    // back from the client, so they are put through the token check before either one is used.
    StrPtr *lockAll = rh->GetVar("lockAll");
    StrPtr *line = rh->GetVar("line");
    StrBuf bound;
    ImportValues(lockAll, line, bound);
    rh->CheckFunc2("dm-Import", &bound, e);
    if (e->Test()) return;
    // A missing, zero, negative or non-numeric line falls back to 5000; "250" gives batches of
    // 250.
    int batch = line ? line->Atoi() : 0;
    if (batch <= 0) batch = 5000;
    int64_t applied = 0;
    int64_t scanned = 0;
    {
        // The reader lives only as long as the replay and takes the text from this request's data
        // variable.
        AdminImport in(rh);
        rh->dm->Env()->Replay(&in, lockAll ? 3 : 1, batch, &applied, &scanned, nullptr, nullptr, e);
    }
    if (e->Test()) return;
    Error done;
    done.Set(MsgUserAdmin::Imported) << StrNum(applied);
    rh->ReportError(&done);
    rh->Release(e);
}

void userAdmin(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    {
        // The sub-command word first; its options are its own.
        int argc = a.argc > 0 ? 1 : 0;
        // Parse works on copies of the count and pointer, so a keeps the full argument list for
        // the handlers. The count is capped at 1: for "journal -z" only "journal" is seen here,
        // and -z is left to AdminJournalCommand.
        StrPtr *argv = a.argv;
        Options first;
        first.Parse(argc, argv, "", Options::ONE, MsgUserAdmin::Usage, e);
        if (e->Test()) return;
    }
    // Safe to index, because an empty argument list has already failed the parse that demands
    // exactly one word.
    const StrPtr &word = a.argv[0];
    if (word == "stop" || word == "restart") {
        AdminStopRestart(rh, word == "restart", a, e);
    } else if (word == "updatespecdepot") {
        AdminUpdateSpecDepot(rh, e);
    } else if (word == "resetpassword") {
        AdminResetPassword(rh, e);
    } else if (word == "setldapusers") {
        AdminSetLdapUsers(rh, e);
    } else if (word == "lockstat") {
        userLockstat(rh, e);
    } else if (word == "dbstat") {
        userDbstat(rh, e);
    } else if (word == "logstat") {
        userLogstat(rh, e);
    } else if (word == "dump") {
        AdminDump(rh, a, e);
    } else if (word == "import") {
        // journal takes this branch whatever the replica flags are, checkpoint only when they are
        // zero. The next branch catches the remaining checkpoint case, so the order of the two
        // matters.
        AdminImportAsk(rh, e);
    } else if (word == "journal" || (word == "checkpoint" && !rh->settings->GetReplicaFlags())) {
        AdminJournalCommand(rh, word == "checkpoint", e);
    } else if (word == "checkpoint") {
        AdminReplicaCheckpoint(rh, e);
    } else {
        e->Set(MsgUserAdmin::Usage);
    }
}
