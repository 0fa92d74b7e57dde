/*
 * Holds the current value of each tunable, turns texts into values and puts earlier values back.
 * Items cuts a list into names and values, Index finds the row, and ParseValue reads the number
 * with Scan and fits it to the row with Limit. Store then writes the result to the process-wide
 * State, or SetDebugLevels keeps it in the calling thread's own arrays. Get and IsSet are where
 * the table and those overrides are combined.
 */
#include "support/tunables.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Parallel arrays indexed by row. Defaults are copied in without Limit, so one outside the row's
// range stays as it is until the row is set.
struct State {
    std::atomic<int32_t> value[Tunables::Rows];
    std::atomic<int32_t> prior[Tunables::Rows];   // value before it was set
    std::atomic<bool> set[Tunables::Rows];
    State() {
        for (int i = 0; i < Tunables::Rows; ++i) {
            value[i] = tunableRows[i].def;
            prior[i] = tunableRows[i].def;
            set[i] = false;
        }
    }
};

// The table is built on the first call, and the language runs that initialization once even when
// several threads arrive together.
State &S() {
    static State s;
    return s;
}

// A level counts only where threadSet is true. Both arrays start zeroed in a new thread, so it
// begins without overrides.
thread_local int32_t threadLevel[Tunables::DebugRows];
thread_local bool threadSet[Tunables::DebugRows];

bool ValidRow(int row) { return row >= 0 && row < Tunables::Rows; }

// Parses the value text with a unit factor; false when it is not one.
bool Scan(const StrPtr &text, int64_t unit, int64_t &out) {
    const char *p = text.Text(), *end = text.End();
    bool neg = false;
    if (p < end && *p == '-') neg = true, ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Checked after each digit, so v cannot overflow however long the text is. The bound is
        // one above INT_MAX to let -2147483648 through; a positive 2147483648 is refused once the
        // sign is known.
        if (v > (int64_t)INT_MAX + 1) return false;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    if (p < end) {
        if (*p == 'k' || *p == 'K') v *= unit;
        else if (*p == 'm' || *p == 'M') v *= unit * unit;
        else return false;
        if (++p != end) return false;
        // Scaling can leave the 32-bit range: with unit 1024, 2047m fits but 2048m is 2147483648
        // and is refused.
        if (v > INT_MAX || v < INT_MIN) return false;
    }
    out = v;
    return true;
}

int32_t Limit(const TunableRow &r, int64_t v) {
    if (v < r.min) v = r.min;
    if (v > r.max) v = r.max;
    if (r.step > 1) {
        int64_t s = r.step;
        // A C++ remainder takes the sign of v, so s is added to bring rem into 0 to s - 1. With s
        // = 4, -5 gives 3 and moves up to -4; 5 gives 1 and moves up to 8, or back to 4 when the
        // maximum is 7.
        int64_t rem = ((v % s) + s) % s;
        if (rem) {
            v += s - rem;
            if (v > r.max) v -= s;
        }
    }
    return (int32_t)v;
}

void Trim(StrRef &t) {
    const char *b = t.Text(), *e = t.End();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r')) --e;
    t.Set(b, (int)(e - b));
}

// Calls fn(name, value) for each comma-separated item; a bare item has an
// empty name.
template <class F>
void Items(const StrPtr &text, F fn) {
    const char *p = text.Text(), *end = text.End();
    while (p < end) {
        const char *c = (const char *)memchr(p, ',', (size_t)(end - p));
        const char *e = c ? c : end;
        StrRef item(p, (int)(e - p));
        Trim(item);
        if (item.Length()) {
            // Only the first "=" splits an item, so a value may contain another.
            const char *eq = (const char *)memchr(item.Text(), '=', (size_t)item.Length());
            StrRef name, value;
            if (eq) {
                name.Set(item.Text(), (int)(eq - item.Text()));
                value.Set(eq + 1, (int)(item.End() - eq - 1));
                Trim(name);
                Trim(value);
            } else {
                name.Set("", 0);
                value = item;
            }
            fn(name, value);
        }
        p = c ? c + 1 : end;
    }
}

void Store(int row, int32_t v) {
    State &s = S();
    // Saved on the first set only: a row going from 0 to 3 and then to 5 still returns to 0 in
    // ResetAll.
    if (!s.set[row].load()) s.prior[row] = s.value[row].load();
    s.value[row] = v;
    s.set[row] = true;
}

}   // namespace

int Tunables::Get(int row) {
    if (!ValidRow(row)) return 0;
    int v = S().value[row].load(std::memory_order_relaxed);
    // An override can raise the level for this thread but never lower it below the table value.
    if (row < DebugRows && threadSet[row] && threadLevel[row] > v) v = threadLevel[row];
    return v;
}

int Tunables::Get(const StrPtr &name) {
    int row = Index(name);
    return row < 0 ? 0 : Get(row);
}

