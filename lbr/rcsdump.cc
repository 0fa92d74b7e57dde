#include "lbr/rcsdump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lbr/msglbr.h"
#include "support/errorlog.h"

namespace {

// The fields of a revision number as the revision comparison reads them;
// for a symbol's number, a 0 in the 1st, 3rd, 5th ... field that another
// field follows is dropped (1.2.0.2 names the branch 1.2.2).
std::vector<long> Fields(const char *s, bool symbol) {
    std::vector<long> f;
    while (*s) {
        char *after;
        f.push_back(strtol(s, &after, 10));
        s = after;
        if (*s == '.') ++s;
        else if (*s) break;
    }
    if (symbol) {
        std::vector<long> kept;
        for (size_t k = 0; k < f.size(); ++k)
            if (!(f[k] == 0 && k % 2 == 0 && k + 1 < f.size())) kept.push_back(f[k]);
        f.swap(kept);
    }
    return f;
}

std::string Key(const std::vector<long> &f, size_t n) {
    std::string k;
    for (size_t i = 0; i < n; ++i) {
        if (i) k += '.';
        k += std::to_string(f[i]);
    }
    return k;
}

// The path without its first "Attic/" directory: only a whole path
// component counts, so "MyAttic/x" is an ordinary path.
bool StripAttic(const StrPtr &path, StrBuf &name) {
    const char *p = path.Text(), *end = path.End();
    for (const char *q = p; end - q >= 6; ++q) {
        if (memcmp(q, "Attic/", 6) == 0 && (q == p || q[-1] == '/')) {
            name.Set(p, (int)(q - p));
            name.Append(q + 6, (int)(end - q - 6));
            return true;
        }
    }
    name.Set(path);
    return false;
}

}   // namespace

RcsMetaDump::RcsMetaDump(FileSys *o, Error *e, RcsArchive *a, const StrPtr &src)
    : out(o), err(e), archive(a), source(src) {
    inAttic = StripAttic(source, name) ? 1 : 0;
    IndexSymbols();
}

int32_t RcsMetaDump::LogHash(const char *p, int64_t n) {
    uint32_t h = 0;
    for (int64_t i = 0; i < n; ++i) h = (h * 0xAD124C3Bu) ^ (unsigned char)p[i];
    return (int32_t)h;
}

void RcsMetaDump::IndexSymbols() {
    for (size_t i = 0; i < archive->symbols.size(); ++i) {
        std::vector<long> f = Fields(archive->symbols[i].rev.Text(), true);
        if (!f.empty()) symbolsByNumber[Key(f, f.size())].push_back(i);
    }
}

const std::vector<size_t> *RcsMetaDump::SymbolsAt(const StrPtr &number) const {
    std::vector<long> f = Fields(number.Text(), false);
    auto it = symbolsByNumber.find(Key(f, f.size()));
    return it == symbolsByNumber.end() ? nullptr : &it->second;
}

int RcsMetaDump::BranchSymbol(const StrPtr &first) const {
    // A symbol names the branch of f when its fields are an odd-length
    // proper prefix of f's.
    std::vector<long> f = Fields(first.Text(), false);
    size_t best = archive->symbols.size();
    for (size_t n = 1; n < f.size(); n += 2) {
        auto it = symbolsByNumber.find(Key(f, n));
        if (it == symbolsByNumber.end()) continue;
        for (size_t i : it->second)
            if (i < best && RcsRevCmp(first.Text(), archive->symbols[i].rev.Text()) == RCS_NUMBRANCH) {
                best = i;
                break;
            }
    }
    return best < archive->symbols.size() ? (int)best : -1;
}

bool RcsMetaDump::Visit(RcsRevision *r) {
    // Each revision is on one chain only; meeting one again means the
    // archive's next or branch links loop.
    if (visited.insert(r).second) return true;
    err->Set(MsgLbr::Loop) << r->name;
    return false;
}

// ---- output -----------------------------------------------------------------

void RcsMetaDump::Text(const StrPtr &s) {
    buffer.Extend('@');
    const char *p = s.Text(), *end = s.End();
    while (p < end) {
        const char *at = (const char *)memchr(p, '@', (size_t)(end - p));
        const char *stop = at ? at + 1 : end;
        buffer.Append(p, (int)(stop - p));
        if (at) buffer.Extend('@');
        p = stop;
    }
    buffer.Append("@ ", 2);
}

void RcsMetaDump::Number(int64_t n) {
    buffer.Append(n);
    buffer.Extend(' ');
}

