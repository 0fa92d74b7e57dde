#include "lbr/rcsrev.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "diff/filediff.h"
#include "lbr/msglbr.h"
#include "lbr/sidebyside.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

int RcsDebug() { return Tunables::Get(DT_RCS); }

const char *const kRelName[] = {"EQUAL", "MISMATCH", "DOWN", "UP", "ATBRANCH", "NUMBRANCH", "OUT", "IN"};

inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal number at s, read as strtol reads one in the C locale (blanks,
// a sign, digits; saturating) but bounded by end and with no locale in the
// way: false, s unchanged, when no digit follows.
bool ReadNumber(const char *&s, const char *end, long &v) {
    const char *q = s;
    while (q < end && IsBlank(*q)) ++q;
    bool neg = q < end && *q == '-';
    if (q < end && (*q == '-' || *q == '+')) ++q;
    if (q >= end || *q < '0' || *q > '9') {
        v = 0;
        return false;
    }
    unsigned long acc = 0;
    const unsigned long limit = neg ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
    const unsigned long tenth = limit / 10, last = limit % 10;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        unsigned d = (unsigned)(*q - '0');
        acc = acc > tenth || (acc == tenth && d > last) ? limit : acc * 10 + d;
    }
    v = neg ? (acc == (unsigned long)LONG_MAX + 1 ? LONG_MIN : -(long)acc) : (long)acc;
    s = q;
    return true;
}

// The fields of a revision number in turn, read in place: numbers between
// dots, a field that is no number counting as 0, the first character that
// is neither ending them. With skipBranchZeros a 0 in the 1st, 3rd, 5th ...
// field that another field follows is passed over: the branch 1.2.0.4
// reads as 1.2.4.
class RevFields {
public:
    RevFields(const char *text, bool skipBranchZeros)
        : p(text), end(text + strlen(text)), skip(skipBranchZeros), more(*text != 0) {}
    bool Next(long &v) {
        while (more) {
            long x;
            ReadNumber(p, end, x);
            size_t k = index++;
            more = p < end && *p == '.' && p + 1 < end;
            if (more) ++p;
            if (skip && x == 0 && k % 2 == 0 && more) continue;
            v = x;
            return true;
        }
        return false;
    }

private:
    const char *p, *end;
    bool skip, more;
    size_t index = 0;
};

}   // namespace

bool PlainTrunk(const StrPtr &rev, long &major, long &minor) {
    const char *p = rev.Text();
    char *end = nullptr;
    if (!isdigit((unsigned char)*p)) return false;
    major = strtol(p, &end, 10);
    if (*end != '.' || !isdigit((unsigned char)end[1])) return false;
    minor = strtol(end + 1, &end, 10);
    return *end == 0;
}

int RcsRevCmp(const char *a, const char *b) {
    // Field by field in place: this runs for every step of every walk
    // through the revisions, so it allocates nothing.
    RevFields fa(a, false), fb(b, true);
    int rel;
    size_t i = 0;
    for (;;) {
        long x = 0, y = 0;
        bool inA = fa.Next(x), inB = fb.Next(y);
        if (!inA || !inB) {
            if (!inA && !inB) rel = RCS_EQUAL;
            else if (!inB) rel = i % 2 == 0 ? RCS_ATBRANCH : RCS_NUMBRANCH;
            else rel = RCS_MISMATCH;
            break;
        }
        ++i;
        if (x == y) continue;
        bool smaller = x < y;
        if (i <= 2) rel = smaller ? RCS_DOWN : RCS_UP;
        else if (i % 2) rel = RCS_MISMATCH;
        else rel = smaller ? RCS_IN : RCS_OUT;
        break;
    }
    if (RcsDebug() > 1) DebugPrintf("rev cmp %s %s: %s\n", a, b, kRelName[rel]);
    return rel;
}

RcsRevision *RcsFollow(RcsArchive &a, RcsRevision *r, const StrPtr &t, Error *e) {
    int rel = RcsRevCmp(t.Text(), r->name.Text());
    RcsRevision *res = nullptr;
    switch (rel) {
    // Another spelling of r's number ("1.05" for 1.5) leads nowhere: the
    // step below refuses it, as the one walk for many does.
    case RCS_EQUAL: res = r; break;
    case RCS_DOWN:
    case RCS_OUT: res = a.Next(r, e); break;
    case RCS_ATBRANCH:
    case RCS_NUMBRANCH: {
        const RcsListNode *pick = nullptr;
        for (const auto &b : r->branches) {
            int k = RcsRevCmp(t.Text(), b.rev.Text());
            if (k == RCS_EQUAL || k == RCS_ATBRANCH || k == RCS_NUMBRANCH || k == RCS_OUT) pick = &b;
        }
        if (!pick) {
            e->Set(MsgLbr::NoSuchBranch) << t;
            return nullptr;
        }
        res = a.Find(pick->rev, e);
        break;
    }
    default: e->Set(MsgLbr::NoSuchRev) << t; return nullptr;
    }
    if (!res) return nullptr;
    int k = RcsRevCmp(res->name.Text(), r->name.Text());
    if (k != RCS_DOWN && k != RCS_ATBRANCH && k != RCS_NUMBRANCH && k != RCS_OUT) {
        e->Set(MsgLbr::Loop) << res->name;
        return nullptr;
    }
    return res;
}

bool RcsLocate(RcsArchive &a, const StrPtr &t, RcsLocation &loc, Error *e) { return RcsLocate(a, t, nullptr, loc, e); }

