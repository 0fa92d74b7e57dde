// Configuration variables: db.config rows of (server name, variable,
// value); "any" holds the values of every server.
#include <cstring>
#include <memory>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "support/configurables.h"
#include "support/tunables.h"

namespace {

// GetConfig falls back to this server name when a server has no row of its own, and ParseConfigArg
// supplies it when the text has no "#".
const StrRef anyServer("any");
const StrRef versionVar("configurationVersion");

// A server name as stored: validated, blanks turned into "_".
void StoredServerName(StrBuf &out, const StrPtr &server, Error *e) {
    // Validation rewrites out in place, so the name is copied first and the caller's own text
    // stays as given.
    out.Set(server);
    DmvValidateName(out, VN_BLANK_TO_UNDERSCORE, e);
}

// The settings row of a name, numbered families matched by prefix only
// (the number is checked by the caller).
const ConfigurableRow *FindSetting(const StrPtr &var, StrRef &rest) {
    // Two passes, so that an exact name wins over a family whose prefix it happens to share. For
    // an exact match rest is left untouched; it is set only for a family.
    for (int i = 0; i < Configurables::Count; i++) {
        const ConfigurableRow &r = Configurables::Row(i);
        if (r.kind != CK_FAMILY && var == r.name) return &r;
    }
    for (int i = 0; i < Configurables::Count; i++) {
        const ConfigurableRow &r = Configurables::Row(i);
        int n = (int)strlen(r.name);
        if (r.kind == CK_FAMILY && var.Length() > n && var.StartsWith(r.name, n)) {
            // The name must be longer than the prefix: "startup.3" leaves "3" in rest, while a
            // bare "startup." is not matched at all.
            rest.Set(var.Text() + n, var.Length() - n);
            return &r;
        }
    }
    return nullptr;
}

}   // namespace

// A family name ("startup.") stands for every name beginning with it; the
// number is the configure command's check (CheckConfigValue).
int Dm::IsConfigurable(const StrPtr &var) {
    // The number in rest is dropped here, so "startup.0" counts as configurable even though
    // CheckConfigValue refuses it.
    StrRef rest;
    return Tunables::IsKnown(var) || FindSetting(var, rest) != nullptr;
}

// Looks for the server's own row first and then, if fallBack is set, for the "any" row. Returns 1
// only when a row was found. With neither row, value becomes "0" and the result is 0, so a caller
// can tell the default from a stored "0". Without fallBack a miss leaves value unchanged.
int Dm::GetConfig(const StrPtr &server, const StrPtr &var, StrBuf &value, int fallBack, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CONFIG, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrConfig row;
    if (!server.IsEmpty()) {
        StoredServerName(row.CFsname, server, e);
        if (!e->Test()) {
            row.CFname.Set(var);
            if (t->Get(&row, e)) {
                value.Set(row.CFvalue);
                return 1;
            }
        }
        // Reached after a bad server name or a failed read as well as after a plain miss. Without
        // this test an error would be answered with the "any" value.
        if (e->Test()) return 0;
    }
    if (!fallBack) return 0;
    row.CFsname.Set(anyServer);
    row.CFname.Set(var);
    if (t->Get(&row, e)) {
        value.Set(row.CFvalue);
        return 1;
    }
    value.Set("0");
    return 0;
}

// One more for the server's "configurationVersion", under a write lock on
// db.config already held. server is the stored form of the name, the key
// the changed row went under.
void Dm::BumpConfigVersion(void *table, const StrPtr &server, Error *e) {
    // The table comes in untyped and must be the db.config table the caller has locked for
    // writing; no lock is taken here.
    DbTable *t = (DbTable *)table;
    DmrConfig v;
    v.CFsname.Set(server);
    v.CFname.Set(versionVar);
    // A missing row counts as 0, so the first change stores 1 and a stored "7" becomes "8". A
    // failed read also gives 0, hence the error test before anything is written.
    int n = t->Get(&v, e) ? v.CFvalue.Atoi() : 0;
    if (e->Test()) return;
    // Get read into this same row, so both key fields are set again before the write.
    v.CFsname.Set(server);
    v.CFname.Set(versionVar);
    v.CFvalue.Set((int64_t)n + 1);
    t->Put(&v, e);
}

