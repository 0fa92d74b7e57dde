/*
 * Copies the monitor table into memory, then serves the rows one by one and turns each into a
 * message. Next applies the chosen action to the table and, for state changes, to the copied row
 * as well, so Format must follow Next to report the outcome. Lock details come from the row itself
 * or from an external program whose output a small state machine parses. Search is the common
 * route to that program, and it replaces the lock text and entries left by the previous call.
 */
#include "dmc/reports/dmmonitor.h"

#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "sys/childcmd.h"

namespace {

// Idle commands are known by their function name; the run state is not consulted.
bool IsIdle(const DmrMonitor &r) { return r.MOfunc == "IDLE" || r.MOfunc == "Init()"; }

// Exactly width characters, filled with blanks or cut; kept whole when
// keepLonger and the text is longer than keepLonger.
void Fit(StrBuf &out, const StrPtr &text, int width, int keepLonger) {
    // With width 10 and keepLonger 9, a text of 10 or more characters is returned whole, and one
    // of 4 gets six blanks. A negative keepLonger turns this off, so longer text is cut to width.
    if (keepLonger >= 0 && text.Length() > keepLonger) {
        out.Set(text);
        return;
    }
    out.Set(text.Text(), text.Length() < width ? text.Length() : width);
    while (out.Length() < width) out.Extend(' ');
}

}   // namespace

DmMonitorData::DmMonitorData(Dm *dm, const Options &options, Error *e) : opts(options), env(dm->Env()) {
    DbLockSet ls(env);
    DbPipeDb scan(&ls, TBL_MONITOR, DbLockSet::READ, 0);
    if (!ls.Lock(e)) return;
    rows.reset(scan.ToArray(e));
    // Dropping the rows makes Next return null at once, so a partly read table is never listed.
    if (e->Test()) {
        rows.reset();
        return;
    }
    rows->CheckSize((int)sizeof(DmrMonitor), "DmpMonitor");
    if (opts.extended)
        for (int i = 0; i < rows->Count(); i++) {
            const DmrMonitor *r = (const DmrMonitor *)rows->Get(i);
            // The column grows to the longest host, so Fit never has to cut a host name.
            if (r->MOhost.Length() > hostWidth) hostWidth = r->MOhost.Length();
        }
}

// Defined here because the header only forward-declares DbArray and DmrMonitor, and unique_ptr
// needs the complete types to delete them.
DmMonitorData::~DmMonitorData() = default;

// Pause and resume are inverse on two pairs, 0 with 2 and 4 with 5, so a resumed command returns
// to the state it was paused in. Finish moves only 4, to 3. States outside these pairs stay as
// they are.
int DmMonitorData::NewState(int action, int state) {
    switch (action) {
    case TERMINATE: return 1;
    case PAUSE: return state == 0 ? 2 : state == 4 ? 5 : state;
    case RESUME: return state == 2 ? 0 : state == 5 ? 4 : state;
    case FINISH: return state == 4 ? 3 : state;
    default: return state;
    }
}

const DmrMonitor *DmMonitorData::Next(Error *e) {
    if (!rows || next >= rows->Count()) return nullptr;
    DmrMonitor *row = (DmrMonitor *)rows->Get(next++);
    if (opts.action == SHOW) return row;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_MONITOR, DbLockSet::WRITE);
    if (!ls.Lock(e)) return nullptr;
    // With an id set, other rows are returned untouched, so a returned row alone does not show
    // that the action was applied.
    if (opts.id && opts.id != row->MOid) return row;
    DmrMonitor w = *row;
    // Only the copy written to the table loses its lock information; the row handed out keeps it.
    w.MOlockinfo.Clear();
    if (opts.action == CLEAR) {
        t->Delete(&w, e);
        return row;
    }
    // A command that started 10 seconds ago or less keeps its state and is not written. Both
    // copies get the new state because Format reads the returned row: terminating a 5-second-old
    // command in state 0 leaves 0 and yields the "can't terminate" message.
    if (opts.now - row->MOstart > 10) {
        w.MOrunstate = row->MOrunstate = NewState(opts.action, row->MOrunstate);
        t->Put(&w, e);
    }
    return row;
}