int Tunables::Index(const StrPtr &name) {
    // Reserved rows have the name "", so an empty name would otherwise match the first of them.
    if (!name.Length()) return -1;
    for (int i = 0; i < Rows; ++i)
        if (name == tunableRows[i].name) return i;
    return -1;
}

const char *Tunables::Name(int row) { return ValidRow(row) ? tunableRows[row].name : ""; }

int Tunables::Default(int row) { return ValidRow(row) ? tunableRows[row].def : 0; }

bool Tunables::IsSet(int row) {
    if (!ValidRow(row)) return false;
    if (row < DebugRows && threadSet[row]) return true;
    return S().set[row].load();
}

bool Tunables::IsSet(const StrPtr &name) { return IsSet(Index(name)); }

bool Tunables::CheckValue(const StrPtr &text) {
    int64_t v;
    // No row is known here, so the text must fit with either unit factor: 2147483k fits at 1000
    // but not at 1024, and is refused.
    return Scan(text, 1000, v) && Scan(text, 1024, v);
}

bool Tunables::ParseValue(int row, const StrPtr &text, int32_t &value) {
    if (!ValidRow(row)) return false;
    const TunableRow &r = tunableRows[row];
    int64_t v;
    if (!Scan(text, r.unit, v)) return false;
    value = Limit(r, v);
    return true;
}

bool Tunables::SetValue(int row, const StrPtr &text) {
    int32_t v;
    if (!ParseValue(row, text, v)) return false;
    Store(row, v);
    return true;
}

int Tunables::SetList(const StrPtr &text) {
    int refused = 0;
    Items(text, [&](const StrPtr &name, const StrPtr &value) {
        int row = Index(name);
        // A bare item has an empty name, for which Index gives -1, so it is ignored here and not
        // counted.
        if (row >= 0 && !SetValue(row, value)) ++refused;
    });
    return refused;
}

int Tunables::Set(const StrPtr &text) {
    int refused = 0;
    Items(text, [&](const StrPtr &name, const StrPtr &value) {
        if (!name.Length()) {
            int32_t v;
            // Tried once on row 0 before the loop, so a bad bare number counts as one refusal and
            // not one per debug row.
            if (!ParseValue(0, value, v)) {
                ++refused;
                return;
            }
            for (int i = 0; i < DebugRows; ++i) SetValue(i, value);
            return;
        }
        int row = Index(name);
        if (row >= 0 && !SetValue(row, value)) ++refused;
    });
    return refused;
}

int Tunables::SetDebugLevels(const StrPtr &text) {
    int refused = 0;
    auto apply = [&](int row, const StrPtr &value) {
        int32_t v;
        if (!ParseValue(row, value, v)) {
            ++refused;
            return;
        }
        threadLevel[row] = v;
        threadSet[row] = true;
    };
    Items(text, [&](const StrPtr &name, const StrPtr &value) {
        if (!name.Length()) {
            for (int i = 0; i < DebugRows; ++i) apply(i, value);
            return;
        }
        int row = Index(name);
        if (row >= 0 && row < DebugRows) apply(row, value);
    });
    return refused;
}

void Tunables::ClearDebugLevels() {
    // Clearing the flags is enough, since Get ignores a level whose flag is false.
    for (int i = 0; i < DebugRows; ++i) threadSet[i] = false;
}

// Restores what a row held before it was set (a row set twice goes back to
// the value before the first set); Unset and UnsetAll restore the default.
void Tunables::ResetAll() {
    State &s = S();
    for (int i = 0; i < Rows; ++i) {
        if (!s.set[i].load()) continue;
        s.value[i] = s.prior[i].load();
        s.set[i] = false;
    }
}

void Tunables::Unset(const StrPtr &name) {
    int row = Index(name);
    if (row < 0) return;
    State &s = S();
    if (!s.set[row].load()) return;
    // Goes to the default even if prior held something else. Thread overrides are left alone, so a
    // debug row can still read higher in a thread that has one.
    s.value[row] = tunableRows[row].def;
    s.set[row] = false;
}

void Tunables::UnsetAll() {
    State &s = S();
    for (int i = 0; i < Rows; ++i) {
        if (!s.set[i].load()) continue;
        s.value[i] = tunableRows[i].def;
        s.set[i] = false;
    }
}

void Tunables::List(StrBuf &out) {
    for (int i = 0; i < Rows; ++i) {
        if (!*tunableRows[i].name) continue;
        // Goes through Get, so debug rows show the calling thread's overrides.
        out << tunableRows[i].name << ": " << (int64_t)Get(i) << "\n";
    }
}

int64_t TestSwitchLowers(int64_t bound, const char *name) {
    if (const char *v = getenv(name)) {
        char *end = nullptr;
        const long long n = strtoll(v, &end, 10);
        // The whole text must be a number: with bound 100, "50" gives 50, while "", "5x", "0" and
        // "100" all leave 100.
        if (end != v && *end == 0 && n > 0 && n < bound) return n;
    }
    return bound;
}