// oldValue works in two ways. With compare set it is input: the value the caller expects, and the
// write happens only if it matches. Without compare it is output and receives the value before the
// change. Null skips the extra read. Apart from the server log check the value is stored as given;
// the other value rules are in CheckConfigValue.
void Dm::SetConfig(const StrPtr &server, const StrPtr &var, const StrPtr &value, StrBuf *oldValue, int compare,
                   Error *e) {
    if (!IsConfigurable(var)) {
        e->Set(MsgDm::NoSuchConfig) << var;
        return;
    }
    // Done before the write lock is taken, because for a log file name this calls GetConfig, which
    // takes its own read lock on the same table.
    CheckServerLogConfig(var, value, e);
    if (e->Test()) return;

    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrConfig row;
    StoredServerName(row.CFsname, server, e);
    if (e->Test()) return;
    // Keeps the validated key, since row is reused as the buffer for Get below.
    StrBuf name(row.CFsname);

    if (oldValue) {
        row.CFname.Set(var);
        int found = t->Get(&row, e);
        if (e->Test()) return;
        if (compare) {
            // A missing row compares as "unset", so a caller that expects "unset" writes only if
            // there is no row yet. The message carries the value actually found.
            StrBuf current(found ? StrRef(row.CFvalue) : StrRef("unset"));
            if (current != *oldValue) {
                e->Set(MsgDm::NewValueNotSet) << var << current;
                return;
            }
        } else {
            oldValue->Set(found ? StrRef(row.CFvalue) : StrRef("0"));
        }
    }
    row.CFsname.Set(name);
    row.CFname.Set(var);
    row.CFvalue.Set(value);
    t->Put(&row, e);
    if (e->Test()) return;
    // The version goes under the same key form as the row, so a name with
    // blanks keeps one version counter.
    BumpConfigVersion(t, name, e);
}

// Removes the server's own row and never touches the "any" row unless that is the server named. A
// missing row and a row with an empty value give different errors, and in both cases the version
// is not raised.
void Dm::UnsetConfig(const StrPtr &server, const StrPtr &var, Error *e) {
    if (!IsConfigurable(var)) {
        e->Set(MsgDm::NoSuchConfig) << var;
        return;
    }
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrConfig row;
    StoredServerName(row.CFsname, server, e);
    if (e->Test()) return;
    StrBuf name(row.CFsname);
    row.CFname.Set(var);
    if (!t->Get(&row, e)) {
        // Get failed without an error, which means there is no such row. DelCounter relies on this
        // message id to report a missing counter instead.
        if (!e->Test()) e->Set(MsgDm::NoSuchConfig) << var;
        return;
    }
    if (row.CFvalue.IsEmpty()) {
        e->Set(MsgDm::ConfigNoValue) << var;
        return;
    }
    row.CFsname.Set(name);
    row.CFname.Set(var);
    t->Delete(&row, e);
    if (e->Test()) return;
    BumpConfigVersion(t, name, e);
}