void DmMonitorData::Format(const DmrMonitor &row, Error *e) {
    StrBuf id;
    id << row.MOid;
    switch (opts.action) {
    case CLEAR: e->Set(MsgDm::MonitorCleared) << id; return;
    case TERMINATE: e->Set(row.MOrunstate ? MsgDm::MonitorTerminate : MsgDm::MonitorCantTerminate) << id; return;
    case PAUSE: e->Set(MsgDm::MonitorPaused) << id; return;
    case RESUME: e->Set(MsgDm::MonitorResumed) << id; return;
    // Leaves e unset, so a finish produces no line.
    case FINISH: return;
    default: break;
    }
    // Ids are right-aligned to five characters: 42 gets three blanks in front, and a longer id is
    // not cut.
    StrBuf shownId;
    while (shownId.Length() + id.Length() < 5) shownId.Extend(' ');
    shownId << id;
    StrBuf prog, host, client;
    if (opts.extended) {
        Fit(prog, row.MOApp, 9, opts.longOutput ? 8 : -1);
        Fit(host, row.MOhost, hostWidth, opts.longOutput ? hostWidth - 1 : -1);
        Fit(client, row.MOclient, 10, opts.longOutput ? 9 : -1);
    }
    StrBuf state(IsIdle(row) ? StrRef("I") : FmtRunState(row.MOrunstate));
    StrBuf user;
    Fit(user, row.MOuser, 10, opts.longOutput ? 9 : -1);
    // The prefix is dropped for display: "user-sync" is shown as "sync".
    StrBuf func(row.MOfunc.StartsWith("user-", 5) ? StrRef(row.MOfunc.Text() + 5) : StrRef(row.MOfunc));
    StrBuf args;
    if (opts.arguments) {
        args.Set(row.MOargs);
        // The space left on an 80-column line: "sync" with a five-character id leaves 80 - (4 + 5
        // + 24) = 47 characters for the arguments, or 11 when extended.
        const int room = 80 - (func.Length() + shownId.Length() + (opts.extended ? 60 : 24));
        if (!opts.longOutput && room >= 0 && args.Length() > room) args.SetLength(room);
    }
    if (opts.locks) {
        // Lock information stored in the row is preferred; the external program runs only for rows
        // without it. The text is added after the arguments were cut, so it is not shortened.
        const StrPtr *info = &row.MOlockinfo;
        if (info->IsEmpty()) {
            FindLocks(row.MOid);
            info = &lockText;
        }
        if (!info->IsEmpty()) {
            if (args.Length()) args << " ";
            args << "[" << *info << "]";
        }
    }
    e->Set(MsgDm::MonitorLine) << shownId << prog << host << state << user << client
                               << FmtElapsed(row.MOstart, (int)opts.now) << func << args;
}

void DmMonitorData::ShortName(StrBuf &name) {
    const char *slash = strrchr(name.Text(), '/');
    const char *last = slash ? slash + 1 : name.Text();
    if (!strncmp(last, "db.", 3)) {
        // The text lies inside name's own buffer, so it is copied out before name is overwritten.
        StrBuf t(last);
        name.Set(t);
        return;
    }
    static const char marker[] = "/server.locks/";
    const char *found = nullptr;
    // Keeps the last occurrence of the marker, so a root path containing the same directory name
    // does not matter. The result starts at "server.locks/".
    for (const char *p = strstr(name.Text(), marker); p; p = strstr(p + 1, marker)) found = p;
    if (found) {
        StrBuf t(found + 1);
        name.Set(t);
    }
}

