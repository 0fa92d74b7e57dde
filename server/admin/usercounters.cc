// "counter", "key", "counters" and "keys": named values in db.counters
// and db.nameval. Keys are the counter functions acting on db.nameval with
// key wording; five counters are configuration variables of "any" (the data
// manager hides the difference).
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcounterstep.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/reports/dmcounterslist.h"
#include "map/msgmap.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/dispatch.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// An optional sign and digits.
bool Numeric(const StrPtr &v) {
    const char *p = v.Text();
    if (*p == '-' || *p == '+') p++;
    // An empty value and a lone sign both stop here: "-" has nothing left once the sign is
    // skipped. "-12" goes on and passes, while "1.5" fails in the loop at its dot.
    if (!*p) return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

struct CounterRun {
    Rh *rh;
    bool keys;       // acts on db.nameval
    bool keyWords;   // "key" wording (the key functions)
    bool verbose;
    bool force;

    // The outcome of one value: an error goes to the client as it is;
    // otherwise messages to untagged clients, one record to tagged ones.
    void Report(Error *e, const StrPtr &name, const StrPtr *value, const StrPtr *oldValue, const ErrorId *message,
                const StrPtr *messageValue) {
        // Warnings do not stop here, so a value that came with one is still reported as a success.
        if (e->GetSeverity() > E_WARN) {
            rh->ReportError(e);
            return;
        }
        if (rh->taggedOutput && rh->clientLevel >= ClientLevels::TaggedCommands) {
            e->Clear();
            // A deletion passes no value, so a tagged client gets no record for it; it hears of a
            // deletion only when that fails.
            if (value) {
                rh->SetVar(keyWords ? "key" : "counter", name);
                rh->SetVar("value", *value);
                if (verbose && oldValue) rh->SetVar("oldValue", *oldValue);
                rh->Invoke("client-FstatInfo");
            }
            return;
        }
        if (message) {
            Error out;
            out.Set(*message) << (messageValue ? *messageValue : name);
            // The messages are told apart by address, so callers must pass the MsgCounters objects
            // themselves and not copies. These two take the old value as a second parameter; the
            // others take one.
            if (message == &MsgCounters::CounterSetWas || message == &MsgCounters::KeySetWas)
                out << (oldValue ? *oldValue : StrRef("0"));
            rh->ReportError(&out);
        }
    }

    void Set(const StrPtr &name, const StrPtr &given, Error *e) {
        StrBuf value(given);
        // A release given for minClient is turned into a protocol level first, and that level is
        // what is stored and reported. A key that happens to be called minClient is stored as
        // typed.
        if (!keys && name == "minClient") {
            StrBuf level;
            ParseMinClientRelease(level, given, rh->clientLevel, e);
            if (e->Test()) return Report(e, name, nullptr, nullptr, nullptr, nullptr);
            value.Set(level);
        }
        StrBuf old;
        // With the fourth argument 0 the buffer is there to receive the old value, and is passed
        // only when -v will show it. CompareAndSet passes 1 and fills the same buffer beforehand.
        rh->dm->SetCounter(name, value, verbose ? &old : nullptr, 0, force, keys, e);
        const ErrorId *m = keyWords ? (verbose ? &MsgCounters::KeySetWas : &MsgCounters::KeySet)
                                    : (verbose ? &MsgCounters::CounterSetWas : &MsgCounters::CounterSet);
        Report(e, name, &value, verbose ? &old : nullptr, m, nullptr);
    }

    void Delete(const StrPtr &name, Error *e) {
        rh->dm->DelCounter(name, force, keys, keyWords, e);
        Report(e, name, nullptr, nullptr, keyWords ? &MsgCounters::KeyDeleted : &MsgCounters::CounterDeleted, nullptr);
    }

    void Read(const StrPtr &name, Error *e) {
        StrBuf value;
        rh->dm->GetCounter(name, value, keys, e);
        // The value also takes the place of the name in the message, so an untagged client gets
        // the value without its name.
        Report(e, name, &value, nullptr, &MsgCounters::Value, &value);
    }

    // Read and write under one lock set, so nothing changes the value in
    // between.
    void Increment(const StrPtr &name, Error *e) {
        StrBuf old, next;
        // Configuration counters are stepped through the data manager's own read and write calls,
        // as they are variables and not rows of the counter table. A value of "41" is written back
        // as "42"; an empty or non-numeric one is refused before any conversion.
        if (!keys && Dm::IsConfigCounter(name)) {
            rh->dm->GetCounter(name, old, 0, e);
            if (!e->Test() && !Numeric(old)) NotNumeric(name, e);
            if (!e->Test()) {
                next.Set(StrNum(old.Atoi64() + 1));
                rh->dm->SetCounter(name, next, nullptr, 0, force, 0, e);
            }
        } else {
            // The validated copy is what gets checked and incremented, while messages keep the
            // name as the user typed it.
            StrBuf stored(name);
            DmvValidateName(stored, VN_BLANK_TO_UNDERSCORE, e);
            // This must follow validation, so that the name tested for protection is the very one
            // that will be changed. Keys have no such protection, and -f lifts it for counters.
            if (!e->Test() && !keys && Dm::IsProtectedCounter(stored) && !force)
                e->Set(MsgDm::DangerousCounter) << name;
            if (!e->Test()) {
                switch (DmIncrementCounter(rh->dm, stored, keys, old, next, e)) {
                case DmCounterStep::NotNumeric: NotNumeric(name, e); break;
                case DmCounterStep::TooLarge: e->Set(MsgDm::NegativeCounter) << name; break;
                case DmCounterStep::Done: break;
                }
            }
        }
        if (e->Test()) return Report(e, name, nullptr, nullptr, nullptr, nullptr);
        // Untagged clients get two messages with -v, for 41 stepped to 42 first the old value 41
        // and then 42. Tagged clients are left out here because Report puts both into one record,
        // as value and oldValue.
        if (verbose && !(rh->taggedOutput && rh->clientLevel >= ClientLevels::TaggedCommands)) {
            Error was;
            was.Set(keyWords ? MsgCounters::KeySetWas : MsgCounters::CounterSetWas) << name << old;
            rh->ReportError(&was);
        }
        Report(e, name, &next, &old, &MsgCounters::Value, &next);
    }

    void NotNumeric(const StrPtr &name, Error *e) {
        // Only sets the error; Increment sends it through Report, so it reaches the client once.
        e->Set(keyWords ? MsgCounters::KeyNotNumeric : MsgCounters::CounterNotNumeric) << name;
    }

    void CompareAndSet(const StrPtr &name, const StrPtr &from, const StrPtr &to, Error *e) {
        // A copy, because SetCounter takes a buffer it may write to and from is const. The 1 in
        // the call makes this buffer the expected value.
        StrBuf expected(from);
        rh->dm->SetCounter(name, to, &expected, 1, force, keys, e);
        Report(e, name, &to, nullptr, keyWords ? &MsgCounters::KeySet : &MsgCounters::CounterSet, nullptr);
    }
};

}   // namespace