void RcsMetaDump::Path(const StrPtr &a, const StrPtr &b, const StrPtr &c) {
    StrBuf p;
    p << "//" << a << "/" << b << "/" << c;
    Text(p);
}

void RcsMetaDump::QuotedLog(const RcsChunk &log) {
    buffer.Extend('@');
    const char *p = log.Bytes(), *end = p + (log.src ? log.length : 0);
    if (log.quoting == RcsChunk::AtQuoted) {
        // Already doubled, as stored.
        while (p < end) {
            int k = (int)std::min<int64_t>(end - p, 1 << 16);
            buffer.Append(p, k);
            p += k;
            if (buffer.Length() >= (1 << 16)) Flush();
        }
    } else {
        while (p < end) {
            // Pieces of at most 64k, each searched once.
            const char *limit = end - p > (1 << 16) ? p + (1 << 16) : end;
            const char *at = (const char *)memchr(p, '@', (size_t)(limit - p));
            const char *stop = at ? at + 1 : limit;
            buffer.Append(p, (int)(stop - p));
            if (at) buffer.Extend('@');
            p = stop;
            if (buffer.Length() >= (1 << 16)) Flush();
        }
    }
    buffer.Extend('@');
}

void RcsMetaDump::EndRecord() {
    buffer.Extend('\n');
    if (buffer.Length() >= (1 << 16)) Flush();
}

void RcsMetaDump::Flush() {
    // A log read after a cut is zeros.
    if (buffer.Length() && !err->Test() && !(read && read->CutShort(err)))
        out->Write(buffer.Text(), buffer.Length(), err);
    buffer.Clear();
}

// ---- the dump ---------------------------------------------------------------

void RcsMetaDump::Dump() {
    DumpTrunk();
    Flush();
    if (err->GetSeverity() > E_EMPTY) ErrorLog::Process().Report(err);
}

// From the oldest trunk revision to the head, depot revisions counting from
// 1; a revision after a deleted one is added again.
void RcsMetaDump::DumpTrunk() {
    std::vector<RcsRevision *> trunk;
    RcsRevision *r = archive->Find(archive->head, err);
    while (r) {
        if (!Visit(r)) return;
        trunk.push_back(r);
        if (!r->next.Length()) break;
        r = archive->Next(r, err);
    }
    if (err->Test()) return;

    int olderAction = -1;
    for (size_t i = trunk.size(); i-- > 0;) {
        Entry entry;
        entry.branch.Set("main");
        entry.rev.Set(trunk[i]->name);
        entry.depotRev = (int)(trunk.size() - i);
        entry.head = i == 0;
        entry.trunk = true;
        entry.action = olderAction < 0 ? 0 : olderAction == 2 ? 0 : 1;
        DumpRevision(entry, trunk[i]);
        if (err->Test()) return;
        DumpBranches(entry, trunk[i]);
        if (err->Test()) return;
        olderAction = entry.action;
    }
}

void RcsMetaDump::DumpRevision(Entry &entry, RcsRevision *r) {
    // A file in the attic was deleted on the trunk: its trunk head is a
    // delete. Branch tips keep their own state.
    if (r->state == "dead" || (inAttic && entry.head && entry.trunk)) entry.action = 2;

    int32_t hash = LogHash(r->log.Bytes(), r->log.src ? r->log.length : 0);
    int64_t time = RcsDateParse(r->date.Text());
    StrRef depot("depot");

    Text("change");
    Number(time);
    Number(hash);
    Text(r->author);
    QuotedLog(r->log);
    EndRecord();

    Text("rev");
    Path(depot, entry.branch, name);
    Number(entry.depotRev);
    Number(entry.head);
    Number(entry.action);
    Number(time);
    Path(depot, StrRef("IMPORT"), source);
    Text(r->name);
    Number(hash);
    Text(r->author);
    EndRecord();

    if (const std::vector<size_t> *syms = SymbolsAt(r->name)) {
        for (size_t i : *syms) {
            const RcsListNode &s = archive->symbols[i];
            if (RcsRevCmp(r->name.Text(), s.rev.Text()) != RCS_EQUAL) continue;
            StrRef symbol(s.name.Text(), std::min(s.name.Length(), 63));
            Text("label");
            Text(symbol);
            Path(symbol, entry.branch, name);
            Path(depot, entry.branch, name);
            Number(entry.depotRev);
            Number(time);
            EndRecord();
        }
    }
}