bool RcsLocate(RcsArchive &a, const StrPtr &t, RcsRevision *from, RcsLocation &loc, Error *e) {
    loc = RcsLocation();
    if (!a.head.Length()) return true;
    RcsRevision *r = nullptr;
    if (from && RcsRevCmp(t.Text(), from->name.Text()) == RCS_DOWN) {
        // What the walk from the head would have passed on its way here.
        r = from;
        if (r->name != a.head) loc.linkKind = RcsLocation::PrevNext;
    }
    if (!r) r = a.Find(a.head, e);
    if (!r) return true;
    // Each step bounds the walk: a damaged archive's next chain cannot loop.
    for (size_t steps = 0; steps <= a.revisions.size(); ++steps) {
        int rel = RcsRevCmp(t.Text(), r->name.Text());
        switch (rel) {
        case RCS_EQUAL:
            loc.found = r;
            if (r->next.Length()) {
                loc.following = a.Next(r, e);
                if (!loc.following) return false;
            }
            return true;
        case RCS_MISMATCH: return false;
        case RCS_DOWN:
        case RCS_OUT:
            loc.prev = r;
            if (!r->next.Length()) return true;
            loc.linkKind = RcsLocation::PrevNext;
            r = a.Next(r, e);
            if (!r) return false;
            break;
        case RCS_ATBRANCH:
        case RCS_NUMBRANCH: {
            loc.prev = r;
            loc.onBranch = true;
            bool found = false;
            for (size_t i = 0; i < r->branches.size(); ++i) {
                int k = RcsRevCmp(t.Text(), r->branches[i].rev.Text());
                if (k == RCS_EQUAL || k == RCS_ATBRANCH || k == RCS_NUMBRANCH || k == RCS_OUT) {
                    loc.linkKind = RcsLocation::Branch;
                    loc.branchIndex = i;
                    RcsRevision *f = a.Find(r->branches[i].rev, e);
                    if (!f) return false;
                    r = f;
                    found = true;
                    break;
                }
            }
            if (!found) {
                e->Set(MsgLbr::NoBranchTo) << t;
                return false;
            }
            break;
        }
        default: loc.following = r; return true;
        }
    }
    e->Set(MsgLbr::Loop) << r->name;
    return false;
}

// ---- check-out -------------------------------------------------------

RcsCkout::Cursor *RcsCkout::NewCursor(const RcsChunk &c) {
    cursors.push_back(Cursor{c.src, c.offset, c.length, c.quoting, c.offset, c.length, 0, -1, -1, 0, -1});
    return &cursors.back();
}

int RcsCkout::NewNode(const Piece &p) {
    // xorshift: the shape of the tree only needs to look random.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    nodes.push_back(Node{p, p.lineCount, seed, -1, -1});
    return (int)nodes.size() - 1;
}

void RcsCkout::Split(int t, int64_t k, int *l, int *r) {
    if (t < 0) {
        *l = *r = -1;
        return;
    }
    int64_t before = Lines(nodes[(size_t)t].left);
    int count = nodes[(size_t)t].piece.lineCount;
    if (k <= before) {
        int a, b;
        Split(nodes[(size_t)t].left, k, &a, &b);
        nodes[(size_t)t].left = b;
        Update(t);
        *l = a;
        *r = t;
    } else if (k >= before + count) {
        int a, b;
        Split(nodes[(size_t)t].right, k - before - count, &a, &b);
        nodes[(size_t)t].right = a;
        Update(t);
        *l = t;
        *r = b;
    } else {
        // The cut falls inside this piece: its tail becomes a piece of its own.
        int j = (int)(k - before);
        Piece tail = nodes[(size_t)t].piece;
        tail.lineOffset += j;
        tail.lineCount -= j;
        int n = NewNode(tail);
        int right = nodes[(size_t)t].right;
        nodes[(size_t)t].piece.lineCount = j;
        nodes[(size_t)t].right = -1;
        Update(t);
        *l = t;
        *r = Merge(n, right);
    }
}

int RcsCkout::Merge(int l, int r) {
    if (l < 0) return r;
    if (r < 0) return l;
    if (nodes[(size_t)l].prio > nodes[(size_t)r].prio) {
        nodes[(size_t)l].right = Merge(nodes[(size_t)l].right, r);
        Update(l);
        return l;
    }
    nodes[(size_t)r].left = Merge(l, nodes[(size_t)r].left);
    Update(r);
    return r;
}

void RcsCkout::Collect(std::vector<Piece> &out) const {
    out.clear();
    std::vector<int> stack;
    int t = root;
    while (t >= 0 || !stack.empty()) {
        while (t >= 0) {
            stack.push_back(t);
            t = nodes[(size_t)t].left;
        }
        t = stack.back();
        stack.pop_back();
        if (nodes[(size_t)t].piece.lineCount > 0) out.push_back(nodes[(size_t)t].piece);
        t = nodes[(size_t)t].right;
    }
}

void RcsCkout::Flatten() {
    Collect(pieces);
    nodes.clear();
    nodes.shrink_to_fit();
    root = -1;
}

bool RcsCkout::StartAtHead(Error *e) {
    RcsRevision *head = archive->Find(archive->head, e);
    if (head && !head->hasText) e->Set(MsgLbr::RevMissing) << head->name;
    if (!head || e->Test()) return false;
    nodes.clear();
    // The head piece claims the lines its text holds, so that an edit
    // of a damaged archive that reaches past the text is caught.
    int64_t lines = 0;
    const char *b = head->text.Bytes(), *be = b + head->text.length;
    for (const char *q = b; (q = (const char *)memchr(q, '\n', (size_t)(be - q))); ++q) ++lines;
    if (be > b && be[-1] != '\n') ++lines;
    const int64_t claimed = std::min<int64_t>(lines, Tunables::Get(TN_RCS_MAXINSERT) - 1);
    Cursor *k = NewCursor(head->text);
    if (claimed == lines) k->whole = lines;
    root = NewNode({0, (int)claimed, k});
    return true;
}

void RcsCkout::Checkout(const char *wanted, Error *e) {
    StrRef t(wanted ? wanted : archive->head.Text());
    if (StartAtHead(e)) {
        RcsRevision *r = archive->Find(archive->head, e);
        size_t steps = 0;
        while (r->name != t && !e->Test()) {
            if (++steps > archive->revisions.size()) {
                e->Set(MsgLbr::Loop) << r->name;
                break;
            }
            r = RcsFollow(*archive, r, t, e);
            if (!r) break;
            Apply(r, e);
        }
    }
    Flatten();
    if (e->Test()) {
        e->Set(MsgLbr::CheckoutFail) << t;
        return;
    }
    reading = &pieces;
    current = 0;
    line = 0;
    readFrom = -1;
    pendingAt = false;
}

void RcsCkout::CheckoutMany(const std::vector<StrBuf> &wanted) { CheckoutMany(wanted, wanted.size(), 0); }

int64_t RcsCkout::HeldBytes() const {
    int64_t n = (int64_t)(cursors.size() * sizeof(Cursor));
    for (const std::vector<Piece> &t : texts) n += (int64_t)(t.capacity() * sizeof(Piece));
    return n + (int64_t)(starts.capacity() * sizeof(uint32_t));
}