bool DmMonitorData::ParseLocks(const StrPtr &output, bool flagLines, std::vector<Lock> &out) {
    const char *p = output.Text(), *end = output.End();
    int state = 0;
    bool pending = false;   // an entry waits for its name
    auto lineEnd = [&](const char *q) {
        const char *nl = (const char *)memchr(q, '\n', (size_t)(end - q));
        return nl ? nl : end;
    };
    // Each turn handles one line. A break from the switch moves on to the next line, while
    // continue looks at the same line again in the new state. Without flag lines, "p123", "lW",
    // "n/r/db.have" pass through states 0, 1, 2 and 3 and give the entry W with the name
    // "db.have".
    while (p < end) {
        const char *le = lineEnd(p);
        const char *next = le < end ? le + 1 : end;
        switch (state) {
        case 0:
            if (*p != 'p') goto fail;
            state = 1;
            continue;   // the digits follow on this line
        case 1: {
            const char *q = p + 1;
            while (q < le && *q >= '0' && *q <= '9') q++;
            if (q != le) goto fail;
            state = flagLines ? 5 : 2;
            break;
        }
        case 2:
            if (*p != 'l' || le - p != 2) goto fail;
            pending = false;
            // A blank lock character means the file is not locked. Its name line must still
            // follow, but is read without storing anything.
            if (p[1] != ' ') {
                out.push_back({p[1], StrBuf()});
                pending = true;
                if (Tunables::Get(DT_DMC) >= 3) DebugPrintf("Found a lock line with char '%c'\n", p[1]);
            }
            state = 3;
            break;
        case 3:
            if (*p != 'n') goto fail;
            if (pending) {
                out.back().name.Set(p + 1, (int)(le - p - 1));
                ShortName(out.back().name);
                if (Tunables::Get(DT_DMC) >= 3)
                    DebugPrintf("Found a name line with name '%s'\n", out.back().name.Text());
            }
            pending = false;
            state = flagLines ? 5 : 2;
            break;
        case 4:   // the name line after a flag line
            if (*p != 'n') goto fail;
            state = 3;
            continue;
        case 5:
            // A flag word that does not begin with "0x4" adds no entry, yet state 4 still demands
            // its name line.
            if (*p == 'G') {
                pending = false;
                if (le - p >= 4 && !strncmp(p + 1, "0x4", 3)) {
                    out.push_back({'L', StrBuf()});
                    pending = true;
                    if (Tunables::Get(DT_DMC) >= 3) DebugPrintf("Found a file flags lock\n");
                }
                state = 4;
                break;
            }
            if (*p == 'n') {
                state = 3;
                continue;
            }
            goto fail;
        }
        p = next;
    }
    return true;
fail:
    if (Tunables::Get(DT_DMC) >= 1)
        DebugPrintf("Failing at state %d at '%s'\n", state, StrBuf(p, (int)(end - p)).Text());
    return false;
}

void DmMonitorData::Search(int pid) {
    // Cleared before the early returns, so that a failed search cannot show the locks of the
    // process asked about before.
    lockText.Clear();
    locks.clear();
    if (opts.lsof.IsEmpty()) return;
    StrBuf command(opts.lsof);
    // The form is recognised from the option already in the configured command; with neither form
    // present, the lock-line option is added.
    bool flagLines = false;
    if (strstr(command.Text(), "-F pln")) flagLines = false;
    else if (strstr(command.Text(), "-F pGn")) flagLines = true;
    else command << " -F pln ";
    command << " -p " << pid;
    PipedCommand run;
    StrBuf output;
    Error local;
    int status = run.RunText(command, StrRef(""), output, &local);
    // The program's failure stays in the local error and the caller sees just an empty result.
    if (local.Test() || status < 0) return;
    if (Tunables::Get(DT_DMC) >= 3) DebugPrintf("LSOF(%d): %s\n", pid, output.Text());
    std::vector<Lock> found;
    bool ok = ParseLocks(output, flagLines, found);
    // Entries are stored before the outcome is tested: after a parse that broke off, TagLocks
    // still reports those found, while the lock text stays empty.
    locks = found;
    if (!ok) return;
    for (size_t i = 0; i < locks.size(); i++) {
        if (i) lockText << ",";
        lockText << locks[i].name << "(" << StrBuf(&locks[i].kind, 1) << ")";
        if (Tunables::Get(DT_DMC) >= 3) DebugPrintf("   %d %c: %s\n", (int)i, locks[i].kind, locks[i].name.Text());
    }
}

void DmMonitorData::FindLocks(int pid) { Search(pid); }

// Runs the search again for this process, so LockText changes along with the entries.
void DmMonitorData::TagLocks(StrDict *vars, int pid) {
    Search(pid);
    for (const Lock &l : locks) {
        StrBuf item;
        item << l.name << "(" << StrBuf(&l.kind, 1) << ")";
        vars->SetVar("lockinfo", item);
    }
}