void userCounter(Rh *rh, Error *e) {
    StrPtr *funcV = rh->GetVar("func", e);
    if (e->Test()) return;
    const bool keyFunc = *funcV == "user-key";
    const ErrorId &usage = keyFunc ? MsgCounters::KeyUsage : MsgCounters::CounterUsage;
    RhArgs a(rh);
    static const int codes[] = {'d', 'f', 'i', 'v', LO_FROM, LO_TO};
    a.Parse(codes, "dfiumv", Options::ONE | Options::TWO | Options::THREE | Options::MORE, usage, e);
    if (e->Test()) return;
    const bool del = a.opts['d'], inc = a.opts['i'], multi = a.opts['m'], verbose = a.opts['v'], force = a.opts['f'];
    const StrPtr *from = a.opts[LO_FROM];
    const StrPtr *to = a.opts[LO_TO];
    const bool keys = keyFunc || a.opts['u'];
    const bool hasValue = a.argc == 2;

    // Refused are -f on keys, -v without a value or an increment, -m with an odd number of
    // arguments, and more than two arguments without -m. The from and to options must come
    // together with exactly one name, so a non-null from later implies a non-null to.
    bool bad = (force && keys) || (verbose && !hasValue && !inc) || (verbose && (multi || del)) ||
               (multi && (a.argc % 2 || del)) || (!multi && a.argc > 2) ||
               ((from || to) && !(from && to && a.argc == 1 && !inc && !verbose && !del));
    if (bad) {
        e->Set(usage);
        return;
    }
    // This also catches -i with -m, since the even count required by -m means at least two
    // arguments.
    if (inc && a.argc > 1) {
        e->Set(keyFunc ? MsgCounters::KeyIncUsage : MsgCounters::CounterIncUsage);
        return;
    }

    const bool writes = del || hasValue || inc || multi || from;
    if (rh->CheckService(writes ? SVCF_META_RW : SVCF_META_READ, e)) return;
    // The first case that holds wins. With TN_DM_KEYS_HIDE at 2 even reading a key needs PB_ADMIN;
    // at 1 a single key can still be read with PB_LIST, though userCounters then asks PB_ADMIN for
    // the list.
    DmRight bit = force                                        ? PB_SUPER
                  : keys && Tunables::Get(TN_DM_KEYS_HIDE) > 1 ? PB_ADMIN
                  : writes                                     ? PB_REVIEW
                                                               : PB_LIST;
    if (!rh->CheckPerm(bit, 1, e)) return;

    // The values follow the field order of CounterRun; four of them are bools, so a swapped pair
    // would still compile.
    CounterRun run{rh, keys, keyFunc, verbose, force};
    const StrPtr &name = a.argv[0];
    if (multi) {
        for (int i = 0; i + 1 < a.argc; i += 2) {
            // Each pair has its own error, so a failed pair is reported and the next one still
            // runs; earlier pairs are not undone.
            Error one;
            // A "-" where a name belongs deletes the name after it: "a 1 - b" sets a to 1 and
            // deletes b.
            if (a.argv[i] == "-") run.Delete(a.argv[i + 1], &one);
            else run.Set(a.argv[i], a.argv[i + 1], &one);
        }
    } else if (del) {
        run.Delete(name, e);
    } else if (hasValue) {
        run.Set(name, a.argv[1], e);
    } else if (inc) {
        run.Increment(name, e);
    } else if (from) {
        run.CompareAndSet(name, *from, *to, e);
    } else {
        run.Read(name, e);
    }
    // Report has already sent any error, so it is dropped here to keep it from being told twice.
    e->Clear();
    rh->Release(e);
}