// The walk's frame lives until its last step or the check-out's end; a
// step ends at each revision the walk comes to.
struct RcsCkout::Walk {
    struct promise_type {
        Walk get_return_object() { return Walk{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(int) noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

RcsCkout::~RcsCkout() {
    if (walking) walking.destroy();
}

void RcsCkout::CheckoutMany(const std::vector<StrBuf> &wanted, size_t required, int64_t budget) {
    StartMany(wanted, required, budget);
    FinishMany();
}

void RcsCkout::StartMany(const std::vector<StrBuf> &wanted, size_t required, int64_t budget) {
    if (walking) walking.destroy();
    walking = nullptr;
    // Nothing is read until a text is selected.
    reading = &pieces;
    pieces.clear();
    current = 0;
    readFrom = -1;
    texts.assign(wanted.size(), {});
    failures.assign(wanted.size(), Error());
    settled.assign(wanted.size(), 0);
    walking = Many(&wanted, required, budget).handle;
}

void RcsCkout::FinishMany() {
    while (walking && !walking.done()) walking.resume();
}

void RcsCkout::Reach(size_t i) {
    while (walking && !walking.done() && i < settled.size() && !settled[i]) walking.resume();
}

RcsCkout::Walk RcsCkout::Many(const std::vector<StrBuf> *asked, size_t required, int64_t budget) {
    const std::vector<StrBuf> &wanted = *asked;
    const size_t n = wanted.size();
    int64_t held = 0;   // bytes of the texts kept so far
    auto name = [&](size_t i) -> const StrPtr & { return wanted[i].Length() ? wanted[i] : archive->head; };
    auto fail = [&](size_t i, const Error &why) {
        failures[i] = why;
        failures[i].Set(MsgLbr::CheckoutFail) << name(i);
        settled[i] = 1;
    };
    // Each target's first two fields as RcsRevCmp reads them (a target
    // of one field counts as above every trunk revision of its first):
    // on the trunk every target below the revision at hand goes down with
    // the walk, so only those at or above it need a look, and the walk
    // costs its steps plus the targets rather than their product.
    std::vector<std::pair<long, long>> key(n);
    for (size_t i = 0; i < n; ++i) {
        RevFields f(name(i).Text(), false);
        long x = 0, y = LONG_MAX;
        f.Next(x);
        if (!f.Next(y)) y = LONG_MAX;
        key[i] = {x, y};
    }
    auto byKeyDown = [&](size_t x, size_t y) { return key[x] > key[y]; };
    std::vector<size_t> targets;
    for (size_t i = 0; i < n; ++i) targets.push_back(i);
    std::stable_sort(targets.begin(), targets.end(), byKeyDown);
    size_t from = 0;   // targets before it are done with
    Error he;
    if (!StartAtHead(&he)) {
        for (size_t i : targets) fail(i, he);
        Flatten();
        co_return;
    }
    // A branch left for later: the text before its first revision, and
    // the revisions wanted on it.
    struct Fork {
        RcsRevision *next;
        std::vector<Node> nodes;
        int root;
        std::vector<size_t> targets;
        size_t steps;
        bool listed;
        std::vector<Piece> list;
    };
    std::vector<Fork> forks;
    // Once a text is kept the walk holds the text as that list (listed),
    // and makes the next revision's list from it while each revision it
    // comes to is kept too: a history read whole is then one pass over
    // each text's pieces. A revision not kept is reached through the
    // tree again, whose edits cost the log of the pieces.
    bool listed = false;
    std::vector<Piece> list, made;
    RcsRevision *r = nullptr;
    auto kept = [&]() {
        RevFields f(r->name.Text(), false);
        long x = 0, y = LONG_MAX;
        f.Next(x);
        if (!f.Next(y)) y = LONG_MAX;
        const std::pair<long, long> at{x, y};
        // Those that may name r lead the rest; a long run of targets of
        // one key is not searched far (the tree serves as well).
        for (size_t j = from, looked = 0; j < targets.size() && looked < 64; ++j, ++looked) {
            if (key[targets[j]] < at) break;
            if (name(targets[j]) == r->name) return true;
        }
        return false;
    };
    auto step = [&](Error *ae) {
        if (listed && kept()) {
            Apply(list, r, made, ae);
            list.swap(made);
            return;
        }
        if (listed) Plant(list);
        listed = false;
        Apply(r, ae);
    };
    r = archive->Find(archive->head, &he);
    size_t steps = 0;
    for (;;) {
        while (from < targets.size()) {
            // The wanted revisions past r, by the revision they go through next.
            std::vector<std::pair<RcsRevision *, std::vector<size_t>>> ways;
            auto follow = [&](size_t i, Error &fe) {
                RcsRevision *next = nullptr;
                if (steps >= archive->revisions.size()) fe.Set(MsgLbr::Loop) << r->name;
                else next = RcsFollow(*archive, r, name(i), &fe);
                if (next == r) {
                    next = nullptr;
                    fe.Set(MsgLbr::Loop) << r->name;
                }
                return next;
            };
            auto join = [&](RcsRevision *next, size_t i) {
                size_t w = 0;
                while (w < ways.size() && ways[w].first != next) ++w;
                if (w == ways.size()) ways.emplace_back(next, std::vector<size_t>());
                ways[w].second.push_back(i);
            };
            long r1 = 0, r2 = 0, extra = 0;
            RevFields rf(r->name.Text(), true);
            const bool trunk = rf.Next(r1) && rf.Next(r2) && !rf.Next(extra) && steps < archive->revisions.size();
            const std::pair<long, long> at{r1, r2};
            RcsRevision *down = nullptr;
            for (; from < targets.size(); ++from) {
                const size_t i = targets[from];
                if (trunk && key[i] < at) break;
                if (r->name == name(i)) {
                    const bool spare = i >= required;
                    auto over = [&] { return held + (int64_t)(cursors.size() * sizeof(Cursor)) > budget; };
                    settled[i] = 1;
                    if (spare && over()) {
                        failures[i].Set(MsgLbr::CheckoutFail) << name(i);
                        continue;
                    }
                    if (listed) {
                        texts[i] = list;
                    } else {
                        Collect(texts[i]);
                        list = texts[i];
                        listed = true;
                    }
                    held += (int64_t)(texts[i].capacity() * sizeof(Piece));
                    if (spare && over()) {
                        held -= (int64_t)(texts[i].capacity() * sizeof(Piece));
                        std::vector<Piece>().swap(texts[i]);
                        failures[i].Set(MsgLbr::CheckoutFail) << name(i);
                    }
                    continue;
                }
                Error fe;
                if (RcsRevision *next = follow(i, fe)) join(next, i);
                else fail(i, fe);
            }
            // The rest lie below r on the trunk: all go where the first goes.
            Error de;
            if (from < targets.size() && !(down = follow(targets[from], de)))
                for (; from < targets.size(); ++from) fail(targets[from], de);
            if (down) {
                for (size_t w = 0; w < ways.size(); ++w) {
                    if (ways[w].first != down) continue;
                    targets.insert(targets.end(), ways[w].second.begin(), ways[w].second.end());
                    std::stable_sort(targets.begin() + (long)from, targets.end(), byKeyDown);
                    ways.erase(ways.begin() + (long)w);
                    break;
                }
            }
            if (ways.empty() && !down) break;
            const size_t forked = down ? ways.size() : ways.size() - 1;
            for (size_t w = 0; w < forked; ++w)
                forks.push_back(Fork{ways[w].first, listed ? std::vector<Node>() : nodes, root,
                                     std::move(ways[w].second), steps + 1, listed,
                                     listed ? list : std::vector<Piece>()});
            if (down) {
                r = down;
            } else {
                r = ways.back().first;
                targets = std::move(ways.back().second);
                std::stable_sort(targets.begin(), targets.end(), byKeyDown);
                from = 0;
            }
            // Texts kept at r may be read now, while the walk waits.
            co_yield 0;
            ++steps;
            Error ae;
            step(&ae);
            if (ae.Test()) {
                for (; from < targets.size(); ++from) fail(targets[from], ae);
            }
        }
        if (forks.empty()) break;
        co_yield 0;
        Fork f = std::move(forks.back());
        forks.pop_back();
        nodes = std::move(f.nodes);
        root = f.root;
        listed = f.listed;
        list = std::move(f.list);
        r = f.next;
        steps = f.steps;
        targets = std::move(f.targets);
        std::stable_sort(targets.begin(), targets.end(), byKeyDown);
        from = 0;
        Error ae;
        step(&ae);
        if (ae.Test()) {
            for (; from < targets.size(); ++from) fail(targets[from], ae);
        }
    }
    if (listed) Plant(list);
    Flatten();
    settled.assign(n, 1);
}

bool RcsCkout::Select(size_t i, Error *e) {
    Reach(i);
    if (i >= texts.size()) {
        e->Set(MsgLbr::NoSuchRev) << StrNum((int64_t)i);
        return false;
    }
    if (failures[i].Test()) {
        *e = failures[i];
        return false;
    }
    // Read in place: the text is not copied for each read of it.
    reading = &texts[i];
    // Another text may have left a shared chunk's read position anywhere
    // (a chunk with its lines' starts at hand has none).
    if (unindexed)
        for (const Piece &p : *reading) {
            Cursor &k = *p.cursor;
            k.pos = k.offset;
            k.left = k.length;
            k.line = 0;
        }
    current = 0;
    line = 0;
    readFrom = -1;
    pendingAt = false;
    return true;
}

template <class Text>
void RcsCkout::Edit(RcsRevision *r, Text &text, Error *e) {
    if (!r->hasText) {
        e->Set(MsgLbr::RevMissing) << r->name;
        return text.End();
    }
    if (RcsDebug() > 1)
        DebugPrintf("applying edit for %s: %lld bytes at %lld\n", r->name.Text(), (long long)r->text.length,
                    (long long)r->text.offset);
    const char *p = r->text.Bytes();
    const char *end = p + r->text.length;
    // Line numbers of a delta are those of the text before it: curLine is
    // the next line of that text not yet passed, shift how far the edits
    // so far moved it. The edits come in order, so the text is cut once
    // from left to right: done holds what lies before the last edit, rest
    // what follows it. Wide: claimed counts near the int limit may add up
    // past it.
    int64_t curLine = 1;
    int64_t shift = 0;
    auto fail = [&]() { text.End(); };
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *cmdEnd = nl ? nl : end;
        // The command as reports show it.
        const char *cmd = p;
        size_t cmdLength = (size_t)std::min<int64_t>(cmdEnd - p, 63);
        // "a" or "d", a line number, one blank, a count, the line's end.
        char letter = cmdEnd > p ? *p : 0;
        const char *q = cmdEnd > p ? p + 1 : p;
        long n = 0, c = 0;
        bool shapeOk = ReadNumber(q, cmdEnd, n) && q < cmdEnd && *q == ' ';
        if (shapeOk) {
            ++q;
            ReadNumber(q, cmdEnd, c);
        }
        p = nl ? nl + 1 : end;
        if ((letter != 'a' && letter != 'd') || !shapeOk || q != cmdEnd || n < 0 || c < 0 || n > INT32_MAX ||
            c > INT32_MAX) {
            e->Set(MsgLbr::EditBogus) << StrRef(cmd, (int)cmdLength);
            return fail();
        }
        if (RcsDebug() > 2) DebugPrintf("action %c%ld,%ld curlin %lld\n", letter, n, n + c - 1, (long long)curLine);
        Cursor *added = nullptr;
        if (letter == 'a') {
            // The c lines after the command are the added text.
            const char *s = p;
            long k = 0;
            for (; k < c && p < end; ++k) {
                const char *l = (const char *)memchr(p, '\n', (size_t)(end - p));
                p = l ? l + 1 : end;
            }
            if (k < c) {
                e->Set(MsgLbr::EditOutside) << StrRef(cmd, (int)cmdLength);
                return fail();
            }
            RcsChunk ch = r->text;
            ch.offset = r->text.offset + (s - r->text.Bytes());
            ch.length = p - s;
            added = NewCursor(ch);
            added->whole = c;
            ++n;
        }
        if (n < curLine) {
            e->Set(MsgLbr::EditPast);
            return fail();
        }
        // Lines of the current text before the edit, and of them those
        // still in rest (never negative: edits come in order).
        int64_t at = n - 1 + shift;
        int64_t rel = at - text.Done();
        if (rel > text.Rest()) {
            e->Set(MsgLbr::EditOutside) << StrRef(cmd, (int)cmdLength);
            return fail();
        }
        if (rel > 0) text.Keep(rel);
        if (letter == 'a') {
            curLine = n;
            if (c > 0) text.Add(Piece{0, (int)c, added});
            shift += c;
            continue;
        }
        if (c > text.Rest()) {
            e->Set(MsgLbr::EditCount);
            return fail();
        }
        if (c > 0) text.Drop(c);
        curLine = n + c;
        shift -= c;
    }
    text.End();
}

// The text as the tree: done and rest are cut from it left to right.
struct RcsCkout::TreeText {
    RcsCkout &co;
    int done = -1, rest;
    explicit TreeText(RcsCkout &c) : co(c), rest(c.root) { c.root = -1; }
    int64_t Done() const { return co.Lines(done); }
    int64_t Rest() const { return co.Lines(rest); }
    void Keep(int64_t k) {
        int keep;
        co.Split(rest, k, &keep, &rest);
        done = co.Merge(done, keep);
    }
    void Add(const Piece &p) { done = co.Merge(done, co.NewNode(p)); }
    void Drop(int64_t k) {
        int gone;
        co.Split(rest, k, &gone, &rest);
    }
    void End() { co.root = co.Merge(done, rest); }
};

// The text as a list: what is kept is copied to out a run of pieces at a
// time, a piece cut where an edit falls inside it.
struct RcsCkout::ListText {
    const std::vector<Piece> &in;
    std::vector<Piece> &out;
    size_t next = 0;   // the first piece of in not passed whole
    int cut = 0;       // lines of it passed
    int64_t done = 0, rest = 0;
    ListText(const std::vector<Piece> &i, std::vector<Piece> &o) : in(i), out(o) {
        out.clear();
        out.reserve(in.size() + 8);
        for (const Piece &p : in) rest += p.lineCount;
    }
    int64_t Done() const { return done; }
    int64_t Rest() const { return rest; }
    // Passes k lines of rest (k at most rest), copying them when keep.
    void Pass(int64_t k, bool keep) {
        rest -= k;
        if (keep) done += k;
        while (k > 0) {
            const Piece &p = in[next];
            const int64_t left = p.lineCount - cut;
            if (left <= 0) {
                ++next;
                cut = 0;
                continue;
            }
            const int take = (int)std::min<int64_t>(left, k);
            if (keep) out.push_back(Piece{p.lineOffset + cut, take, p.cursor});
            k -= take;
            if (take == left) {
                ++next;
                cut = 0;
            } else {
                cut += take;
            }
        }
    }
    void Keep(int64_t k) { Pass(k, true); }
    void Add(const Piece &p) {
        out.push_back(p);
        done += p.lineCount;
    }
    void Drop(int64_t k) { Pass(k, false); }
    void End() {
        if (next < in.size() && cut > 0) {
            const Piece &p = in[next++];
            if (p.lineCount > cut) out.push_back(Piece{p.lineOffset + cut, p.lineCount - cut, p.cursor});
        }
        for (; next < in.size(); ++next)
            if (in[next].lineCount > 0) out.push_back(in[next]);
        done += rest;
        rest = 0;
    }
};

void RcsCkout::Apply(RcsRevision *r, Error *e) {
    TreeText t(*this);
    Edit(r, t, e);
}

void RcsCkout::Apply(const std::vector<Piece> &in, RcsRevision *r, std::vector<Piece> &out, Error *e) {
    ListText t(in, out);
    Edit(r, t, e);
}

void RcsCkout::Plant(const std::vector<Piece> &list) {
    nodes.clear();
    root = -1;
    for (const Piece &p : list) root = Merge(root, NewNode(p));
}

void RcsCkout::Index(Cursor &k) {
    const char *b = k.src ? k.src->Data() + k.offset : "", *end = b + k.length;
    const size_t first = starts.size();
    // A chunk whose lines would take the starts past their bound is read
    // a line at a time instead.
    auto none = [&] {
        starts.resize(first);
        starts.shrink_to_fit();
        k.starts = -2;
        ++unindexed;
    };
    if (k.length > UINT32_MAX) return none();
    starts.push_back(0);
    const char *q = b;
    for (const char *nl; q < end && (nl = (const char *)memchr(q, '\n', (size_t)(end - q))); q = nl + 1) {
        if (starts.size() >= StartsBound) return none();
        starts.push_back((uint32_t)(nl + 1 - b));
    }
    if (q < end) starts.push_back((uint32_t)(end - b));
    k.starts = (int64_t)first;
    k.lines = (int64_t)(starts.size() - first - 1);
}

// A quoted chunk without an "@" (most are) is copied as it stands, with
// no look for one in each piece or line.
bool RcsCkout::HoldsAt(Cursor &k, const char *base) {
    if (k.quoting != RcsChunk::AtQuoted) return false;
    if (k.at < 0) k.at = memchr(base + k.offset, '@', (size_t)k.length) != nullptr;
    return k.at;
}

int64_t RcsCkout::Unquote(const char *s, int64_t len, char *buffer, int size, int &n) {
    // Runs up to and with each "@" are copied whole; the "@" after one is
    // the second of a pair and is dropped.
    int64_t used = 0;
    while (used < len && n < size) {
        if (pendingAt && s[used] == '@') {
            pendingAt = false;
            ++used;
            continue;
        }
        const int64_t take = std::min<int64_t>(len - used, size - n);
        const char *at = (const char *)memchr(s + used, '@', (size_t)take);
        const int64_t run = at ? at - (s + used) + 1 : take;
        memcpy(buffer + n, s + used, (size_t)run);
        n += (int)run;
        used += run;
        pendingAt = at != nullptr;
    }
    // The second "@" of a pair left at the end of the buffer's bytes is
    // passed now.
    if (used < len && pendingAt && s[used] == '@') {
        ++used;
        pendingAt = false;
    }
    return used;
}

bool RcsCkout::ReadPiece(const Piece &pc, Cursor &k, char *buffer, int size, int &n) {
    const char *base = k.src ? k.src->Data() : "";
    if (readFrom < 0) {   // k.starts >= 0
        // The piece's lines are one run of the chunk's bytes (fewer when
        // a damaged archive claims lines the chunk has not).
        const int64_t a = std::min<int64_t>(pc.lineOffset, k.lines);
        const int64_t b = std::min<int64_t>((int64_t)pc.lineOffset + pc.lineCount, k.lines);
        readFrom = k.offset + starts[(size_t)(k.starts + a)];
        readTo = k.offset + starts[(size_t)(k.starts + b)];
    }
    if (HoldsAt(k, base)) {
        readFrom += Unquote(base + readFrom, readTo - readFrom, buffer, size, n);
    } else {
        const int64_t take = std::min<int64_t>(readTo - readFrom, size - n);
        memcpy(buffer + n, base + readFrom, (size_t)take);
        if (k.quoting == RcsChunk::AtQuoted && take > 0) pendingAt = false;
        n += (int)take;
        readFrom += take;
    }
    if (readFrom < readTo) return false;
    readFrom = -1;
    return true;
}

int RcsCkout::Read(char *buffer, int size) {
    int n = 0;
    while (n < size && current < reading->size()) {
        const Piece &pc = (*reading)[current];
        Cursor &k = *pc.cursor;
        // Each chunk's lines' starts are found once, on its first read:
        // then every piece of it is one copy, however often it is read.
        // A piece of all of a chunk's lines (most added lines are read so)
        // needs none of them.
        if (line == 0 && readFrom < 0) {
            if (pc.lineOffset == 0 && k.whole >= 0 && pc.lineCount >= k.whole) {
                readFrom = k.offset;
                readTo = k.offset + k.length;
            } else if (k.starts == -1) {
                Index(k);
            }
        }
        if (readFrom >= 0 || k.starts >= 0) {
            if (!ReadPiece(pc, k, buffer, size, n)) return n;
            ++current;
            continue;
        }
        const char *base = k.src ? k.src->Data() : "";
        if (line == 0) {
            if (pc.lineOffset < k.line) {
                k.pos = k.offset;
                k.left = k.length;
                k.line = 0;
            }
            while (k.line < pc.lineOffset && k.left > 0) {
                const char *s = base + k.pos;
                const char *nl = (const char *)memchr(s, '\n', (size_t)k.left);
                int64_t step = nl ? nl - s + 1 : k.left;
                k.pos += step;
                k.left -= step;
                ++k.line;
            }
        }
        while (k.left > 0 && line < pc.lineCount && n < size) {
            const char *s = base + k.pos;
            const char *nl = (const char *)memchr(s, '\n', (size_t)k.left);
            int64_t lineLen = nl ? nl - s + 1 : k.left;
            bool whole = true;
            if (HoldsAt(k, base)) {
                const int64_t used = Unquote(s, lineLen, buffer, size, n);
                whole = used == lineLen;
                k.pos += used;
                k.left -= used;
            } else {
                int64_t take = std::min<int64_t>(lineLen, size - n);
                memcpy(buffer + n, s, (size_t)take);
                if (k.quoting == RcsChunk::AtQuoted && take > 0) pendingAt = false;
                n += (int)take;
                k.pos += take;
                k.left -= take;
                whole = take == lineLen;
            }
            if (whole) {
                ++line;
                ++k.line;
            } else {
                return n;
            }
        }
        if (n >= size && (k.left > 0 && line < pc.lineCount)) return n;
        ++current;
        line = 0;
    }
    return n;
}

// ---- check-in --------------------------------------------------------

int64_t RcsSpool::Bound() { return Tunables::Get(TN_LBR_RCS_MEMTEXT); }

bool RcsSpool::Spill(Error *e) {
    own = FileSys::Create(FST_BINARY);
    own->MakeGlobalTemp();
    own->SetPerm(FPM_RW);
    own->Open(FOM_WRITE, e);
    if (!e->Test() && !bytes.empty()) own->Write(bytes.data(), (int)bytes.size(), e);
    if (e->Test()) {
        own.reset();
        return false;
    }
    file = own.get();
    std::vector<char>().swap(bytes);
    return true;
}

void RcsSpool::Write(const char *p, int n, Error *e) {
    if (n <= 0) return;
    if (!file && (int64_t)bytes.size() + n > bound && !Spill(e)) return;
    if (file) file->Write(p, n, e);
    else bytes.insert(bytes.end(), p, p + n);
}

void RcsSpool::Close(Error *e) {
    if (own && own->GetFd() >= 0) own->Close(e);
}

FileSys *RcsSpool::File(Error *e) {
    if (!file && !Spill(e)) return nullptr;
    Close(e);
    return e->Test() ? nullptr : file;
}

bool RcsSpool::Source(RcsSource &src, Error *e) {
    if (file) return src.Open(file, e);
    src.SetMemory(bytes.data(), (int64_t)bytes.size());
    return true;
}

namespace {

// Revision x's text into a spool.
bool CheckoutInto(RcsArchive &a, RcsRevision *x, RcsSpool &out, Error *e) {
    RcsCkout co(&a);
    co.Checkout(x->name.Text(), e);
    if (e->Test()) return false;
    std::vector<char> buf((size_t)FileSys::BufferSize() < 65536 ? 65536 : (size_t)FileSys::BufferSize());
    int n;
    while ((n = co.Read(buf.data(), (int)buf.size())) > 0) {
        out.Write(buf.data(), n, e);
        if (e->Test()) return false;
    }
    out.Close(e);
    return !e->Test();
}

// The script of a delta of two texts held in memory: touches nothing but
// its own arguments, so that deltas can be made side by side.
struct MemoryDelta {
    std::vector<char> text;
    int hunks = 0;
    Error e;
    void Make(const RcsSpool &from, const RcsSpool &to) {
        DiffOptions opts("");
        opts.form = DiffOptions::Rcs;
        FileDiff fd;
        fd.SetFast(true);
        fd.Diff(from.Data(), from.Size(), to.Data(), to.Size(), opts, &e);
        if (!e.Test()) fd.WriteRcs(text, &e);
        hunks = fd.HunkCount();
    }
};

// The chunk the archive keeps of a delta's script; false with the failure
// when the script is no RCS script.
bool AdoptDelta(RcsArchive &a, std::unique_ptr<RcsSource> src, RcsChunk &out, Error *e) {
    if (src->Size() == 0 && a.changes) {
        e->Set(MsgLbr::Mangled) << "empty";
        return false;
    }
    if (src->Size() && src->Data()[0] != 'a' && src->Data()[0] != 'd') {
        const char *nl = (const char *)memchr(src->Data(), '\n', (size_t)src->Size());
        int64_t len = std::min<int64_t>(nl ? nl - src->Data() : src->Size(), 127);
        e->Set(MsgLbr::Mangled) << StrRef(src->Data(), (int)len);
        return false;
    }
    out.src = a.Adopt(std::move(src));
    out.offset = 0;
    out.length = out.src->Size();
    out.quoting = RcsChunk::AsIsFromFile;
    return true;
}

// A delta made in memory, as the archive keeps it.
bool AdoptDelta(RcsArchive &a, MemoryDelta &d, const StrPtr &newPath, RcsChunk &out, Error *e) {
    a.changes = d.hunks;
    if (d.e.Test()) {
        *e = d.e;
        e->Set(MsgLbr::DiffFail) << newPath;
        return false;
    }
    auto src = std::make_unique<RcsSource>();
    src->SetOwned(std::move(d.text));
    return AdoptDelta(a, std::move(src), out, e);
}

// The RCS delta that turns `from` into `to`, as a chunk the archive keeps:
// built in memory when both texts are there, else through files.
bool MakeDelta(RcsArchive &a, RcsSpool &from, RcsSpool &to, const StrPtr &newPath, RcsChunk &out, Error *e) {
    if (from.InMemory() && to.InMemory()) {
        MemoryDelta d;
        d.Make(from, to);
        return AdoptDelta(a, d, newPath, out, e);
    }
    auto src = std::make_unique<RcsSource>();
    DiffOptions opts("");
    opts.form = DiffOptions::Rcs;
    {
        FileSys *x = from.File(e);
        FileSys *y = x ? to.File(e) : nullptr;
        std::unique_ptr<FileSys> script(FileSys::Create(FST_BINARY));
        script->MakeGlobalTemp();
        if (y) {
            FileDiff fd;
            fd.SetFast(true);
            fd.SetOutput(script->Path()->Text(), e);
            if (!e->Test()) fd.Diff(x, y, opts, e);
            if (!e->Test()) fd.Write(opts);
            fd.Close(e);
            a.changes = fd.HunkCount();
        }
        if (e->Test()) {
            e->Set(MsgLbr::DiffFail) << newPath;
            return false;
        }
        if (!src->Open(script.get(), e)) return false;
    }
    return AdoptDelta(a, std::move(src), out, e);
}

}   // namespace

void RcsCheckin(RcsArchive &a, FileSys *newFile, const StrPtr &t, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, Error *e) {
    RcsSpool text(newFile);
    RcsCheckin(a, text, t, log, author, state, time, e);
}

std::shared_ptr<RcsSpool> RcsKnownTexts::Find(const RcsRevision *r) {
    auto it = texts.find(r);
    if (it != texts.end()) return it->second;
    auto w = walked.find(r);
    if (w == walked.end()) return nullptr;
    // A text the walk could not read is checked out as it would be alone.
    Error e;
    if (!walk->Select(w->second, &e)) return nullptr;
    auto out = std::make_unique<RcsSpool>();
    std::vector<char> buf(65536);
    for (int n; !e.Test() && (n = walk->Read(buf.data(), (int)buf.size())) > 0;) out->Write(buf.data(), n, &e);
    out->Close(&e);
    return e.Test() ? nullptr : Keep(r, std::move(out));
}

void RcsKnownTexts::WalkFor(RcsArchive &a, const std::vector<RcsRevision *> &revs) {
    std::vector<StrBuf> names;
    walked.clear();
    for (RcsRevision *r : revs)
        if (walked.emplace(r, names.size()).second) names.emplace_back(r->name);
    walk = std::make_unique<RcsCkout>(&a);
    walk->CheckoutMany(names);
}

void RcsKnownTexts::Borrow(const RcsRevision *r, RcsSpool *text) {
    texts[r] = std::shared_ptr<RcsSpool>(text, [](RcsSpool *) {});
}

std::shared_ptr<RcsSpool> RcsKnownTexts::Keep(const RcsRevision *r, std::unique_ptr<RcsSpool> text) {
    std::shared_ptr<RcsSpool> kept(std::move(text));
    texts[r] = kept;
    owned.emplace_back(r, kept);
    if (owned.size() > Kept) {
        auto &old = owned.front();
        auto it = texts.find(old.first);
        if (it != texts.end() && it->second == old.second) texts.erase(it);
        owned.pop_front();
    }
    return kept;
}

void RcsKnownTexts::Owe(RcsRevision *r, std::shared_ptr<RcsSpool> from, std::shared_ptr<RcsSpool> to,
                        const StrPtr &name, const StrPtr &number) {
    Owed &o = owed[r];
    o.from = std::move(from);
    o.to = std::move(to);
    o.name.Set(name);
    o.number.Set(number);
}

bool RcsKnownTexts::Settle(RcsArchive &a, Error *e) {
    // A run of many revisions (a replica catching up) owes a delta for
    // each: those of texts in memory are made side by side first, each
    // on its own, then taken into the archive in order.
    std::vector<const Owed *> inMemory;
    for (auto &[r, o] : owed)
        if (o.from->InMemory() && o.to->InMemory()) inMemory.push_back(&o);
    std::vector<MemoryDelta> made;
    const size_t threads = std::min(SideBySideThreads(DeltaThreads), inMemory.size() / DeltasPerThread);
    if (threads > 1) {
        made.resize(inMemory.size());
        SideBySide(inMemory.size(), threads, [&](size_t i) { made[i].Make(*inMemory[i]->from, *inMemory[i]->to); });
    }
    size_t at = 0;
    for (auto &[r, o] : owed) {
        RcsChunk delta;
        if (RcsDebug() > 1) DebugPrintf("making delta for %s\n", r->name.Text());
        const bool ready = !made.empty() && at < inMemory.size() && inMemory[at] == &o;
        if (ready ? !AdoptDelta(a, made[at++], o.name, delta, e) : !MakeDelta(a, *o.from, *o.to, o.name, delta, e)) {
            e->Set(MsgLbr::CheckinFail) << o.name << o.number;
            owed.clear();
            return false;
        }
        r->text = delta;
        r->hasText = true;
    }
    owed.clear();
    return true;
}

void RcsCheckin(RcsArchive &a, RcsSpool &newText, const StrPtr &t, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, Error *e) {
    RcsCheckin(a, newText, t, log, author, state, time, nullptr, e);
}

void RcsCheckin(RcsArchive &a, RcsSpool &newText, const StrPtr &t, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, RcsKnownTexts *known, Error *e) {
    RcsCheckin(a, newText, t, log, author, state, time, known, nullptr, e);
}

void RcsCheckin(RcsArchive &a, RcsSpool &newText, const StrPtr &t, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, RcsKnownTexts *known, RcsRevision *from, Error *e) {
    // A neighbour's text: known, or checked out (and known from now on),
    // from an archive whose owed deltas are made first.
    auto textOf = [&](RcsRevision *x) -> std::shared_ptr<RcsSpool> {
        if (known) {
            if (std::shared_ptr<RcsSpool> k = known->Find(x)) return k;
            if (!known->Settle(a, e)) return nullptr;
        }
        auto out = std::make_unique<RcsSpool>();
        if (!CheckoutInto(a, x, *out, e)) return nullptr;
        if (known) return known->Keep(x, std::move(out));
        return std::shared_ptr<RcsSpool>(std::move(out));
    };
    // The new text, as the run's deltas hold it.
    const std::shared_ptr<RcsSpool> mine(&newText, [](RcsSpool *) {});
    RcsLocation loc;
    bool ok = RcsLocate(a, t, from, loc, e);
    if (RcsDebug() > 1)
        DebugPrintf("checkin new %s following %s\n", loc.found ? loc.found->name.Text() : "none",
                    loc.following ? loc.following->name.Text() : "none");
    if (!ok && !e->Test()) e->Set(MsgLbr::NoBranchTo) << t;
    RcsRevision *r = loc.found;
    if (!e->Test() && !r) r = a.AddRevision(t, false, loc.prev);
    if (!e->Test() && (!author.Length() || !state.Length())) e->Set(MsgLbr::CheckinEmpty);
    if (!e->Test()) {
        RcsDateFormat(r->date, time ? time : (int64_t)::time(nullptr));
        r->author.Set(author);
        r->state.Set(state);
        r->log = log;
    }
    // A delta of the run is owed, made once the revision's neighbour above
    // is final; alone it is made now.
    auto setDelta = [&](RcsRevision *target, const std::shared_ptr<RcsSpool> &base,
                        const std::shared_ptr<RcsSpool> &to) {
        if (known) {
            known->Owe(target, base, to, newText.Name(), t);
            return;
        }
        RcsChunk delta;
        if (RcsDebug() > 1) DebugPrintf("making delta for %s\n", target->name.Text());
        if (MakeDelta(a, *base, *to, newText.Name(), delta, e)) {
            target->text = delta;
            target->hasText = true;
        }
    };
    if (!e->Test() && loc.following) {
        if (std::shared_ptr<RcsSpool> x = textOf(loc.following)) setDelta(loc.following, mine, x);
    }
    if (!e->Test()) {
        if (loc.prev) {
            if (std::shared_ptr<RcsSpool> x = textOf(loc.prev)) setDelta(r, x, mine);
        } else {
            if (known) known->Paid(r);
            // The spool outlives the archive: its bytes are read in place.
            auto src = std::make_unique<RcsSource>();
            if (newText.Source(*src, e)) {
                r->text.src = a.Adopt(std::move(src));
                r->text.offset = 0;
                r->text.length = r->text.src->Size();
                r->text.quoting = RcsChunk::AsIsFromFile;
                r->hasText = true;
            }
        }
    }
    if (!e->Test() && r != loc.found) {
        // Link the new revision where the walk found its place.
        if (loc.following) {
            if (loc.linkKind == RcsLocation::Branch) loc.prev->branches[loc.branchIndex].rev.Set(t);
            else if (loc.prev) loc.prev->next.Set(t);
            else a.head.Set(t);
            r->next.Set(loc.following->name);
        } else if (loc.prev) {
            loc.prev->next.Set(t);
        } else {
            a.head.Set(t);
        }
    }
    if (e->Test()) {
        e->Set(MsgLbr::CheckinFail) << newText.Name() << t;
        return;
    }
    if (known) known->Borrow(r, &newText);
}

bool RcsDelete(RcsArchive &a, const StrPtr &t, Error *e) {
    RcsLocation loc;
    if (!RcsLocate(a, t, loc, e)) return false;
    if (!loc.found) {
        e->Set(MsgLbr::NoDelete) << t;
        return false;
    }
    loc.found->state.Set("deleted");
    Error ignore;
    for (RcsRevision *r = loc.following; r; r = r->next.Length() ? a.Find(r->next, &ignore) : nullptr)
        if (r->state != "deleted" || !r->branches.empty()) return false;
    for (RcsRevision *r = loc.found; r; r = r->next.Length() ? a.Find(r->next, &ignore) : nullptr) {
        if (r->removed) break;
        r->removed = true;
    }
    bool result = false;
    if (loc.linkKind == RcsLocation::Head) {
        result = true;
    } else {
        for (RcsRevision *r = a.Find(a.head, &ignore); r; r = r->next.Length() ? a.Find(r->next, &ignore) : nullptr) {
            if (r == loc.found) {
                result = true;
                break;
            }
            if (r->state != "deleted" || !r->branches.empty()) break;
        }
    }
    if (loc.linkKind == RcsLocation::Head) a.head.Clear();
    else if (loc.linkKind == RcsLocation::PrevNext) loc.prev->next.Clear();
    else loc.prev->branches.erase(loc.prev->branches.begin() + (long)loc.branchIndex);
    return result;
}

void RcsDateFormat(StrBuf &out, int64_t t) {
    time_t tt = (time_t)t;
    struct tm tm;
    char buf[32];
    if (!localtime_r(&tt, &tm)) tm = {};
    strftime(buf, sizeof(buf), tm.tm_year < 100 ? "%y.%m.%d.%H.%M.%S" : "%Y.%m.%d.%H.%M.%S", &tm);
    out.Set(buf);
}

int64_t RcsDateParse(const char *date) {
    char buf[20];
    strncpy(buf, date, 19);
    buf[19] = 0;
    int f[6] = {};
    int k = 0;
    for (char *p = buf; *p && k < 6;) {
        f[k++] = (int)strtol(p, &p, 10);
        if (*p == '.') ++p;
        else break;
    }
    struct tm tm = {};
    tm.tm_year = f[0] >= 100 ? f[0] - 1900 : f[0];
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm);
}