// Splits "serverlog.file.3" into the property "file" and the number "3" and checks the value by
// the property. Names without the prefix or without a second dot pass unchecked, as do unknown
// properties.
void Dm::CheckServerLogConfig(const StrPtr &var, const StrPtr &value, Error *e) {
    static const char prefix[] = "serverlog.";
    // sizeof counts the closing NUL, so 11 - 1 gives the 10 characters to compare.
    const int pl = (int)sizeof(prefix) - 1;
    if (!var.StartsWith(prefix, pl)) return;
    const char *p = var.Text() + pl;
    const char *dot = (const char *)memchr(p, '.', (size_t)(var.End() - p));
    if (!dot) return;
    StrRef property(p, (int)(dot - p));
    StrRef number(dot + 1, (int)(var.End() - dot - 1));

    if (property == "maxmb" || property == "retain") {
        if (!value.IsNumeric()) { e->Set(MsgDm::LogNotNumeric) << property; }
        return;
    }
    bool events = property == "events", format = property == "format", file = property == "file";
    // Without a maker, events, format and file values cannot be tried out and are accepted; the
    // numeric check above does not depend on it.
    if (!(events || format || file) || !logDefMaker) return;

    // A throwaway definition: the value is put into it only to see whether it is understood, and
    // nothing of it is kept.
    std::unique_ptr<ServerLogDef> def(logDefMaker());
    if (events) {
        def->SetEvents(value);
        if (!def->CapturesEvents()) e->Set(MsgDm::LogNoEvents);
        return;
    }
    if (format) {
        def->SetFormat(value);
        if (!def->HasFormat()) e->Set(MsgDm::LogBadFormat);
        return;
    }
    // The file name must survive a round trip: the names made for -1 and for 1 have to parse back
    // to those same numbers, or rotated files could not be told apart later.
    def->SetFile(value);
    StrBuf plain, first;
    def->RotatedName(plain, -1);
    def->RotatedName(first, 1);
    int n1 = 0, n2 = 0;
    if (!def->ParseRotatedName(plain, n1) || n1 != -1 || !def->ParseRotatedName(first, n2) || n2 != 1) {
        e->Set(MsgDm::LogBadFile);
        return;
    }
    // The file is judged together with the events stored under the same number: "serverlog.file.3"
    // looks up "serverlog.events.3". With none stored, Complete has only the file name to work
    // from, and a definition that then captures nothing is refused.
    StrBuf evVar("serverlog.events.");
    evVar << number;
    StrBuf ev;
    if (GetConfig(configServerName, evVar, ev, 1, e)) def->SetEvents(ev);
    if (e->Test()) return;
    def->Complete();
    if (!def->CapturesEvents()) e->Set(MsgDm::LogBadFile);
}

// Splits "server#variable=value". "s1#monitor=1" gives "s1", "monitor" and "1"; "monitor=1" gives
// "any" as the server. An "=" must be there exactly when expectValue is set.
void ParseConfigArg(const StrPtr &text, StrBuf &server, StrBuf &var, StrBuf &value, int expectValue, Error *e) {
    const char *b = text.Text(), *end = text.End();
    const char *hash = (const char *)memchr(b, '#', (size_t)text.Length());
    const char *eq = (const char *)memchr(b, '=', (size_t)text.Length());
    // Only the first "#" and "=" count: "s#v=a#b" has the value "a#b", but "v=a#b" is a usage
    // error because its first "#" comes after the "=".
    if ((eq && hash && eq < hash) || (eq != nullptr) != (expectValue != 0)) {
        e->Set(MsgDm::ConfigUsage);
        return;
    }
    const char *vs = hash ? hash + 1 : b;
    const char *ve = eq ? eq : end;
    // "#monitor" gives an empty server name, not "any"; ConfigRequireServerName refuses both.
    if (hash) server.Set(b, (int)(hash - b));
    else server.Set(anyServer);
    var.Set(vs, (int)(ve - vs));
    if (eq) value.Set(eq + 1, (int)(end - eq - 1));
    else value.Clear();
    server.TrimBlanks();
    var.TrimBlanks();
    value.TrimBlanks();
}