void userCounters(Rh *rh, Error *e) {
    StrPtr *funcV = rh->GetVar("func", e);
    if (e->Test()) return;
    const bool keyFunc = *funcV == "user-keys";
    RhArgs a(rh);
    static const int codes[] = {'m', 'e'};
    a.Parse(codes, "m#ue:", Options::NONE, keyFunc ? MsgCounters::KeysUsage : MsgCounters::CountersUsage, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    const bool keys = keyFunc || a.opts['u'];
    if (!rh->CheckPerm(keys && Tunables::Get(TN_DM_KEYS_HIDE) ? PB_ADMIN : PB_LIST, 1, e)) return;

    // Name patterns: every "*" is "...".
    ViewMap patterns;
    StrBuf lastPattern;
    for (int i = 0; const StrPtr *p = a.opts.GetValue('e', 0, i); i++) {
        // Counters use the first pattern alone; keys accept several.
        if (!keys && i > 0) break;
        if (strstr(p->Text(), "**")) {
            e->Set(MsgMap::Juxtaposed) << *p;
            return;
        }
        lastPattern.Clear();
        StrOps::WildToMap(*p, lastPattern);
        patterns.Insert(lastPattern, lastPattern, MapInclude);
    }
    const int max = a.opts['m'] ? a.opts['m']->Atoi() : 0;
    const bool any = patterns.Count() > 0;

    // Without a pattern both pointers are null. Otherwise lastPattern holds the last one
    // converted, which is the only one in the case of counters.
    DmCountersList list(rh->dm, keys, any ? &lastPattern : nullptr, any ? &patterns : nullptr, max, e);
    if (e->Test()) return;
    const bool taggedRows = rh->taggedOutput && rh->clientLevel >= ClientLevels::TaggedCommands;
    while (const DmrCounter *r = list.Next()) {
        if (rh->IsTerminated()) return;
        if (taggedRows) {
            rh->SetVar(keyFunc ? "key" : "counter", r->COname);
            rh->SetVar("value", r->COvalue);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            DmCountersList::Format(*r, &line);
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}