// The branches that start at r, depth first, with an explicit stack so
// that no archive can nest deep enough to exhaust the C stack. A list
// frame walks the branches of one revision; a chain frame walks the
// revisions of one branch and ends with its two integ records.
void RcsMetaDump::DumpBranches(const Entry &entry, RcsRevision *r) {
    struct Frame {
        bool chain = false;
        Entry entry;                  // list: the revision's entry
        RcsRevision *rev = nullptr;   // list: the revision; chain: the last written
        size_t index = 0;             // list: the next branch
        bool started = false;         // chain: rev has been written
        StrBuf symbol;                // chain: the branch's symbol
        StrBuf pointBranch;           // chain: the branch point's entry
        int pointDepotRev = 0;
        int depotRev = 0;   // chain: of the revision to write next
    };
    std::vector<Frame> stack(1);
    stack[0].entry.branch.Set(entry.branch);
    stack[0].entry.rev.Set(entry.rev);
    stack[0].entry.depotRev = entry.depotRev;
    stack[0].rev = r;
    StrRef depot("depot");

    while (!stack.empty() && !err->Test()) {
        Frame &f = stack.back();
        if (!f.chain) {
            if (f.index >= f.rev->branches.size()) {
                stack.pop_back();
                continue;
            }
            const StrBuf &first = f.rev->branches[f.index++].rev;
            int sym = BranchSymbol(first);
            if (sym < 0) {
                Flush();
                fprintf(stderr, "%s/%s has no branch\n", source.Text(), first.Text());
                fflush(stderr);
                continue;
            }
            const StrBuf &symbol = archive->symbols[(size_t)sym].name;
            Entry copy;
            copy.branch.Set(symbol);
            copy.rev.Set(f.rev->name);
            copy.depotRev = 1;
            copy.action = 3;
            DumpRevision(copy, f.rev);
            RcsRevision *start = err->Test() ? nullptr : archive->Find(first, err);
            if (!start) break;
            Frame c;
            c.chain = true;
            c.rev = start;
            c.symbol.Set(symbol);
            c.pointBranch.Set(f.entry.branch);
            c.pointDepotRev = f.entry.depotRev;
            c.depotRev = 2;
            stack.push_back(std::move(c));   // f is not used past this point
            continue;
        }

        RcsRevision *cur;
        if (!f.started) {
            cur = f.rev;
            f.started = true;
        } else if (f.rev->next.Length()) {
            cur = archive->Next(f.rev, err);
            if (!cur) break;
            f.rev = cur;
            ++f.depotRev;
        } else {
            Text("integ");
            Path(depot, f.symbol, name);
            Path(depot, f.pointBranch, name);
            for (int n : {0, f.pointDepotRev, 1, 2, 1, 1, 0}) Number(n);
            EndRecord();
            Text("integ");
            Path(depot, f.pointBranch, name);
            Path(depot, f.symbol, name);
            for (int n : {0, 1, f.pointDepotRev, 3, 1, 1, 0}) Number(n);
            EndRecord();
            stack.pop_back();
            continue;
        }
        if (!Visit(cur)) break;
        Frame list;
        list.entry.branch.Set(f.symbol);
        list.entry.rev.Set(cur->name);
        list.entry.depotRev = f.depotRev;
        list.entry.head = cur->next.Length() ? 0 : 1;
        list.entry.action = 1;
        DumpRevision(list.entry, cur);
        if (err->Test()) break;
        list.rev = cur;
        stack.push_back(std::move(list));
    }
}

// ---- entry points -----------------------------------------------------------

void RcsDumpMetadata(const StrPtr &path, int foldCase, FileSys *out, Error *e) {
    RcsVfile vf;
    RcsArchive archive;
    RcsOpen(vf, archive, path, nullptr, RcsVfile::Read, foldCase, e);
    if (e->Test()) {
        ErrorLog::Process().Report(e);
        return;
    }
    RcsMetaDump dump(out, e, &archive, path);
    dump.ReadFrom(vf.Map());
    dump.Dump();
    // What went out was read of the archive: a cut meanwhile is told
    // (once: the dump told one that held its records back).
    if (vf.Map() && !e->CheckId(MsgReader::Shrank) && vf.Map()->Cut(e)) ErrorLog::Process().Report(e);
}

void RcsDumpMetadata(const StrPtr &path, int foldCase, Error *e) {
    std::unique_ptr<FileSys> out(FileSys::Create(FST_BINARY));
    out->Set(StrRef("-"));
    out->Open(FOM_WRITE, e);
    if (e->Test()) return;
    RcsDumpMetadata(path, foldCase, out.get(), e);
    Error closeErr;
    out->Close(&closeErr);
}