// Accepts digits alone, digits with one size letter, or a percentage below 100: "64" and "64M"
// pass, "64MB" and "M" do not.
int IsSizeSetting(const StrPtr &text) {
    int i = 0, n = text.Length();
    while (i < n && text[i] >= '0' && text[i] <= '9') i++;
    if (i == 0) return 0;
    if (i == n) return 1;
    if (i != n - 1) return 0;
    switch (text[i]) {
    case 'K':
    case 'k':
    case 'M':
    case 'm':
    case 'G':
    case 'g':
    case 'T':
    case 't': return 1;
    case '%': {
        int64_t v = 0;
        // Stops as soon as v reaches 100, so a long run of digits cannot overflow. "099%" gives 99
        // and passes; "100%" is refused.
        for (int j = 0; j < i && v < 100; j++) v = v * 10 + (text[j] - '0');
        return v < 100;
    }
    default: return 0;
    }
}

// Returns nonzero if e holds an error, including one set earlier. That early return keeps a value
// error already reported from being replaced by the server name error.
int ConfigRequireServerName(const StrPtr &server, const StrPtr &var, Error *e) {
    if (e->Test()) return 1;
    if (server.IsEmpty() || server == anyServer) { e->Set(MsgDm::ConfigAllServers) << var; }
    return e->Test();
}

// The first matching name decides and the rest is skipped, so the names spelled out here take
// precedence over the settings table. value is rewritten only for "minClient", which is stored in
// its normalized form. A name that matches nothing passes.
void CheckConfigValue(const StrPtr &server, const StrPtr &var, StrBuf &value, int releaseFlag, Error *e) {
    auto bad = [&]() { e->Set(MsgDm::ConfigBadValue) << var << value; };
    if (var == "minClient") {
        StrBuf normal;
        ParseMinClientRelease(normal, value, releaseFlag, e);
        if (!e->Test()) value.Set(normal);
        return;
    }
    if (var == "Q9NAME") {
        StrBuf copy(value);
        DmvValidateName(copy, VN_BLANK_TO_UNDERSCORE, e);
        ConfigRequireServerName(server, var, e);
        return;
    }
    if (var == "Q9TARGET") {
        if (!memchr(value.Text(), ':', (size_t)value.Length())) { e->Set(MsgDm::UnknownReplTarget) << value; }
        return;
    }
    if (var == "db.replication") {
        if (value != "readonly" && value != "update") { e->Set(MsgDm::UnknownReplMode) << value; }
        ConfigRequireServerName(server, var, e);
        return;
    }
    if (var == "lbr.replication") {
        static const char *const modes[] = {"none", "readonly", "ondemand", "update", "shared", "cache"};
        bool ok = false;
        for (const char *m : modes) ok = ok || value == m;
        if (!ok) { e->Set(MsgDm::UnknownReplMode) << value; }
        ConfigRequireServerName(server, var, e);
        return;
    }
    if (var == "unicode" || var == "Q9JOURNAL" || var == "Q9ROOT") {
        e->Set(MsgDm::ConfigNoChange) << var;
        return;
    }
    if (var == "auth.default.method") {
        int method = 0;
        // Parsed only for the error; the resulting method number is dropped.
        DmvParseUserAuth(method, value, e);
        return;
    }
    StrRef rest;
    // A name that is both in this table and a tunable is judged by its kind here and never reaches
    // the tunable check.
    if (const ConfigurableRow *r = FindSetting(var, rest)) {
        switch (r->kind) {
        case CK_FAMILY: {
            int64_t n = 0;
            // Stops once n passes 1000, so "99999" ends at 9999 instead of running on towards
            // overflow. This is right only while FamilyMax is not above 1000.
            for (int i = 0; i < rest.Length() && rest[i] >= '0' && rest[i] <= '9' && n <= 1000; i++)
                n = n * 10 + (rest[i] - '0');
            if (n < 1 || n > Configurables::FamilyMax) bad();
            break;
        }
        case CK_SIZE:
            if (!IsSizeSetting(value)) bad();
            break;
        case CK_NUMBER:
            if (!value.IsNumeric()) bad();
            break;
        default: break;
        }
        return;
    }
    if (Tunables::IsKnown(var)) {
        if (!Tunables::CheckValue(value)) bad();
        return;
    }
}
