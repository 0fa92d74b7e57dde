/*
 * Turns "serverlog." settings into logs, writes events to them and renames full files to numbered
 * ones. ServerLogList::SetProperty stores each setting in the ServerLog for its number; FinishAll
 * has to follow, as it fills in defaults and enables the logs. LogEvent writes under a shared
 * lock, where a log that reaches its size limit only marks itself; the list then rotates marked
 * logs under the exclusive lock. Rotation numbers come from a directory scan, or from a counter
 * once InstallCounters has attached a hook.
 */
#include "server/frame/slog.h"

#include <cstdlib>
#include <cstring>

#include "dm/dm.h"
#include "server/frame/serverlocks.h"
#include "support/debug.h"
#include "sys/filesys.h"
#include "sys/pathsys.h"

namespace {

struct NamedMask {
    const char *name;
    uint32_t mask;
};

// Sets bit t for each event type t, so Bits({0, 1, 2, 14}) is 0x4007. A type has to be below 32,
// the width of the mask.
constexpr uint32_t Bits(std::initializer_list<int> types) {
    uint32_t m = 0;
    for (int t : types) m |= 1u << t;
    return m;
}

constexpr uint32_t allTypes = (1u << LE_COUNT) - 1;

// Default events by the file's base name.
const NamedMask classes[] = {
    // clang-format off
    {"commands", Bits({0, 1, 2, 14})},
    {"errors", Bits({4, 5})},
    {"audit", Bits({6, 13})},
    {"auditsize", Bits({18, 13})},
    {"events", Bits({12})},
    {"track", Bits({7, 8, 9, 14})},
    {"triggers", Bits({11})},
    {"user", Bits({10})},
    {"integrity", Bits({15})},
    {"auth", Bits({16})},
    {"route", Bits({17})},
    {"all", allTypes & ~Bits({3})},
    // clang-format on
};

// Items of "serverlog.events.N".
const NamedMask eventNames[] = {
    // clang-format off
    {"command-start", Bits({0})},
    {"command-compute", Bits({1, 14})},
    {"command-end", Bits({2})},
    {"errors", Bits({5})},
    {"errors-failed", Bits({4, 5})},
    {"errors-all", Bits({3, 4, 5})},
    {"event", Bits({12})},
    {"audit", Bits({6, 13})},
    {"audit-size", Bits({18, 13})},
    {"track", Bits({7, 8, 9, 14})},
    {"triggers", Bits({11})},
    {"user", Bits({10})},
    {"integrity", Bits({15})},
    {"auth", Bits({16})},
    {"route", Bits({17})},
    {"all", allTypes},
    // clang-format on
};

// FormatOf returns the index plus one, so the order here has to follow the LF_ constants.
const char *const formatWords[] = {"txt", "csv", "xml", "json", "jnl"};   // log types 1 to 5

const char *const reservedCounters[] = {
    "change",          "job",       "journal",          "tangent", "traits",   "upgrade", "maxCommitChange",
    "masterGenNumber", "minClient", "minClientMessage", "monitor", "security", "unicode",
};

int FormatOf(const StrPtr &word) {
    for (int i = 0; i < 5; ++i)
        if (word == formatWords[i]) return i + 1;
    return LF_NONE;
}

// An optional sign followed by at least one digit, nothing else.
bool SignedDigits(const char *p, int len) {
    int i = 0;
    if (i < len && (p[i] == '-' || p[i] == '+')) i++;
    // A lone "-" or an empty text ends here, having no digit; "-5" and "+5" pass.
    if (i == len) return false;
    for (; i < len; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

}   // namespace

// ---- counter hook -----------------------------------------------------

int ServerLogCounterHook::NextNumber(Error *e) {
    // NextCounter gives the raised value: a counter at 12 goes to 13 and 12 is returned. The 0
    // returned on failure is also a valid number, so callers have to look at e.
    int next = dm->NextCounter(counter, 0, e);
    return e->Test() ? 0 : next - 1;
}

int ServerLogCounterHook::CurrentNumber(Error *e) { return dm->GetCounterInt(counter, 0, e); }

// ---- definition -------------------------------------------------------

void ServerLog::SetFile(const StrPtr &p) {
    output.reset(new ErrorLog("Varnholt server"));
    output->SetLog(StrBuf(p).Text());
    ParsePath(p);
}

void ServerLog::SetFormat(const StrPtr &word) {
    int f = FormatOf(word);
    if (f != LF_NONE) format = f;
}

// Tries the names, then a type number, and adds to the bits already set; other text is ignored.
// "errors" here means type 5 alone, while a file named errors gets 4 and 5 by default.
void ServerLog::AddEventName(const StrPtr &item) {
    for (const NamedMask &n : eventNames) {
        if (item == n.name) {
            eventMask |= n.mask;
            return;
        }
    }
    if (SignedDigits(item.Text(), item.Length())) {
        int64_t t = item.Atoi64();
        // SignedDigits lets "-1" through, so the range is tested before the shift.
        if (t >= 0 && t < LE_COUNT) eventMask |= 1u << t;
    }
}

void ServerLog::SetEvents(const StrPtr &list) {
    // The list is the whole set: a reload that changes it drops what an
    // earlier load gave.
    eventMask = 0;
    const char *p = list.Text();
    const char *end = list.End();
    // "command-end, 12" gives bits 2 and 12, mask 0x1004. Empty items are skipped, and a list that
    // yields no bit leaves 0, which Finish replaces with the default.
    while (p <= end) {
        const char *comma = (const char *)memchr(p, ',', (size_t)(end - p));
        const char *itemEnd = comma ? comma : end;
        StrBuf item(p, (int)(itemEnd - p));
        item.TrimBlanks();
        if (!item.IsEmpty()) AddEventName(item);
        if (!comma) break;
        p = comma + 1;
    }
}

// A reserved name leaves an earlier counter setting in place.
void ServerLog::SetCounter(const StrPtr &counterName) {
    for (const char *r : reservedCounters)
        if (counterName == r) return;
    counter.Set(counterName);
}

// Splits "logs/commands.csv" into directory "logs", base name "commands" and extension "csv", the
// parts that rotated names are built from and matched against.
void ServerLog::ParsePath(const StrPtr &p) {
    path.Set(p);
    const char *t = p.Text();
    int len = p.Length();
    int dot = -1;
    int baseStart = 0;
    // The first character is a separator only when it is the root.
    for (int i = len - 1; i >= 0; --i) {
        // A dot at index 0 is not looked at, so ".log" is all base name and has no extension.
        if (i == 0 && !IsSep(t[0])) break;
        if (t[i] == '.' && dot < 0) dot = i;
        else if (IsSep(t[i])) {
            baseStart = i + 1;
            break;
        }
    }
    if (dot >= 0 && dot < baseStart) dot = -1;
    hasDot = dot >= 0;
    baseName.Set(t + baseStart, (hasDot ? dot : len) - baseStart);
    if (hasDot) extension.Set(t + dot + 1, len - dot - 1);
    else extension.Clear();
    // Only an empty name is filled, so the name property wins whether it comes before or after the
    // file.
    if (name.IsEmpty()) {
        name.Set(baseName);
        if (hasDot) name << "." << extension;
    }
    std::unique_ptr<PathSys> parent = PathSys::Create();
    parent->Set(p);
    if (!parent->ToParent()) parent->Clear();
    directory.Set(parent->IsEmpty() ? StrRef(".") : StrRef(*parent));
}

// "audit.json" gets json from its extension; "audit.log" matches no word and becomes csv.
void ServerLog::DefaultFormat() {
    format = FormatOf(extension);
    if (format == LF_NONE) format = LF_CSV;
}

// A base name that is not listed leaves the mask as it was. Coming from Finish that is 0, so the
// log is enabled but takes no event.
void ServerLog::DefaultEvents() {
    for (const NamedMask &c : classes)
        if (baseName == c.name) eventMask = c.mask;
}

// Has to run after the log's properties are set: the defaults depend on the path and fill only
// what is still unset. A log without a path, such as one created to fill a gap in the numbers,
// stays disabled.
void ServerLog::Finish() {
    if (path.IsEmpty()) return;
    if (format == LF_NONE) DefaultFormat();
    if (eventMask == 0) DefaultEvents();
    enabled = true;
}

// A null event asks whether the log takes anything at all. The remainder keeps the shift within
// the 32 bits of the mask.
bool ServerLog::Accepts(const DmLoggable *event) const {
    if (!event) return eventMask != 0;
    return (eventMask >> (event->EventType() % 32)) & 1;
}

int64_t ServerLog::Size() { return enabled && output ? output->Size() : 0; }

void ServerLog::RotatedPath(StrBuf &out, int n) const {
    out.Set(directory);
    // A directory that already ends in a separator, such as the root, gets no second one.
    if (!directory.EndsWith("/") && !directory.EndsWith("\\")) out << separator;
    out << baseName;
    if (n >= 0) out << "-" << n;
    if (hasDot) out << "." << extension;
}

void ServerLog::BuildName(StrBuf &out, int n) const {
    if (directory == ".") {
        out.Set(baseName);
        if (n >= 0) out << "-" << n;
        if (hasDot) out << "." << extension;
        return;
    }
    RotatedPath(out, n);
}

// Reverses BuildName: cuts the text into directory, base, number and extension and compares all
// but the number. "logs/commands-12.csv" gives 12 for the log "logs/commands.csv". n is written
// only after the other parts have matched.
bool ServerLog::MatchName(const StrPtr &fileName, int &n) const {
    const char *t = fileName.Text();
    int len = fileName.Length();
    int dot = -1, slash = -1;
    for (int i = len - 1; i >= 0; --i) {
        if (i == 0 && !IsSep(t[0])) break;
        if (IsSep(t[i])) {
            slash = i;
            break;
        }
        if (t[i] == '.' && dot < 0) dot = i;
    }
    int baseStart = slash + 1;
    int baseEnd = dot >= 0 ? dot : len;
    int dash = -1;
    for (int i = baseEnd - 1; i > baseStart; --i) {
        if (t[i] == '-') {
            dash = i;
            break;
        }
    }
    int number = 0;
    bool numbered = false;
    // A last dash without a number after it belongs to the base name, as in "my-log.csv".
    if (dash >= 0 && SignedDigits(t + dash + 1, baseEnd - dash - 1)) {
        number = (int)strtol(t + dash + 1, nullptr, 10);
        numbered = true;
        baseEnd = dash;
    }
    // A file name given without a directory matches whatever directory the log has.
    if (slash >= 0) {
        StrRef dir(t, slash == 0 ? 1 : slash);
        if (dir.SCompare(directory)) return false;
    }
    if (StrRef(t + baseStart, baseEnd - baseStart).SCompare(baseName)) return false;
    StrRef ext = dot >= 0 ? StrRef(t + dot + 1, len - dot - 1) : StrRef("");
    if (ext.SCompare(extension)) return false;
    if (numbered) n = number;
    return true;
}

// ---- writing and rotation ---------------------------------------------

int ServerLog::Log(DmLoggable &event, int noRotate, int type) {
    if (type < 0) type = event.EventType();
    if (!enabled || !((eventMask >> (type % 32)) & 1)) return 0;
    StrBuf text;
    event.Format(text, format);
    if (output) output->LogWrite(text);
    // Only marks the log, since LogEvent holds the lock shared at this point. The size is read
    // after the write, so the last entry can take a file past its limit.
    if (!noRotate && sizeLimit > 0 && output && output->Size() >= sizeLimit) rotationDue = true;
    return 1;
}

void ServerLog::Rotate(Error *e) {
    if (!enabled || !output) return;
    int64_t size = output->Size();
    // LogEvent releases the shared lock before it takes the exclusive one, so the file may have
    // been rotated in between; a size back under the limit shows that. An unmarked log skips this
    // test and is rotated at any size above 0.
    if (rotationDue) {
        rotationDue = false;
        if (sizeLimit > 0 && size < sizeLimit) return;
    }
    if (size == 0) return;
    int n = hook ? hook->NextNumber(e) : NextNumberAndPrune(e);
    // A failed scan or counter yields 0, so going on would reuse that number. The file stays in
    // place, and a later entry that finds it over the limit marks it again.
    if (e->GetSeverity() >= E_WARN) return;
    // With a counter, the scan only supplies the lowest file to delete. If it fails, lowest is -1
    // and Prune does nothing.
    if (hook && retain > 0) {
        int lowest = -1, highest = -1;
        Error scan;
        ScanRotated(lowest, highest, &scan);
        Prune(lowest, n);
    }
    StrBuf target;
    RotatedPath(target, n);
    output->Rename(target.Text(), e);
}

// The number the active file will get when it is next rotated, or -1 when that cannot be found
// out.
int ServerLog::CurrentNumber(Error *e) {
    int n = hook ? hook->CurrentNumber(e) : NextNumber(e);
    return e->GetSeverity() >= E_WARN ? -1 : n;
}

void ServerLog::ScanRotated(int &lowest, int &highest, Error *e) {
    lowest = highest = -1;
    std::unique_ptr<FileSys> dir(FileSys::Create(FST_TEXT));
    dir->Set(directory);
    Error scan;
    std::unique_ptr<StrArray> names(dir->ScanDir(&scan));
    if (scan.GetSeverity() >= E_WARN || !names) {
        if (scan.Test()) *e = scan;
        return;
    }
    int bl = baseName.Length();
    int el = hasDot ? extension.Length() + 1 : 0;
    for (int i = 0; i < names->Count(); ++i) {
        const StrBuf &nm = *names->Get(i);
        const char *t = nm.Text();
        int len = nm.Length();
        // The length test comes first so that the comparisons stay inside the name.
        if (len < bl + 1 + el || memcmp(t, baseName.Text(), (size_t)bl) || t[bl] != '-') continue;
        if (hasDot && (t[len - el] != '.' || memcmp(t + len - el + 1, extension.Text(), (size_t)el - 1))) continue;
        const char *num = t + bl + 1;
        // For "commands-12.csv" this is 15 - 4 - 8 - 1 = 2 digits.
        int numLen = len - el - bl - 1;
        if (!SignedDigits(num, numLen)) continue;
        int v = (int)strtol(num, nullptr, 10);
        if (lowest < 0 || v < lowest) lowest = v;
        if (v > highest) highest = v;
    }
}

int ServerLog::NextNumber(Error *e) {
    int lowest, highest;
    ScanRotated(lowest, highest, e);
    // Without rotated files highest is -1, so numbering starts at 0.
    return highest + 1;
}

int ServerLog::NextNumberAndPrune(Error *e) {
    int lowest, highest;
    ScanRotated(lowest, highest, e);
    int n = highest + 1;
    Prune(lowest, n);
    return n;
}

// Deletes first to last - retain, where last is the number about to be used. With first 8, last 12
// and retain 3, files 8 and 9 go, leaving 10, 11 and the coming 12.
void ServerLog::Prune(int first, int last) {
    if (first < 0 || retain <= 0 || last < first + retain) return;
    for (int i = first; i <= last - retain; ++i) {
        StrBuf p;
        RotatedPath(p, i);
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(p);
        // Numbers can have gaps, and a file that cannot be deleted must not stop the rotation.
        Error ignored;
        f->Unlink(&ignored);
    }
}

// ---- the list ---------------------------------------------------------

void ServerLogList::SetProperty(const StrPtr &var, const StrPtr &value) {
    static const char prefix[] = "serverlog.";
    const int pl = (int)sizeof(prefix) - 1;
    if (!var.StartsWith(prefix, pl)) return;
    const char *p = var.Text() + pl;
    const char *dot = (const char *)memchr(p, '.', (size_t)(var.End() - p));
    if (!dot) return;
    StrBuf property(p, (int)(dot - p));
    long n = strtol(dot + 1, nullptr, 10);
    // The upper bound also limits the loop below, which adds an empty log for each missing number:
    // "serverlog.file.3" as the first variable creates three and sets the one at index 2.
    if (n < 1 || n > 500) return;
    while (Count() < n) logs.emplace_back(new ServerLog);
    ServerLog &log = *logs[(size_t)n - 1];
    if (property == "file") log.SetFile(value);
    else if (property == "events") log.SetEvents(value);
    else if (property == "format") log.SetFormat(value);
    else if (property == "name") log.SetName(value);
    else if (property == "maxmb") log.SetMaxMb((int)strtol(StrBuf(value).Text(), nullptr, 10));
    else if (property == "retain") log.SetRetain((int)strtol(StrBuf(value).Text(), nullptr, 10));
    else if (property == "counter") log.SetCounter(value);
    else DebugPrintf("Unknown serverlog property %s\n", property.Text());
}

void ServerLogList::FinishAll() {
    for (auto &l : logs) l->Finish();
}

int ServerLogList::EnabledCount() const {
    int n = 0;
    for (auto &l : logs) n += l->Enabled();
    return n;
}

bool ServerLogList::NoneAccepts(const DmLoggable *event) const {
    for (auto &l : logs)
        if (l->Enabled() && l->Accepts(event)) return false;
    return true;
}

bool ServerLogList::NoRotationDue() const {
    for (auto &l : logs)
        if (l->Enabled() && l->RotationDue()) return false;
    return true;
}

int ServerLogList::LogEvent(DmLoggable &event, int noRotate, ServerLocks *locks) {
    if (logs.empty() || NoneAccepts(&event)) return 0;
    // Every log is offered the type the event came with, whatever a
    // tracking event's Format leaves it at.
    const int type = event.EventType();
    // Shared mode lets several writers append at once while keeping a rename from happening under
    // them.
    if (locks) locks->LockLogRotateShared();
    int count = 0;
    for (auto &l : logs) count += l->Log(event, noRotate, type);
    if (locks) locks->UnlockLogRotate();
    if (count == 0 || NoRotationDue()) return count;
    if (locks) locks->LockLogRotateExclusive();
    for (auto &l : logs) {
        if (!l->RotationDue()) continue;
        // The event is already written, so a failed rotation is not reported to the caller.
        Error dropped;
        l->Rotate(&dropped);
    }
    if (locks) locks->UnlockLogRotate();
    return count;
}

// Rotates the enabled logs with this name or path, or all enabled logs when logName is null. A
// failure does not stop the others, and e keeps the first one.
void ServerLogList::Rotate(const StrPtr *logName, ServerLocks *locks, Error *e) {
    if (!logs.empty() && locks) locks->LockLogRotateExclusive();
    int rotated = 0;
    for (auto &l : logs) {
        if (!l->Enabled()) continue;
        if (logName && logName->SCompare(l->Name()) && logName->SCompare(l->Path())) continue;
        Error one;
        l->Rotate(&one);
        // A log skipped because its file is empty counts too, so naming it does not end in
        // NoSuchLogfile.
        if (one.GetSeverity() < E_WARN) rotated++;
        else if (e->GetSeverity() < E_WARN) *e = one;
    }
    if (e->GetSeverity() < E_WARN && logName && !rotated) e->Set(MsgSlog::NoSuchLogfile) << *logName;
    if (!logs.empty() && locks) locks->UnlockLogRotate();
}

// The first enabled log that fits by name, path or file name wins; null means none did. Whether a
// rotated file exists is not checked.
ServerLog *ServerLogList::Find(const StrPtr &logName, StrBuf &outPath, int &number) {
    number = -1;
    for (auto &l : logs) {
        if (!l->Enabled()) continue;
        Error e;
        if (!logName.SCompare(l->Name()) || !logName.SCompare(l->Path())) {
            outPath.Set(l->Path());
            number = l->CurrentNumber(&e);
            return l.get();
        }
        int n = -1;
        if (!l->MatchName(logName, n)) continue;
        int current = l->CurrentNumber(&e);
        // The current number stands for the active file: when 11 is the highest rotated file,
        // "commands-12.csv" means "commands.csv".
        if (n < 0 || n == current) {
            number = current;
            outPath.Set(l->Path());
        } else {
            number = n;
            l->BuildName(outPath, n);
        }
        return l.get();
    }
    return nullptr;
}

// Returns a size in bytes. 0 can also mean a null name, no match or a rotated file that does not
// exist; number stays -1 in the first two cases.
int64_t ServerLogList::Stat(const StrPtr *logName, StrBuf &outPath, int &number) {
    number = -1;
    if (!logName) return 0;
    for (auto &l : logs) {
        if (!l->Enabled()) continue;
        Error e;
        if (!logName->SCompare(l->Name()) || !logName->SCompare(l->Path())) {
            outPath.Set(l->Path());
            number = l->CurrentNumber(&e);
            return l->Size();
        }
        int n = -1;
        if (!l->MatchName(*logName, n)) continue;
        int current = l->CurrentNumber(&e);
        if (n < 0) n = current;
        number = n;
        l->BuildName(outPath, n);
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        StrBuf full;
        // outPath can lack the directory, so the file itself is looked up by its full path.
        l->RotatedPath(full, n);
        f->Set(full);
        if (f->Stat() & FSF_EXISTS) return f->GetSize();
        if (n == current) {
            outPath.Set(l->Path());
            return l->Size();
        }
        return 0;
    }
    return 0;
}

void ServerLogList::InstallCounters(Dm *dm, Error *e) {
    for (auto &l : logs) {
        if (l->Counter().IsEmpty()) continue;
        int value = dm->GetCounterInt(l->Counter(), 0, e);
        if (e->Test()) return;
        if (value == 0) {
            // Without a hook CurrentNumber scans the files. If 12 is the highest, the counter
            // starts at 13 and the next rotation does not reuse a number.
            l->SetHook(nullptr);
            Error scan;
            int n = l->CurrentNumber(&scan);
            if (n > 0) dm->SetCounterInt(l->Counter(), n, 0, 0, e);
            if (e->Test()) return;
        }
        l->SetHook(new ServerLogCounterHook(dm, l->Counter()));
    }
}

// ---- the configuration check's definition ------------------------------

namespace {

// Puts one ServerLog behind the ServerLogDef interface. SetFile goes to ParsePath alone, so no
// ErrorLog is created and checking a definition opens no log for writing.
class CheckDef : public ServerLogDef {
public:
    void SetEvents(const StrPtr &text) override { log.SetEvents(text); }
    int CapturesEvents() const override { return log.EventMask() != 0; }
    void SetFormat(const StrPtr &text) override { log.SetFormat(text); }
    int HasFormat() const override { return log.Format() != LF_NONE; }
    void SetFile(const StrPtr &p) override { log.ParsePath(p); }
    void RotatedName(StrBuf &target, int n) const override { log.BuildName(target, n); }
    int ParseRotatedName(const StrPtr &fileName, int &n) const override {
        // MatchName leaves n alone when the name has no number, so -1 marks that case.
        n = -1;
        return log.MatchName(fileName, n);
    }
    void Complete() override {
        if (log.Format() == LF_NONE) log.DefaultFormat();
        if (!log.EventMask()) log.DefaultEvents();
    }

private:
    ServerLog log;
};

}   // namespace

ServerLogDef *MakeServerLogDef() { return new CheckDef; }
