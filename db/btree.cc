#include "db/btree.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "db/btfile.h"
#include "db/btnode.h"

namespace {
// Forks seen by this process, bumped in each child, so a tree notices that
// it was inherited without a system call per operation.
std::atomic<uint64_t> forkCount{0};
uint64_t Forks() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return forkCount.load(std::memory_order_relaxed);
}
}   // namespace

int BTBytesCompare::Compare(const StrPtr &a, const StrPtr &b) const {
    int n = std::min(a.Length(), b.Length());
    int c = n ? memcmp(a.Text(), b.Text(), (size_t)n) : 0;
    if (c) return c < 0 ? -1 : 1;
    return a.Length() < b.Length() ? -1 : a.Length() > b.Length();
}

// Page source of one lookup or seek: the cache, or private reads for
// lockless peeking.
class BTReader {
public:
    virtual ~BTReader() = default;
    virtual BTNode *Page(uint32_t pgno, Error *e) = 0;
    virtual bool Stale() const { return false; }
    uint32_t root = 0, levels = 0;
};

class BTPeekReader : public BTReader {
public:
    BTPeekReader(BTree *tree, const BTree::Meta &m) : t(tree), gen(m.gen), endPage(m.endPage) {
        tag.fileId = m.fileId;
        tag.gen = m.gen;
        tag.checksum = m.checksum;
        tag.root = m.root;
        tag.change = m.change;
    }
    ~BTPeekReader() override {
        for (auto *n : own) delete n;
    }
    BTNode *Page(uint32_t pgno, Error *e) override {
        if (BTNode *n = t->PeekCached(pgno, tag)) return n;
        bool st = false;
        BTNode *n = t->LoadNode(pgno, gen, endPage, st, e);
        if (st) stale = true;
        if (!n) return nullptr;
        if (st || !t->KeepPeeked(n, tag)) own.push_back(n);
        return n;
    }
    bool Stale() const override { return stale; }
    BTree *t;
    uint64_t gen;
    uint32_t endPage;
    BTree::PeekTag tag;
    bool stale = false;
    std::vector<BTNode *> own;
};

BTree::BTree(const BTCompare *c) : cmp(c), files(BTFiles::Default()) {
    if (!cmp) {
        ownCmp = std::make_unique<BTBytesCompare>();
        cmp = ownCmp.get();
    }
}

BTree::~BTree() {
    Error e;
    Close(&e);
}

void BTree::Damage(Error *e, const char *what, uint32_t page, std::source_location at) const {
    e->Set(MsgBt::Damaged) << path << what << (int64_t)page;
#ifndef NDEBUG
    const char *src = strrchr(at.file_name(), '/');
    e->Set(MsgBt::DetectedAt) << at.function_name() << (src ? src + 1 : at.file_name()) << (int64_t)at.line();
#else
    (void)at;
#endif
}

void BTree::SetFiles(BTFiles *f) { files = f ? f : BTFiles::Default(); }

bool BTree::ReadAt(char *buf, size_t n, uint64_t off) const { return BTReadFull(file.get(), buf, n, off); }

bool BTree::WriteAt(const char *buf, size_t n, uint64_t off) const { return BTWriteFull(file.get(), buf, n, off); }

bool BTree::SyncFile(Error *e) {
    if (file->Sync() == 0) return true;
    e->Sys("fdatasync", path.Text());
    return false;
}

void BTree::EncodeMeta(const Meta &m, char *buf) const {
    memset(buf, 0, MetaBytes);
    Put32(buf + MetaMagicAt, MetaMagic);
    Put32(buf + MetaVersionAt, FormatVersion);
    Put32(buf + MetaPageSizeAt, (uint32_t)pageSize);
    Put32(buf + MetaFlagsAt, m.flags);
    Put64(buf + MetaGenAt, m.gen);
    Put32(buf + MetaRootAt, m.root);
    Put32(buf + MetaLevelsAt, m.levels);
    Put32(buf + MetaEndPageAt, m.endPage);
    Put32(buf + MetaFreePageAt, m.freePage);
    Put32(buf + MetaFreeCountAt, m.freeCount);
    Put32(buf + MetaChangeAt, m.change);
    Put64(buf + MetaChecksumAt, m.checksum);
    Put64(buf + MetaRowsAt, m.rows);
    Put32(buf + MetaUnlockAt, m.unlockCount);
    Put32(buf + MetaPidAt, (uint32_t)m.pid);
    Put32(buf + MetaMarkerAt, m.marker);
    Put64(buf + MetaFileIdAt, m.fileId);
    Put64(buf + MetaBootAt, m.boot);
    Put32(buf + MetaHeldAt, m.held);
    Put64(buf + MetaSyncedAtAt, m.syncedAt);
    Put64(buf + MetaHashAt, MetaHash(buf));
}

bool BTree::ReadMeta(Meta &m, Error *e) {
    bool found = false;
    byteSwapped = false;
    uint32_t unknownVersion = 0;
    auto parse = [&](uint64_t at, Meta &x) -> bool {
        char buf[MetaBytes];
        // Under the lock, through the mapping the pages are read by: two
        // system calls less at every lock, and no access time written back
        // (the file changes at every commit, so each read after one would).
        if (lockMode && map && at + MetaBytes <= mapBytes) memcpy(buf, map + at, MetaBytes);
        else if (!ReadAt(buf, MetaBytes, at)) return false;
        if (Get32(buf + MetaMagicAt) == __builtin_bswap32(MetaMagic)) byteSwapped = true;
        if (Get32(buf + MetaMagicAt) != MetaMagic) return false;
        if (Get64(buf + MetaHashAt) != MetaHash(buf)) return false;
        uint32_t version = Get32(buf + MetaVersionAt);
        if (version != FormatVersion) {
            // A whole slot of another version: never read it as ours.
            unknownVersion = version;
            return false;
        }
        x.pageSize = Get32(buf + MetaPageSizeAt);
        x.flags = Get32(buf + MetaFlagsAt);
        x.gen = Get64(buf + MetaGenAt);
        x.root = Get32(buf + MetaRootAt);
        x.levels = Get32(buf + MetaLevelsAt);
        x.endPage = Get32(buf + MetaEndPageAt);
        x.freePage = Get32(buf + MetaFreePageAt);
        x.freeCount = Get32(buf + MetaFreeCountAt);
        x.change = Get32(buf + MetaChangeAt);
        x.checksum = Get64(buf + MetaChecksumAt);
        x.rows = Get64(buf + MetaRowsAt);
        x.unlockCount = Get32(buf + MetaUnlockAt);
        x.pid = (int32_t)Get32(buf + MetaPidAt);
        x.marker = Get32(buf + MetaMarkerAt);
        x.fileId = Get64(buf + MetaFileIdAt);
        x.boot = Get64(buf + MetaBootAt);
        x.held = Get32(buf + MetaHeldAt);
        x.syncedAt = Get64(buf + MetaSyncedAtAt);
        if (x.pageSize < (uint32_t)MinPageSize || x.pageSize > (uint32_t)MaxPageSize || (x.pageSize & (x.pageSize - 1)))
            return false;
        if (x.endPage < 2 || x.levels > (uint32_t)MaxLevels || (x.root && (x.root < 2 || x.root >= x.endPage)) ||
            (!x.root) != (!x.levels))
            return false;
        return true;
    };
    Meta a, b;
    a.slot = 0;
    b.slot = 1;
    bool okA = parse(0, a);
    bool okB = false;
    if (okA) {
        okB = parse(a.pageSize, b) && b.pageSize == a.pageSize;
    } else {
        // The first slot is unreadable: find the second by the page size.
        okB = parse((uint64_t)pageSize, b) && b.pageSize == (uint32_t)pageSize;
        for (uint32_t ps = MinPageSize; !okB && ps <= (uint32_t)MaxPageSize; ps <<= 1)
            okB = parse(ps, b) && b.pageSize == ps;
    }
    if (unknownVersion) {
        e->Set(MsgBt::UnknownFormat) << path << (int64_t)unknownVersion;
        return false;
    }
    if (okA) {
        m = a;
        found = true;
    }
    if (okB && (!found || b.gen > m.gen || (b.gen == m.gen && b.marker))) {
        m = b;
        found = true;
    }
    if (!found) {
        e->Set(MsgBt::NoMeta) << path;
        return false;
    }
    oneSlot = okA != okB;
    // The synced state: this one, or the other slot's under an unsynced one.
    m.baseGen = m.gen;
    fellBack = false;
    if (m.flags & FlagUnsynced) {
        const Meta &o = m.slot ? a : b;
        bool other = m.slot ? okA : okB;
        if (other && !(o.flags & FlagUnsynced)) m.baseGen = o.gen;
        // Written before the system restarted: its pages may never have
        // reached the disk, the synced state's did.
        if (m.boot != boot || !boot) {
            if (other && !(o.flags & FlagUnsynced)) m = o;
            m.baseGen = m.gen;
            fellBack = true;
        }
    }
    pageSize = (int)m.pageSize;
    return true;
}

void BTree::WriteMeta(const Meta &m, int slot, Error *e) {
    char buf[MetaBytes];
    EncodeMeta(m, buf);
    if (!WriteAt(buf, MetaBytes, slot ? (uint64_t)pageSize : 0)) e->Sys("write", path.Text());
}

void BTree::Open(const char *p, int mode, int psize, int cachePages, bool pidM1, Error *e) {
    if (IsOpen()) return;
    path.Set(p);
    if (psize < MinPageSize || psize > MaxPageSize || (psize & (psize - 1))) {
        e->Set(MsgBt::BadPageSize) << (int64_t)psize;
        return;
    }
    pageSize = psize;
    cacheLimit = (size_t)std::max(cachePages, 8);
    dirtyLimit = std::max(cacheLimit, std::min<size_t>(8192, (size_t)(64 << 20) / (size_t)psize));
    pidMinusOne = pidM1;
    bool readOnly = false;
    ReplaceFile(files->Open(p, mode == 0, readOnly));
    if (!file) {
        if (errno == ENOENT && mode == 1) return;
        e->Sys("open", p);
        e->Set(MsgBt::OpenError) << path;
        return;
    }
    openPid = getpid();
    openForks = Forks();
    boot = files->Boot();
    if (!boot) deferSync = false;
    // A new file, or one whose making a crash cut short (no readable slot
    // and no room for a page of rows yet): its first state is written
    // under the write lock, by one opener.
    auto unmade = [&](Error *me) {
        BTFile::Info st;
        if (!file->Stat(st) || st.size > 2 * (uint64_t)pageSize) return false;
        if (st.size == 0) return true;
        Meta m;
        return !ReadMeta(m, me) && !me->CheckId(MsgBt::UnknownFormat);
    };
    Error probe;
    if (unmade(&probe)) {
        file->Lock(LOCK_EX);
        Error again;
        if (unmade(&again) && !readOnly) {
            Meta m;
            m.pageSize = (uint32_t)pageSize;
            m.pid = pidMinusOne ? -1 : (int32_t)getpid();
            // Tells this file from a later one of the same name and inode.
            if (getrandom(&m.fileId, sizeof(m.fileId), 0) != (ssize_t)sizeof(m.fileId)) {
                struct timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                m.fileId = Mix((uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 30) ^ ((uint64_t)getpid() << 12));
            }
            if (!m.fileId) m.fileId = 1;
            m.syncedAt = files->Now();
            WriteMeta(m, 0, e);
            if (!e->Test()) WriteMeta(m, 1, e);
            if (!e->Test() && file->Truncate(2 * (uint64_t)pageSize) < 0) e->Sys("truncate", p);
            if (!e->Test()) SyncFile(e);
            // The new name must survive a crash too.
            std::string d(p);
            size_t slash = d.rfind('/');
            d = slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
            if (!e->Test() && files->SyncDir(d.c_str()) < 0) e->Sys("fsync", d.c_str());
        }
        file->Lock(LOCK_UN);
        if (e->Test()) {
            ReplaceFile(nullptr);
            return;
        }
    }
    if (!ReadMeta(meta, e)) {
        ReplaceFile(nullptr);
        return;
    }
    cacheGen = meta.gen;
    SetIdent();
}

void BTree::ReplaceFile(BTFile *f) {
    // The mapping belongs to the file it was made of.
    map = nullptr;
    mapBytes = 0;
    noMap = false;
    room = 0;
    ownList = OwnList();
    file.reset(f);
}

void BTree::SetIdent() {
    BTFile::Info st;
    ident = BTSharedCache::Ident();
    ident.fileId = meta.fileId;
    if (file && file->Stat(st)) {
        ident.dev = st.dev;
        ident.ino = st.ino;
    }
}

bool BTree::AttachShared(BTSharedCache *c) {
    shared = c && c->PageSize() == pageSize ? c : nullptr;
    return shared != nullptr;
}

void BTree::Close(Error *e) {
    DropPeekPages();
    if (!file) return;
    if (lockMode) Lock(UNLOCKED, true, e);
    if (inTxn) Abort();
    DropCache();
    ReplaceFile(nullptr);
}

void BTree::ReopenAfterFork(Error *e) {
    if (!file || openForks == Forks()) return;
    openForks = Forks();
    if (openPid == getpid()) return;
    // The inherited descriptor shares its lock with the parent.
    bool readOnly = false;
    BTFile *nf = files->Open(path.Text(), false, readOnly);
    if (!nf) {
        e->Sys("open", path.Text());
        return;
    }
    ReplaceFile(nf);
    openPid = getpid();
    lockMode = UNLOCKED;
    inTxn = false;
    DropCache();
    DropPeekPages();
    SetIdent();
}

BTNode *BTree::PeekCached(uint32_t pgno, const PeekTag &tag) {
    if (peekPages.empty()) return nullptr;
    if (!(tag == peekTag)) {
        DropPeekPages();
        return nullptr;
    }
    auto it = peekPages.find(pgno);
    if (it == peekPages.end()) return nullptr;
    counters.pagesCached++;
    return it->second;
}

bool BTree::KeepPeeked(BTNode *n, const PeekTag &tag) {
    if (!(tag == peekTag)) {
        DropPeekPages();
        peekTag = tag;
    }
    size_t &kept = n->leaf ? peekLeaves : peekInner;
    if (kept >= peekLimit) DropPeekPages(n->leaf);
    if (!peekPages.emplace(n->pgno, n).second) return false;
    ++kept;
    return true;
}

void BTree::DropPeekPages(bool leavesOnly) {
    for (auto it = peekPages.begin(); it != peekPages.end();) {
        if (leavesOnly && !it->second->leaf) {
            ++it;
            continue;
        }
        delete it->second;
        it = peekPages.erase(it);
    }
    peekLeaves = 0;
    if (!leavesOnly) peekInner = 0;
}

void BTree::SyncState(Error *e) {
    Meta m;
    if (!ReadMeta(m, e)) return;
    meta = m;
    ident.fileId = meta.fileId;
    if (meta.gen != cacheGen) {
        DropCache();
        cacheGen = meta.gen;
    }
}

void BTree::Refresh(Error *e) {
    if (!file || inTxn) return;
    SyncState(e);
}

bool BTree::Lock(int mode, bool wait, Error *e) {
    if (!file) return true;
    ReopenAfterFork(e);
    if (e->Test()) return false;
    if (mode == UNLOCKED) {
        if (inTxn) Commit(e);
        if (lockMode) file->Lock(LOCK_UN);
        lockMode = UNLOCKED;
        return !e->Test();
    }
    if (lockMode == mode) return true;
    if (lockMode == WRITE && inTxn) Commit(e);
    if (e->Test()) return false;
    int op = (mode == WRITE ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    if (file->Lock(op) < 0) {
        if (errno == EWOULDBLOCK) return false;
        e->Sys("flock", path.Text());
        return false;
    }
    lockMode = mode;
    SyncState(e);
    if (e->Test()) {
        file->Lock(LOCK_UN);
        lockMode = UNLOCKED;
        return false;
    }
    return true;
}

DbLockMode BTree::Probe(const char *p, Error *e) {
    int pfd = open(p, O_RDONLY | O_CLOEXEC);
    if (pfd < 0) {
        if (errno != ENOENT) e->Sys("open", p);
        return DbLockMode::None;
    }
    DbLockMode state = DbLockMode::Write;
    if (flock(pfd, LOCK_EX | LOCK_NB) == 0) state = DbLockMode::None;
    else if (flock(pfd, LOCK_SH | LOCK_NB) == 0) state = DbLockMode::Read;
    close(pfd);   // drops a probe lock taken
    return state;
}

uint64_t BTree::FileSize() const {
    BTFile::Info st;
    if (!file || !file->Stat(st)) return 0;
    return st.size;
}

uint64_t BTree::Checksum() const { return meta.checksum; }
uint64_t BTree::RowCount() const { return meta.rows; }

// ---- pages

namespace {
bool NodeHeaderOk(const char *buf, uint32_t pgno, uint64_t maxGen, uint32_t endPage) {
    uint32_t magic = Get32(buf + NodeMagicAt);
    uint32_t np = Get32(buf + NodeSpanAt);
    return (magic == LeafMagic || magic == InnerMagic) && Get32(buf + NodePageAt) == pgno && np >= 1 &&
           np <= endPage - pgno && Get64(buf + NodeGenAt) <= maxGen;
}
}   // namespace

const char *BTree::Mapped(uint32_t pgno, uint32_t npages) {
    if (!lockMode || shared || noMap) return nullptr;
    uint64_t end = ((uint64_t)pgno + npages) * (uint64_t)pageSize;
    if (end > mapBytes) {
        // Mapped no further than the file reaches: a page past its end is
        // read (and reported short) the ordinary way.
        BTFile::Info st;
        if (!file->Stat(st) || st.size < end) return nullptr;
        map = file->Map(st.size);
        mapBytes = map ? st.size : 0;
        if (!map) {
            noMap = true;
            return nullptr;
        }
    }
    return map + (uint64_t)pgno * (uint64_t)pageSize;
}

void BTree::SetChecked(uint32_t pgno) {
    size_t w = pgno / 64;
    if (w >= checkedBits.size()) checkedBits.resize(w + 1);
    if (!checkedBits[w]) checkedWords.push_back((uint32_t)w);
    checkedBits[w] |= 1ull << (pgno % 64);
}

void BTree::ClearChecked() {
    for (uint32_t w : checkedWords) checkedBits[w] = 0;
    checkedWords.clear();
}

BTNode *BTree::LoadNode(uint32_t pgno, uint64_t maxGen, uint32_t endPage, bool &stale, Error *e, std::string *raw,
                        bool always) {
    if (pgno < 2 || pgno >= endPage) {
        Damage(e, "page number out of range", pgno);
        return nullptr;
    }
    if (!raw) {
        if (const char *m = Mapped(pgno, 1)) {
            uint32_t np = NodeHeaderOk(m, pgno, maxGen, endPage) ? Get32(m + NodeSpanAt) : 1;
            if (np == 1 || Mapped(pgno, np)) {
                const char *p = Mapped(pgno, np);
                bool checked = !always && Checked(pgno);
                BTNode *n = DecodeNode(p, (size_t)np * pageSize, pgno, maxGen, endPage, stale, e, nullptr, checked);
                if (n) {
                    if (!checked) SetChecked(pgno);
                    counters.pagesIn++;
                }
                return n;
            }
        }
    }
    // Every byte is read over, so a reused buffer needs no clearing.
    std::string &buf = raw ? *raw : readBuf;
    buf.resize((size_t)pageSize);
    auto readFailed = [&]() -> BTNode * {
        // A failing disk is not a damaged file; an early end of it is.
        stale = true;
        if (errno) e->Sys("read", path.Text());
        else Damage(e, "short read", pgno);
        return nullptr;
    };
    if (!ReadAt(buf.data(), (size_t)pageSize, (uint64_t)pgno * pageSize)) return readFailed();
    if (!NodeHeaderOk(buf.data(), pgno, maxGen, endPage)) {
        stale = true;
        Damage(e, "bad page header", pgno);
        return nullptr;
    }
    uint32_t np = Get32(&buf[NodeSpanAt]);
    if (np > 1) {
        buf.resize((size_t)np * pageSize);
        if (!ReadAt(&buf[(size_t)pageSize], (size_t)(np - 1) * pageSize, (uint64_t)(pgno + 1) * pageSize))
            return readFailed();
    }
    BTNode *n = DecodeNode(buf.data(), buf.size(), pgno, maxGen, endPage, stale, e, raw ? nullptr : &readBuf);
    if (n) counters.pagesIn++;
    return n;
}

bool BTree::ParseNode(const char *buf, size_t n, uint32_t pgno, uint64_t maxGen, uint32_t endPage, bool checked,
                      std::vector<uint32_t> &off, size_t &end, bool &stale, Error *e) {
    if (n < (size_t)pageSize || !NodeHeaderOk(buf, pgno, maxGen, endPage) ||
        n != (size_t)Get32(buf + NodeSpanAt) * pageSize) {
        stale = true;
        Damage(e, "bad page header", pgno);
        return false;
    }
    if (!checked && Get64(buf + NodeHashAt) != NodeHash(buf, n, pageSize)) {
        stale = true;
        Damage(e, "page checksum mismatch", pgno);
        return false;
    }
    bool leaf = Get32(buf + NodeMagicAt) == LeafMagic;
    uint32_t cnt = Get32(buf + NodeCountAt);
    size_t at = NodeHeader;
    off.clear();
    off.reserve(std::min<size_t>(cnt, (n - at) / CellHeader));
    for (uint32_t i = 0; i < cnt; i++) {
        if (n - at < (size_t)CellHeader) {
            Damage(e, "cell past page end", pgno);
            return false;
        }
        uint64_t kl = Get32(buf + at + CellKeyLenAt), dl = leaf ? Get32(buf + at + CellDataLenAt) : 0;
        if (kl > (uint64_t)BTree::MaxKey || CellHeader + kl + dl > n - at) {
            Damage(e, "cell past page end", pgno);
            return false;
        }
        off.push_back((uint32_t)at);
        at += CellHeader + kl + dl;
    }
    end = at;
    return true;
}

BTNode *BTree::DecodeNode(const char *buf, size_t len, uint32_t pgno, uint64_t maxGen, uint32_t endPage, bool &stale,
                          Error *e, std::string *take, bool checked) {
    auto n = std::make_unique<BTNode>();
    if (!spare.empty()) {   // the buffers of an evicted node
        n->heap.swap(spare.back().heap);
        n->off.swap(spare.back().off);
        spare.pop_back();
    }
    size_t at = 0;
    if (!ParseNode(buf, len, pgno, maxGen, endPage, checked, n->off, at, stale, e)) {
        Spare(n.get());
        return nullptr;
    }
    n->pgno = pgno;
    n->npages = Get32(buf + NodeSpanAt);
    n->gen = Get64(buf + NodeGenAt);
    n->leaf = Get32(buf + NodeMagicAt) == LeafMagic;
    n->child0 = Get32(buf + NodeChild0At);
    if (take) {
        // A node taking the read buffer keeps the header in front of its
        // cells (as garbage) instead of copying them out.
        n->heap.swap(*take);
        n->heap.resize(at);
    } else {
        for (uint32_t &o : n->off) o -= NodeHeader;
        // Room for the node's pages: a row put into it then moves nothing.
        if (n->heap.capacity() < len) n->heap.reserve(len);
        n->heap.assign(buf + NodeHeader, at - NodeHeader);
    }
    n->bytes = at;
    return n.release();
}

bool BTree::ViewNode(uint32_t pgno, uint64_t maxGen, BTPageView &v, Error *e) {
    uint32_t endPage = meta.endPage;
    if (pgno < 2 || pgno >= endPage) return false;
    const char *m = Mapped(pgno, 1);
    if (!m) return false;
    uint32_t np = NodeHeaderOk(m, pgno, maxGen, endPage) ? Get32(m + NodeSpanAt) : 1;
    if (np > 1 && !(m = Mapped(pgno, np))) return false;
    bool stale = false, checked = Checked(pgno);
    size_t end = 0;
    if (!ParseNode(m, (size_t)np * pageSize, pgno, maxGen, endPage, checked, v.off, end, stale, e)) return false;
    if (!checked) SetChecked(pgno);
    v.p = m;
    v.leaf = Get32(m + NodeMagicAt) == LeafMagic;
    v.child0 = Get32(m + NodeChild0At);
    counters.pagesIn++;
    return true;
}

void BTree::Serialize(const BTNode *n, char *buf) const {
    // Every byte is set below, so a reused buffer needs no clearing first.
    const size_t size = (size_t)n->npages * pageSize;
    memset(buf, 0, NodeHeader);
    Put32(buf + NodeMagicAt, n->leaf ? LeafMagic : InnerMagic);
    Put32(buf + NodePageAt, n->pgno);
    Put64(buf + NodeGenAt, n->gen);
    Put32(buf + NodeSpanAt, n->npages);
    Put32(buf + NodeCountAt, (uint32_t)n->Count());
    Put32(buf + NodeChild0At, n->child0);
    // Cells that follow each other in the heap go in one copy: a node read
    // from its page holds them in order, and a change breaks that only
    // where it put a row.
    size_t at = NodeHeader;
    const char *heap = n->heap.data();
    for (int i = 0, count = n->Count(); i < count;) {
        const size_t from = n->off[i];
        size_t len = n->CellBytes(i);
        while (++i < count && n->off[i] == from + len) len += n->CellBytes(i);
        memcpy(buf + at, heap + from, len);
        at += len;
    }
    memset(buf + at, 0, size - at);
    Put64(buf + NodeHashAt, NodeHash(buf, size, pageSize));
}

void BTree::WriteNode(BTNode *n, Error *e) {
    std::string &buf = writeBuf;
    buf.resize((size_t)n->npages * pageSize);
    Serialize(n, buf.data());
    if (!WriteAt(buf.data(), buf.size(), (uint64_t)n->pgno * pageSize)) {
        e->Sys("write", path.Text());
        return;
    }
    Wrote(n, buf.data());
}

void BTree::Wrote(BTNode *n, const char *bytes) {
    n->dirty = false;
    if (n->list == DirtyList) {
        Unlink(n);
        Link(n, n->leaf ? LeafList : InnerList);
    }
    counters.pagesOut++;
    // The shared copy follows the file at once.
    if (shared) {
        if (n->npages == 1) shared->Put(ident, CommittedGen(), n->pgno, bytes);
        else shared->Drop(ident, n->pgno, n->npages);
    }
}

BTNode *BTree::Fetch(uint32_t pgno, Error *e) {
    if (BTNode *n = cache.Find(pgno)) {
        counters.pagesCached++;
        if (n->list != DirtyList && n != lists[n->list].head) {   // move to front
            int l = n->list;
            Unlink(n);
            Link(n, l);
        }
        return n;
    }
    bool stale = false;
    uint64_t maxGen = inTxn ? txnGen : meta.gen;
    BTNode *n = nullptr;
    bool useShared = shared && lockMode;
    std::string raw;
    if (useShared && shared->Get(ident, CommittedGen(), pgno, raw)) {
        Error se;
        n = DecodeNode(raw.data(), raw.size(), pgno, maxGen, meta.endPage, stale, &se);
        if (n) counters.pagesCached++;
        stale = false;
    }
    if (!n) {
        n = LoadNode(pgno, maxGen, meta.endPage, stale, e, useShared ? &raw : nullptr);
        if (!n) return nullptr;
        if (useShared && n->npages == 1 && n->gen <= CommittedGen())
            shared->Put(ident, CommittedGen(), pgno, raw.data());
    }
    n->fresh = inTxn && n->gen == txnGen;
    cache.Set(pgno, n);
    Link(n, n->leaf ? LeafList : InnerList);
    return n;
}

void BTree::Link(BTNode *n, int l) {
    NodeList &L = lists[l];
    n->list = l;
    n->prev = nullptr;
    n->next = L.head;
    if (L.head) L.head->prev = n;
    else L.tail = n;
    L.head = n;
    L.pages += n->npages;
    cachedPages += n->npages;
}

void BTree::Unlink(BTNode *n) {
    NodeList &L = lists[n->list];
    if (n->prev) n->prev->next = n->next;
    else L.head = n->next;
    if (n->next) n->next->prev = n->prev;
    else L.tail = n->prev;
    n->prev = n->next = nullptr;
    L.pages -= n->npages;
    cachedPages -= n->npages;
}

void BTree::Resize(BTNode *n, uint32_t npages) {
    lists[n->list].pages += (size_t)npages - n->npages;
    cachedPages += (size_t)npages - n->npages;
    n->npages = npages;
}

void BTree::Spare(BTNode *n) {
    if (spare.size() >= SpareNodes || !n->heap.capacity()) return;
    spare.emplace_back();
    spare.back().heap.swap(n->heap);
    spare.back().off.swap(n->off);
    spare.back().heap.clear();
    spare.back().off.clear();
}

void BTree::Evict(BTNode *n) {
    Unlink(n);
    cache.Take(n->pgno);
    Spare(n);
    delete n;
}

void BTree::Trim(Error *e) {
    NodeList &dirty = lists[DirtyList];
    // Dirty pages are written at commit; only a change larger than the
    // dirty bound writes its oldest ones early (pages no committed state
    // uses, so a crash loses nothing).
    while (dirty.pages > dirtyLimit && dirty.tail) {
        BTNode *n = dirty.tail;
        WriteNode(n, e);
        if (e->Test()) return;
        Evict(n);
    }
    while (cachedPages - dirty.pages > cacheLimit) {
        int l = lists[LeafList].tail ? LeafList : InnerList;
        BTNode *n = lists[l].tail;
        if (!n) break;
        if (n->dirty) {   // set aside until commit
            Unlink(n);
            Link(n, DirtyList);
            continue;
        }
        Evict(n);
    }
}

void BTree::DropCache() {
    for (NodeList &l : lists)
        while (l.head) Evict(l.head);
    ClearChecked();
}

// ---- lookups

namespace {

// Index of the child to follow for key: the number of separators <= key.
template <class Node>
int ChildIndex(const BTree *t, const Node *n, const StrPtr &key) {
    int lo = 0, hi = n->Count();
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (t->Compare(n->Key(mid), key) <= 0) lo = mid + 1;
        else hi = mid;
    }
    return lo - 1;   // -1 is the leftmost child
}

// First cell not below key (strict: above key).
template <class Node>
int LeafIndex(const BTree *t, const Node *n, const StrPtr &key, bool strict) {
    int lo = 0, hi = n->Count();
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = t->Compare(n->Key(mid), key);
        if (c < 0 || (strict && c == 0)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Rows from the first one not below (or above) key, to the end of that
// leaf, or of the next leaf holding any. Returns false on failure.
bool SeekRows(BTree *t, BTReader &r, const StrPtr *key, bool strict, std::string &heap, std::vector<uint32_t> &out,
              bool &end, Error *e) {
    out.clear();
    end = false;
    if (!r.root) {
        end = true;
        return true;
    }
    struct Step {
        BTNode *n;
        int ci;
    };
    std::vector<Step> stack;
    uint32_t pg = r.root;
    // Descend; when a leaf has nothing left, climb to the next subtree.
    bool leftmost = key == nullptr;
    for (;;) {
        int depth = (int)stack.size();
        BTNode *n = r.Page(pg, e);
        if (!n) return false;
        bool wantLeaf = depth + 1 == (int)r.levels;
        if (n->leaf != wantLeaf) {
            t->Damage(e, "tree level mismatch", pg);
            return false;
        }
        if (!n->leaf) {
            int ci = leftmost ? -1 : ChildIndex(t, n, *key);
            stack.push_back({n, ci});
            pg = n->Child(ci);
            continue;
        }
        int i = leftmost ? 0 : LeafIndex(t, n, *key, strict);
        if (i < n->Count()) {
            // The leaf's cells from i on, copied at once.
            heap = n->heap;
            out.assign(n->off.begin() + i, n->off.end());
            return true;
        }
        // Climb to the first ancestor with a child to the right.
        while (!stack.empty() && stack.back().ci + 1 >= stack.back().n->Count()) stack.pop_back();
        if (stack.empty()) {
            end = true;
            return true;
        }
        Step &s = stack.back();
        s.ci++;
        pg = s.n->Child(s.ci);
        leftmost = true;
    }
}

}   // namespace

int BTree::Get(const StrPtr &key, StrBuf &data, Error *e, StrBuf *storedKey) {
    if (!file || e->Test()) return 0;
    if (key.Length() > MaxKey) return 0;
    ReopenAfterFork(e);
    if (e->Test()) return 0;
    if (lockMode) {
        if (!meta.root) return 0;
        uint32_t pg = meta.root;
        for (uint32_t d = 0; d < meta.levels; d++) {
            if (d + 1 == meta.levels && !cache.Has(pg)) {
                // A leaf not cached is read in place: no copy, no eviction.
                BTPageView v;
                v.off.swap(viewOff);
                int found = -1;
                if (ViewNode(pg, inTxn ? txnGen : meta.gen, v, e)) {
                    if (!v.leaf) {
                        Damage(e, "tree level mismatch", pg);
                        found = 0;
                    } else {
                        int i = LeafIndex(this, &v, key, false);
                        found = i < v.Count() && !Compare(v.Key(i), key);
                        if (found) {
                            data.Set(v.Data(i));
                            if (storedKey) storedKey->Set(v.Key(i));
                        }
                    }
                } else if (e->Test()) {
                    found = 0;
                }
                viewOff.swap(v.off);
                if (found >= 0) {
                    Trim(e);
                    return found;
                }
            }
            BTNode *n = Fetch(pg, e);
            if (!n) return 0;
            if (n->leaf != (d + 1 == meta.levels)) {
                Damage(e, "tree level mismatch", pg);
                return 0;
            }
            if (!n->leaf) {
                pg = n->Child(ChildIndex(this, n, key));
                continue;
            }
            int i = LeafIndex(this, n, key, false);
            int found = i < n->Count() && !Compare(n->Key(i), key);
            if (found) {
                data.Set(n->Data(i));
                if (storedKey) storedKey->Set(n->Key(i));
            }
            Trim(e);
            return found;
        }
        Damage(e, "tree too deep", pg);
        return 0;
    }
    // Lockless: a consistent snapshot, retried when a page was reused.
    for (int tries = 0; tries < 1000; tries++) {
        Meta m;
        Error pe;
        if (!ReadMeta(m, &pe)) {
            if (tries > 10) {
                *e = pe;
                return 0;
            }
            usleep(1000);
            continue;
        }
        if (!m.root) return 0;
        BTPeekReader r(this, m);
        uint32_t pg = m.root;
        bool again = false;
        for (uint32_t d = 0; d < m.levels; d++) {
            BTNode *n = r.Page(pg, &pe);
            if (!n) {
                again = true;
                break;
            }
            if (n->leaf != (d + 1 == m.levels)) {
                again = true;
                break;
            }
            if (!n->leaf) {
                pg = n->Child(ChildIndex(this, n, key));
                continue;
            }
            int i = LeafIndex(this, n, key, false);
            int found = i < n->Count() && !Compare(n->Key(i), key);
            if (found) {
                data.Set(n->Data(i));
                if (storedKey) storedKey->Set(n->Key(i));
            }
            return found;
        }
        if (!again) return 0;
        if (tries > 100) usleep(100);
    }
    e->Set(MsgBt::PeekFailed) << path;
    return 0;
}

// ---- changes

bool BTree::WritableCheck(Error *e) {
    if (!file) {
        e->Set(MsgBt::OpenError) << path;
        return false;
    }
    ReopenAfterFork(e);
    if (e->Test()) return false;
    if (lockMode != WRITE) {
        e->Set(MsgBt::NotLocked) << path;
        return false;
    }
    if (!inTxn) Begin(e);
    prepared = false;   // a change follows: written again at commit
    return !e->Test();
}

bool BTree::ReadFreeList(uint32_t fp, std::vector<uint32_t> &own, std::vector<uint32_t> &pages, uint32_t &count,
                         uint64_t *gen) {
    own.clear();
    pages.clear();
    count = 0;
    if (fp < 2 || fp >= meta.endPage) return false;
    std::string buf((size_t)pageSize, '\0');
    if (!ReadAt(buf.data(), buf.size(), (uint64_t)fp * pageSize)) return false;
    if (Get32(&buf[NodeMagicAt]) != FreeMagic || Get32(&buf[NodePageAt]) != fp) return false;
    uint32_t np = Get32(&buf[NodeSpanAt]);
    if (np < 1 || np > meta.endPage - fp) return false;
    if (np > 1) {
        buf.resize((size_t)np * pageSize);
        if (!ReadAt(&buf[(size_t)pageSize], (size_t)(np - 1) * pageSize, (uint64_t)(fp + 1) * pageSize)) return false;
    }
    uint32_t cnt = Get32(&buf[NodeCountAt]);
    if (Get64(&buf[NodeHashAt]) != NodeHash(buf.data(), buf.size(), pageSize) ||
        NodeHeader + (uint64_t)FreeEntry * cnt > buf.size())
        return false;
    for (uint32_t i = 0; i < np; i++) own.push_back(fp + i);
    if (gen) *gen = Get64(&buf[NodeGenAt]);
    pages.reserve(cnt);
    for (uint32_t i = 0; i < cnt; i++) pages.push_back(Get32(&buf[NodeHeader + FreeEntry * (size_t)i]));
    count = cnt;
    return true;
}

void BTree::Begin(Error *e) {
    // The committed free list: reusable now; its own pages become free
    // with this change.
    freeAvail.clear();
    pendingFree.clear();
    held.clear();
    listRun.clear();
    touched.clear();
    prepared = false;
    forceSync = false;
    bool unsynced = meta.flags & FlagUnsynced;
    if (meta.freePage) {
        std::vector<uint32_t> readOwn, readListed;
        const std::vector<uint32_t> *own = &readOwn, *listed = &readListed;
        uint32_t cnt = 0;
        uint64_t listGen = 0;
        // The list this tree's last commit wrote, while that commit is
        // still the file's state (pages of a state are never written
        // over), else read. An unreadable free list only leaks its pages;
        // Verify reports it.
        bool known = ownList.page && ownList.page == meta.freePage && ownList.gen == meta.gen &&
                     ownList.fileId == meta.fileId && ownList.file == file.get();
        if (known) {
            own = &ownList.own;
            listed = &ownList.listed;
            listGen = ownList.listGen;
        }
        size_t reusable = 0;
        if (known || ReadFreeList(meta.freePage, readOwn, readListed, cnt, &listGen)) {
            // The held entries stay held while the synced state is older.
            const size_t n = listed->size();
            reusable = unsynced && meta.held <= n ? n - meta.held : n;
            freeAvail.assign(listed->begin(), listed->begin() + (long)reusable);
            held.assign(listed->begin() + (long)reusable, listed->end());
            // A list read from the file may name anything; the one this
            // tree wrote names only pages of its file.
            if (!known) {
                auto outside = [end = meta.endPage](uint32_t p) { return p < 2 || p >= end; };
                std::erase_if(freeAvail, outside);
                std::erase_if(held, outside);
            }
            // The synced state's own list is held like its other pages.
            for (uint32_t p : *own) (listGen <= meta.baseGen ? held : pendingFree).push_back(p);
        }
        // This tree writes its reusable entries in order: sorted again
        // only when more are reusable now (held ones given back since).
        if (!known || reusable > ownList.sorted) SortDown(freeAvail);
    }
    availSorted = true;
    committed = meta;
    inTxn = true;
    txnGen = meta.gen + 1;
    baseChange = meta.change;
    changeAcc = 0;
    changeCount = 0;
    // The marker: same state, unlock count raised, in the slot the change
    // writes. The first unsynced slot after a synced state is synced, so
    // that a restart finds that slot unsynced or torn, never the older
    // state it held.
    meta.unlockCount++;
    // openPid is this process's: ReopenAfterFork ran before any change.
    meta.pid = pidMinusOne ? -1 : (int32_t)openPid;
    Meta mk = meta;
    mk.marker = 1;
    if (deferSync) {
        mk.flags |= FlagUnsynced;
        mk.boot = boot;
        mk.held = (uint32_t)held.size();
    }
    WriteMeta(mk, ChangeSlot(), e);
    if (!e->Test() && deferSync && !unsynced) SyncFile(e);
}

void BTree::SetDeferredSync(bool on) { deferSync = on && (!file || boot); }

bool BTree::SyncsCommit() const {
    if (!deferSync || forceSync || txnGen - committed.baseGen >= HardenEvery || held.size() >= HeldLimit) return true;
    // A state of unknown age (0) counts as old; a clock set back waits for
    // the count.
    return files && files->Now() >= committed.syncedAt + HardenAge;
}

void BTree::Harden(Error *e) {
    if (!file || inTxn || !lockMode || !(meta.flags & FlagUnsynced)) return;
    ReopenAfterFork(e);
    if (e->Test() || !SyncFile(e)) return;
    // The same state, synced: held pages are free from the next change.
    Meta m = meta;
    m.flags &= ~FlagUnsynced;
    m.held = 0;
    m.syncedAt = files ? files->Now() : 0;
    WriteMeta(m, m.slot, e);
    if (e->Test() || !SyncFile(e)) return;
    m.baseGen = m.gen;
    meta = m;
}

bool BTree::FallBack(Error *e) {
    if (!file || inTxn || lockMode != WRITE) return false;
    ReopenAfterFork(e);
    Meta now;
    if (e->Test() || !ReadMeta(now, e) || !(now.flags & FlagUnsynced)) return false;
    // Read as after a restart of the system: the synced state under it.
    uint64_t thisBoot = boot;
    boot = 0;
    Meta synced;
    bool found = ReadMeta(synced, e);
    boot = thisBoot;
    if (!found) return false;
    if (synced.flags & FlagUnsynced) {
        e->Set(MsgBt::NoSyncedState) << path;
        return false;
    }
    // The synced state written over the unsynced slot as a marker, so
    // that every opener falls back and sees a change that never ended. A
    // generation past the dropped ones: no cache holds pages under it.
    Meta mk = synced;
    mk.gen = now.gen + 1;
    mk.marker = 1;
    mk.pid = pidMinusOne ? -1 : (int32_t)getpid();
    mk.slot = now.slot;
    WriteMeta(mk, now.slot, e);
    if (!e->Test()) SyncFile(e);
    modCount++;
    DropCache();
    DropPeekPages();
    if (shared) shared->Drop(ident, 0, std::max(now.endPage, synced.endPage));
    if (e->Test()) {
        // Whatever the slot holds now is what the file says.
        Error re;
        ReadMeta(meta, &re);
        cacheGen = ~0ull;
        return false;
    }
    mk.baseGen = mk.gen;
    meta = mk;
    oneSlot = fellBack = false;
    cacheGen = meta.gen;
    return true;
}

void BTree::SortDown(std::vector<uint32_t> &v) {
    // A committed list is mostly in order already (the last change's
    // free pages, then the few it freed): sort only what follows the
    // ordered front and merge, not the whole list at every change.
    auto mid = std::is_sorted_until(v.begin(), v.end(), std::greater<uint32_t>());
    if (mid == v.end()) return;
    std::sort(mid, v.end(), std::greater<uint32_t>());
    sortBuf.resize(v.size());
    std::merge(v.begin(), mid, mid, v.end(), sortBuf.begin(), std::greater<uint32_t>());
    v.swap(sortBuf);
}

uint32_t BTree::Alloc(uint32_t npages) {
    if (npages == 1 && !freeAvail.empty()) {
        uint32_t p = freeAvail.back();
        freeAvail.pop_back();
        return p;
    }
    uint32_t p = meta.endPage;
    meta.endPage += npages;
    return p;
}

void BTree::FreePages(uint32_t pgno, uint32_t npages, bool fresh, uint64_t gen) {
    // Pages of the synced state stay held until a synced commit.
    std::vector<uint32_t> &to = fresh ? freeAvail : gen <= committed.baseGen ? held : pendingFree;
    if (fresh) availSorted = false;
    for (uint32_t i = 0; i < npages; i++) to.push_back(pgno + i);
}

BTNode *BTree::NewNode(bool leaf, uint32_t npages) {
    BTNode *n = new BTNode;
    n->leaf = leaf;
    n->npages = npages;
    n->pgno = Alloc(npages);
    n->gen = txnGen;
    n->fresh = n->dirty = true;
    cache.Set(n->pgno, n);
    touched.push_back(n->pgno);
    Link(n, leaf ? LeafList : InnerList);
    return n;
}

BTNode *BTree::Touch(BTNode *n) {
    n->dirty = true;
    if (n->fresh) return n;
    uint32_t old = n->pgno;
    cache.Take(old);
    FreePages(old, n->npages, false, n->gen);
    n->pgno = Alloc(n->npages);
    n->gen = txnGen;
    n->fresh = true;
    cache.Set(n->pgno, n);
    touched.push_back(n->pgno);
    return n;
}

void BTree::FreeNode(BTNode *n) {
    FreePages(n->pgno, n->npages, n->fresh, n->gen);
    Evict(n);
}

namespace {
inline uint32_t PagesFor(size_t bytes, int psize) { return (uint32_t)((bytes + (size_t)psize - 1) / (size_t)psize); }
}   // namespace

// trail[0] is the root; idx[d] is the child index taken at trail[d].
// Splits every node on the trail that no longer fits its pages.
void BTree::FixOverflow(std::vector<BTNode *> &trail, std::vector<int> &idx, Error *e) {
    (void)e;
    for (int d = (int)trail.size() - 1; d >= 0; d--) {
        BTNode *n = trail[d];
        size_t cap = (size_t)n->npages * pageSize;
        if (n->bytes <= cap && !(n->npages > 1 && n->bytes <= (size_t)(n->npages - 1) * pageSize)) continue;
        // Cut into parts of at most a page each (a part of one cell may
        // span pages). Appends at the right edge leave the left part full.
        bool append = n->leaf && idx.size() > (size_t)d && idx[d] >= n->Count() - 1;
        std::vector<int> cuts;   // first cell of each part after the first
        size_t acc = NodeHeader;
        size_t remaining = n->bytes;
        size_t target = remaining <= 2 * (size_t)pageSize && !append ? (remaining + NodeHeader) / 2 : (size_t)pageSize;
        for (int i = 0; i < n->Count(); i++) {
            size_t cb = n->CellBytes(i);
            if (acc > NodeHeader && acc + cb > target) {
                cuts.push_back(i);
                remaining -= acc - NodeHeader;
                acc = NodeHeader;
                target = (size_t)pageSize;
            }
            acc += cb;
        }
        if (cuts.empty()) {
            // One cell (or a node that only needs other pages).
            Refit(trail, idx, d);
            continue;
        }
        // Split off the parts from the right.
        std::vector<std::pair<std::string, BTNode *>> parts;   // separator, node
        for (int c = (int)cuts.size() - 1; c >= 0; c--) {
            int from = cuts[(size_t)c];
            // An internal part loses its first cell: the separator moves up.
            size_t bytes = NodeHeader;
            for (int i = n->leaf ? from : from + 1; i < n->Count(); i++) bytes += n->CellBytes(i);
            BTNode *r = NewNode(n->leaf, PagesFor(bytes, pageSize));
            std::string sep(n->Key(from).View());
            if (n->leaf) {
                n->MoveTail(from, r);
            } else {
                // The first separator moves up; its child leads the part.
                r->child0 = n->Child(from);
                n->MoveTail(from + 1, r);
                n->Remove(from);
            }
            parts.emplace_back(sep, r);
        }
        std::reverse(parts.begin(), parts.end());
        Refit(trail, idx, d);
        BTNode *parent;
        int at;
        if (d == 0) {
            parent = NewNode(false, 1);
            parent->child0 = n->pgno;
            meta.root = parent->pgno;
            meta.levels++;
            trail.insert(trail.begin(), parent);
            idx.insert(idx.begin(), -1);
            d++;
            at = 0;
        } else {
            parent = trail[d - 1];
            parent->SetChild(idx[d - 1], n->pgno);
            at = idx[d - 1] + 1;
        }
        for (auto &p : parts) parent->InsertInner(at++, StrRef(p.first), p.second->pgno);
        parent->dirty = true;
    }
}

// Moves trail[d] onto as many pages as its cells need.
void BTree::Refit(std::vector<BTNode *> &trail, const std::vector<int> &idx, int d) {
    BTNode *n = trail[(size_t)d];
    uint32_t want = std::max<uint32_t>(1, PagesFor(n->bytes, pageSize));
    if (want == n->npages) return;
    cache.Take(n->pgno);
    FreePages(n->pgno, n->npages, n->fresh, n->gen);
    Resize(n, want);
    n->pgno = Alloc(want);
    n->fresh = n->dirty = true;
    n->gen = txnGen;
    cache.Set(n->pgno, n);
    touched.push_back(n->pgno);
    if (d > 0) trail[(size_t)d - 1]->SetChild(idx[(size_t)d - 1], n->pgno);
    else meta.root = n->pgno;
}

// Merges an underfull node on the trail into a sibling, upwards.
void BTree::FixUnderflow(std::vector<BTNode *> &trail, std::vector<int> &idx, Error *e) {
    bool droppedChild = false;   // trail[d]'s only child was freed
    for (int d = (int)trail.size() - 1; d >= 0; d--) {
        BTNode *n = trail[d];
        bool empty = n->Count() == 0 && (n->leaf || droppedChild);
        // A node that lost a large cell gives back the pages it no longer needs.
        if (n->npages > 1 && !empty) Refit(trail, idx, d);
        droppedChild = false;
        if (d == 0) {
            if (empty) {
                // Nothing left at all.
                FreeNode(n);
                meta.root = 0;
                meta.levels = 0;
                return;
            }
            break;
        }
        if (!empty && n->bytes >= (size_t)pageSize / 4 && n->Count() > 0) break;
        BTNode *parent = trail[d - 1];
        int ci = idx[d - 1];
        if (empty) {
            // Drop an empty subtree from its parent.
            if (ci >= 0) {
                parent->Remove(ci);
            } else if (parent->Count() > 0) {
                parent->child0 = parent->Child(0);
                parent->Remove(0);
            } else {
                droppedChild = true;   // the parent is empty now too
            }
            FreeNode(n);
            trail[d] = nullptr;
            continue;
        }
        // A sibling to the right (or left) that the two fit in one page.
        int li = ci, ri = ci + 1;
        if (ri >= parent->Count()) {
            li = ci - 1;
            ri = ci;
        }
        if (li < -1 || ri >= parent->Count() || ri < 0) continue;
        BTNode *l = li == ci ? n : Fetch(parent->Child(li), e);
        if (!l) return;
        BTNode *r = ri == ci ? n : Fetch(parent->Child(ri), e);
        if (!r) return;
        size_t sepBytes = r->leaf ? 0 : CellHeader + (size_t)parent->Key(ri).Length();
        if (l->npages > 1 || r->npages > 1 || l->bytes + r->bytes - NodeHeader + sepBytes > (size_t)pageSize) continue;
        l = Touch(l);
        parent->SetChild(li, l->pgno);
        if (!r->leaf) l->InsertInner(l->Count(), parent->Key(ri), r->child0);
        for (int i = 0; i < r->Count(); i++) {
            if (r->leaf) l->Insert(l->Count(), r->Key(i), r->Data(i));
            else l->InsertInner(l->Count(), r->Key(i), r->Child(i));
        }
        parent->Remove(ri);
        if (r == n) trail[d] = l;
        FreeNode(r);
    }
    // An internal root left with one child shrinks the tree.
    while (meta.levels > 1) {
        BTNode *root = Fetch(meta.root, e);
        if (!root) return;
        if (root->leaf || root->Count() > 0) break;
        uint32_t c = root->child0;
        FreeNode(root);
        meta.root = c;
        meta.levels--;
    }
}

bool BTree::Descend(const StrPtr &key, std::vector<BTNode *> &trail, std::vector<int> &idx, Error *e) {
    trail.clear();
    idx.clear();
    uint32_t pg = meta.root;
    for (uint32_t d = 0; d < meta.levels; d++) {
        BTNode *n = Fetch(pg, e);
        if (!n) return false;
        if (n->leaf != (d + 1 == meta.levels)) {
            Damage(e, "tree level mismatch", pg);
            return false;
        }
        trail.push_back(n);
        if (!n->leaf) {
            int ci = ChildIndex(this, n, key);
            idx.push_back(ci);
            pg = n->Child(ci);
        }
    }
    return true;
}

void BTree::TouchPath(std::vector<BTNode *> &trail, const std::vector<int> &idx) {
    for (size_t d = 0; d < trail.size(); d++) {
        trail[d] = Touch(trail[d]);
        if (d == 0) meta.root = trail[d]->pgno;
        else trail[d - 1]->SetChild(idx[d - 1], trail[d]->pgno);
    }
}

int BTree::Put(const StrPtr &key, const StrPtr &data, Error *e) {
    if (e->Test()) return 0;
    if (key.Length() > MaxKey) {
        e->Set(MsgBt::KeyTooBig);
        return 0;
    }
    if (!WritableCheck(e)) return 0;
    modCount++;
    if (!meta.root) {
        BTNode *n = NewNode(true, 1);
        meta.root = n->pgno;
        meta.levels = 1;
    }
    std::vector<BTNode *> &trail = pathNodes;
    std::vector<int> &idx = pathIdx;
    if (!Descend(key, trail, idx, e)) return 0;
    TouchPath(trail, idx);
    BTNode *leaf = trail.back();
    int i = LeafIndex(this, leaf, key, false);
    int replaced = 0;
    if (i < leaf->Count() && !Compare(leaf->Key(i), key)) {
        meta.checksum ^= RowHash(leaf->Key(i), leaf->Data(i));
        leaf->Remove(i);
        replaced = 1;
    } else {
        meta.rows++;
    }
    leaf->Insert(i, key, data);
    idx.push_back(i);
    const uint64_t h = RowHash(key, data);
    meta.checksum ^= h;
    changeAcc ^= (uint32_t)h;
    changeCount++;
    FixOverflow(trail, idx, e);
    if (BT_CHECKS && !e->Test()) CheckAround(key, e);
    Trim(e);
    return replaced;
}

int BTree::Delete(const StrPtr &key, Error *e) {
    if (e->Test()) return 0;
    if (key.Length() > MaxKey || !file || !meta.root) return 0;
    if (lockMode != WRITE) {
        e->Set(MsgBt::NotLocked) << path;
        return 0;
    }
    ReopenAfterFork(e);
    if (e->Test()) return 0;
    // Found first: a missing row changes nothing, not even a page.
    std::vector<BTNode *> &trail = pathNodes;
    std::vector<int> &idx = pathIdx;
    if (!Descend(key, trail, idx, e)) return 0;
    int i = LeafIndex(this, trail.back(), key, false);
    if (i >= trail.back()->Count() || Compare(trail.back()->Key(i), key)) {
        Trim(e);
        return 0;
    }
    if (!WritableCheck(e)) return 0;
    modCount++;
    TouchPath(trail, idx);
    BTNode *leaf = trail.back();
    const uint64_t h = RowHash(leaf->Key(i), leaf->Data(i));
    meta.checksum ^= h;
    changeAcc ^= (uint32_t)h ^ 0x5a5a5a5a;
    changeCount++;
    leaf->Remove(i);
    meta.rows--;
    idx.push_back(i);
    FixUnderflow(trail, idx, e);
    if (BT_CHECKS && !e->Test()) CheckAround(key, e);
    Trim(e);
    return 1;
}

// After a change, the nodes on key's path and their next siblings: keys in
// order and inside the separators above them, byte counts right, each
// node on as many pages as it needs, children inside the file, no empty
// node below the root.
void BTree::CheckAround(const StrPtr &key, Error *e) {
    using Bounds = BTKeyRange;
    auto checkNode = [&](BTNode *n, const Bounds &b, bool wantLeaf, bool isRoot) -> bool {
        const char *bad = nullptr;
        size_t sum = NodeHeader;
        for (int i = 0; i < n->Count() && !bad; i++) {
            sum += n->CellBytes(i);
            StrRef k = n->Key(i);
            if (i && Compare(n->Key(i - 1), k) >= 0) bad = "keys out of order";
            else if (b.hasLo && Compare(k, StrRef(b.lo)) < 0) bad = "key below its separator";
            else if (b.hasHi && Compare(k, StrRef(b.hi)) >= 0) bad = "key above its separator";
            else if (!n->leaf && (n->Child(i) < 2 || n->Child(i) >= meta.endPage)) bad = "child outside the file";
        }
        if (bad) {
        } else if (n->leaf != wantLeaf) {
            bad = "wrong tree level";
        } else if (sum != n->bytes) {
            bad = "byte count differs from the cells";
        } else if (n->bytes > (size_t)n->npages * pageSize) {
            bad = "node larger than its pages";
        } else if (n->npages > 1 && n->bytes <= (size_t)(n->npages - 1) * pageSize) {
            bad = "node on more pages than it needs";
        } else if (!n->leaf && (n->child0 < 2 || n->child0 >= meta.endPage)) {
            bad = "child outside the file";
        } else if (!isRoot && n->Count() == 0 && n->leaf) {
            bad = "empty leaf below the root";
        }
        if (bad) {
            StrBuf what;
            what << "structure check: " << bad;
            Damage(e, what.Text(), n->pgno);
            return false;
        }
        return true;
    };
    if (!meta.root) return;
    Bounds b;
    uint32_t pg = meta.root;
    for (uint32_t d = 0; d < meta.levels; d++) {
        BTNode *n = Fetch(pg, e);
        if (!n || !checkNode(n, b, d + 1 == meta.levels, d == 0)) return;
        if (n->leaf) return;
        int ci = ChildIndex(this, n, key);
        bool childLeaf = d + 2 == meta.levels;
        for (int sib : {ci - 1, ci + 1}) {
            if (sib < -1 || sib >= n->Count()) continue;
            BTNode *s = Fetch(n->Child(sib), e);
            if (!s || !checkNode(s, b.Child(n, sib), childLeaf, false)) return;
        }
        b = b.Child(n, ci);
        pg = n->Child(ci);
    }
}

void BTree::Commit(Error *e) {
    if (!inTxn) return;
    // Committed whatever the caller's Error holds: the journal already
    // has the change.
    Error ce;
    CommitChange(&ce);
    if (ce.Test()) {
        // Whatever went wrong, the change goes: no later commit may build
        // on pages that may not be on disk.
        *e = ce;
        Abort();
    }
}

void BTree::Prepare(Error *e) {
    if (!inTxn || prepared) return;
    Error pe;
    if (!WriteChange(&pe)) {
        *e = pe;
        Abort();
    }
}

uint32_t BTree::FreeListPages(uint32_t np) {
    // Pages free now belong to no committed state, so the list may go
    // there; a list in the end of the file would grow it by its size at
    // every commit.
    if (np == 1 && !freeAvail.empty()) {
        uint32_t p = freeAvail.back();
        freeAvail.pop_back();
        listRun.push_back(p);
        return p;
    }
    if (np > 1 && freeAvail.size() >= np) {
        SortDown(freeAvail);
        availSorted = true;
        // Lowest run first: from the end of the descending list.
        for (size_t hi = freeAvail.size(); hi >= np; hi--) {
            size_t lo = hi - np;
            if (freeAvail[lo] - freeAvail[hi - 1] == np - 1) {
                uint32_t first = freeAvail[hi - 1];
                freeAvail.erase(freeAvail.begin() + (long)lo, freeAvail.begin() + (long)hi);
                for (uint32_t i = 0; i < np; i++) listRun.push_back(first + i);
                return first;
            }
        }
    }
    uint32_t p = meta.endPage;
    meta.endPage += np;
    for (uint32_t i = 0; i < np; i++) listRun.push_back(p + i);
    return p;
}

void BTree::Reserve(Error *e) {
    // The file grows ahead of the tree, a run of zero pages at a time: an
    // unsynced commit then writes over blocks the file has, and the
    // journal's sync carries no new blocks of the table file with it.
    uint64_t need = (uint64_t)meta.endPage * (uint64_t)pageSize;
    if (need <= room) return;
    BTFile::Info st;
    if (!file->Stat(st)) return;
    room = st.size;
    if (need <= room) return;
    uint64_t chunk = std::clamp<uint64_t>(need / 8, 64 * (uint64_t)pageSize, 2048 * (uint64_t)pageSize);
    uint64_t to = need + chunk;
    std::string zeros((size_t)std::min<uint64_t>(to - room, 1 << 20), '\0');
    for (uint64_t at = room; at < to;) {
        size_t n = (size_t)std::min<uint64_t>(zeros.size(), to - at);
        if (!WriteAt(zeros.data(), n, at)) {
            e->Sys("write", path.Text());
            return;
        }
        at += n;
    }
    room = to;
}

void BTree::SerializeList(uint32_t fp, uint32_t np, char *buf) const {
    const std::vector<uint32_t> &all = writtenList.listed;
    const size_t size = (size_t)np * pageSize;
    memset(buf, 0, size);
    Put32(buf + NodeMagicAt, FreeMagic);
    Put32(buf + NodePageAt, fp);
    Put64(buf + NodeGenAt, txnGen);
    Put32(buf + NodeSpanAt, np);
    Put32(buf + NodeCountAt, (uint32_t)all.size());
    // Stored as Put32 stores each entry. The list may be empty: its page
    // can be the one page that was free.
    static_assert(FreeEntry == sizeof(uint32_t));
    if (!all.empty()) memcpy(buf + NodeHeader, all.data(), all.size() * sizeof(uint32_t));
    Put64(buf + NodeHashAt, NodeHash(buf, size, pageSize));
}

bool BTree::WriteRuns(std::vector<BTNode *> &nodes, uint32_t fp, uint32_t np, Error *e) {
    // A run stops at this many bytes (a large change's pages at the end of
    // the file are mostly adjacent), so the buffer stays small.
    const size_t runLimit = std::max<size_t>((size_t)pageSize, 256 << 10);
    // The list goes in its place among the nodes; null stands for it.
    if (np)
        nodes.insert(
            std::lower_bound(nodes.begin(), nodes.end(), fp, [](const BTNode *n, uint32_t pg) { return n->pgno < pg; }),
            nullptr);
    auto first = [&](const BTNode *n) { return n ? n->pgno : fp; };
    auto span = [&](const BTNode *n) { return n ? n->npages : np; };
    std::string &buf = writeBuf;
    for (size_t i = 0; i < nodes.size();) {
        const uint32_t start = first(nodes[i]);
        uint32_t end = start + span(nodes[i]);
        size_t j = i + 1;
        while (j < nodes.size() && first(nodes[j]) == end &&
               (size_t)(end - start + span(nodes[j])) * pageSize <= runLimit)
            end += span(nodes[j++]);
        buf.resize((size_t)(end - start) * pageSize);
        auto at = [&](const BTNode *n) { return buf.data() + (size_t)(first(n) - start) * pageSize; };
        for (size_t k = i; k < j; k++) {
            if (nodes[k]) Serialize(nodes[k], at(nodes[k]));
            else SerializeList(fp, np, at(nullptr));
        }
        if (!WriteAt(buf.data(), buf.size(), (uint64_t)start * pageSize)) {
            e->Sys("write", path.Text());
            return false;
        }
        for (size_t k = i; k < j; k++)
            if (nodes[k]) Wrote(nodes[k], at(nodes[k]));
        i = j;
    }
    if (buf.capacity() > runLimit) std::string().swap(buf);
    return true;
}

bool BTree::WriteChange(Error *e) {
    prepared = false;
    if (deferSync) {
        Reserve(e);
        if (e->Test()) return false;
    }
    // Decided once per change: a synced commit gives the held pages back.
    if (SyncsCommit()) forceSync = true;
    bool syncing = forceSync;
    // Once this commit is durable the synced state is no longer needed.
    if (syncing) {
        pendingFree.insert(pendingFree.end(), held.begin(), held.end());
        held.clear();
    }
    // 1. The free list: pages free now and pages this change freed. A
    // list written before (an earlier prepare) gives its pages back. Its
    // pages are taken before anything is written, so that it goes out with
    // the changed pages beside it.
    if (!listRun.empty()) availSorted = false;
    freeAvail.insert(freeAvail.end(), listRun.begin(), listRun.end());
    listRun.clear();
    size_t entries = freeAvail.size() + pendingFree.size() + held.size();
    meta.freePage = 0;
    meta.freeCount = 0;
    meta.held = (uint32_t)held.size();
    // Cleared, not made anew: its vectors keep their room (the last
    // commit's list is swapped in here).
    writtenList.page = 0;
    writtenList.gen = writtenList.fileId = writtenList.listGen = 0;
    writtenList.file = nullptr;
    writtenList.own.clear();
    writtenList.listed.clear();
    writtenList.sorted = 0;
    uint32_t fp = 0, np = 0;
    if (entries) {
        np = PagesFor(NodeHeader + FreeEntry * entries, pageSize);
        fp = FreeListPages(np);
        // The reusable entries in descending order, so that the next
        // change of this tree takes the lowest first without sorting the
        // list again; held pages last (the slot counts them).
        if (!availSorted) SortDown(freeAvail);
        std::sort(pendingFree.begin(), pendingFree.end(), std::greater<uint32_t>());
        std::vector<uint32_t> &all = writtenList.listed;
        all.resize(freeAvail.size() + pendingFree.size());
        std::merge(freeAvail.begin(), freeAvail.end(), pendingFree.begin(), pendingFree.end(), all.begin(),
                   std::greater<uint32_t>());
        writtenList.sorted = all.size();
        all.insert(all.end(), held.begin(), held.end());
        meta.freeCount = (uint32_t)all.size();
    }
    // 2. The changed pages and the list, in file order, each run of
    // adjacent pages in one write: a write's cost is mostly per call, not
    // per page. Only pages the change made fresh can be dirty: those are
    // looked up, not the whole cache.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<BTNode *> &out = writeNodes;
    out.clear();
    for (uint32_t pg : touched) {
        BTNode *n = cache.Find(pg);
        if (n && n->dirty) out.push_back(n);
    }
    if (!WriteRuns(out, fp, np, e)) return false;
    if (BT_CHECKS) {
        uint32_t unnoted = 0;
        cache.ForEach([&](uint32_t pg, BTNode *n) {
            if (n->dirty && !unnoted) unnoted = pg;
        });
        if (unnoted) {
            Damage(e, "dirty page the change did not note", unnoted);
            return false;
        }
    }
    if (np) {
        if (shared) shared->Drop(ident, fp, np);
        meta.freePage = fp;
        writtenList.page = fp;
        writtenList.fileId = meta.fileId;
        writtenList.file = file.get();
        writtenList.listGen = txnGen;
        for (uint32_t i = 0; i < np; i++) writtenList.own.push_back(fp + i);
    }
    if (syncing && !SyncFile(e)) return false;
    prepared = true;
    return true;
}

void BTree::CommitChange(Error *e) {
    if (!prepared && !WriteChange(e)) return;
    bool syncing = forceSync;
    // 3. With the pages written (and durable when syncing), whatever must
    // be written or durable first (the journal), then the slot of the new
    // generation.
    if (hook) {
        hook->BeforeMeta(syncing, e);
        if (e->Test()) return;
    }
    Meta next = meta;
    next.gen = txnGen;
    next.marker = 0;
    next.slot = ChangeSlot();
    if (syncing) {
        next.flags &= ~FlagUnsynced;
        next.held = 0;
        next.boot = 0;
        next.baseGen = txnGen;
        next.syncedAt = files ? files->Now() : 0;
    } else {
        next.flags |= FlagUnsynced;
        next.boot = boot;
        next.baseGen = committed.baseGen;
    }
    if (next.unlockCount) next.unlockCount--;
    if (changeCount) next.change = baseChange ^ (uint32_t)Mix(changeAcc ^ (changeCount << 32) ^ txnGen);
    if (next.change == baseChange && changeCount) next.change ^= 1;
    WriteMeta(next, next.slot, e);
    if (e->Test()) return;
    if (syncing && !SyncFile(e)) return;
    meta = next;
    lastDeferred = !syncing;
    fellBack = false;
    inTxn = false;
    if (shared) shared->Advance(ident, txnGen - 1, txnGen);
    cacheGen = meta.gen;
    for (uint32_t pg : touched)
        if (BTNode *n = cache.Find(pg)) n->fresh = false;
    touched.clear();
    std::swap(ownList, writtenList);
    ownList.gen = meta.gen;
    freeAvail.clear();
    pendingFree.clear();
    held.clear();
    listRun.clear();
    prepared = false;
}

void BTree::Abort(bool keepMarker) {
    if (!inTxn) return;
    inTxn = false;
    prepared = false;
    listRun.clear();
    touched.clear();
    ownList = OwnList();
    modCount++;
    DropCache();
    Error e;
    Meta m;
    if (ReadMeta(m, &e)) {
        if (m.marker && !keepMarker) {
            // Nothing of the change reached the tree: undo the marker (the
            // state it was written on, synced or not).
            m.marker = 0;
            if (m.unlockCount) m.unlockCount--;
            m.flags = (m.flags & ~FlagUnsynced) | (committed.flags & FlagUnsynced);
            m.boot = committed.boot;
            m.held = committed.held;
            WriteMeta(m, m.slot, &e);
            m.baseGen = committed.baseGen;
        }
        meta = m;
    } else {
        // Never the dropped change's working state.
        meta = committed;
    }
    cacheGen = meta.gen;
}

// ---- cursor

StrRef BTCursor::LastKey() const {
    if (!lastInHeap) return StrRef(from.Text(), from.Length());
    const char *c = heap.data() + last;
    return StrRef(c + CellHeader, (int)Get32(c + CellKeyLenAt));
}

void BTCursor::KeepLast() {
    if (!lastInHeap) return;
    from.Set(LastKey());
    lastInHeap = false;
}

void BTCursor::Position(const StrPtr *key) {
    started = true;
    lastInHeap = false;
    atEnd = false;
    rows.clear();
    next = 0;
    haveLast = key != nullptr;
    inclusive = true;
    pathOk = false;
    if (key) from.Set(*key);
    else from.Clear();
}

namespace {
// A leaf's cells as a cursor holds them, for the searches.
struct HeapRows {
    const std::string &h;
    const std::vector<uint32_t> &o;
    int Count() const { return (int)o.size(); }
    StrRef Key(int i) const {
        const char *c = h.data() + o[(size_t)i];
        return StrRef(c + CellHeader, (int)Get32(c + CellKeyLenAt));
    }
};
}   // namespace

BTCursor::Stamp BTCursor::Now() const {
    Stamp s;
    s.gen = tree->meta.gen;
    s.fileId = tree->meta.fileId;
    s.mod = tree->modCount;
    s.root = tree->meta.root;
    s.txn = tree->inTxn;
    return s;
}

bool BTCursor::TakeLeaf(uint32_t pg, Error *e) {
    BTree *t = tree;
    uint64_t maxGen = t->inTxn ? t->txnGen : t->meta.gen;
    if (!seq || t->cache.Has(pg)) {
        BTNode *n = t->Fetch(pg, e);
        if (!n) return false;
        if (!n->leaf) {
            t->Damage(e, "tree level mismatch", pg);
            return false;
        }
        heap = n->heap;
        rows = n->off;
        return true;
    }
    // A sequential scan reads leaves past the cache: in place from the
    // mapping where there is one, copied once.
    BTPageView v;
    v.off.swap(rows);
    bool viewed = t->ViewNode(pg, maxGen, v, e);
    rows.swap(v.off);
    if (!viewed && e->Test()) return false;
    if (viewed) {
        if (!v.leaf) {
            t->Damage(e, "tree level mismatch", pg);
            return false;
        }
        size_t end = NodeHeader;
        if (!rows.empty()) {
            const char *c = v.p + rows.back();
            end = rows.back() + CellHeader + Get32(c + CellKeyLenAt) + Get32(c + CellDataLenAt);
        }
        heap.assign(v.p, end);
        return true;
    }
    bool stale = false;
    std::unique_ptr<BTNode> n(t->LoadNode(pg, maxGen, t->meta.endPage, stale, e));
    if (!n) {
        if (!e->Test()) t->Damage(e, "stale page", pg);
        return false;
    }
    if (!n->leaf) {
        t->Damage(e, "tree level mismatch", pg);
        return false;
    }
    heap.swap(n->heap);
    rows.swap(n->off);
    return true;
}

bool BTCursor::Walk(const StrPtr *k, bool strict, bool step, bool &end, Error *e) {
    BTree *t = tree;
    end = false;
    uint32_t levels = t->meta.levels;
    uint32_t pg = t->meta.root;
    bool leftmost = k == nullptr;
    bool climb = step;
    if (!step) {
        path.clear();
        if (!pg) {
            end = true;
            return true;
        }
    }
    for (;;) {
        if (climb) {
            // To the first inner page above with a child to the right.
            while (!path.empty() && path.back().ci + 1 >= path.back().count) path.pop_back();
            if (path.empty()) {
                rows.clear();
                end = true;
                return true;
            }
            BTNode *n = t->Fetch(path.back().pgno, e);
            if (!n) return false;
            pg = n->Child(++path.back().ci);
            leftmost = true;
            climb = false;
        }
        size_t depth = path.size();
        if (depth >= levels) {
            t->Damage(e, "tree too deep", pg);
            return false;
        }
        if (depth + 1 == levels) {
            if (!TakeLeaf(pg, e)) return false;
            HeapRows hr{heap, rows};
            size_t i = leftmost ? 0 : (size_t)LeafIndex(t, &hr, *k, strict);
            if (i < rows.size()) {
                rows.erase(rows.begin(), rows.begin() + (long)i);
                return true;
            }
            climb = true;
            continue;
        }
        BTNode *n = t->Fetch(pg, e);
        if (!n) return false;
        if (n->leaf) {
            t->Damage(e, "tree level mismatch", pg);
            return false;
        }
        int ci = leftmost ? -1 : ChildIndex(t, n, *k);
        path.push_back({pg, ci, n->Count()});
        pg = n->Child(ci);
    }
}

bool BTCursor::Fill(Error *e) {
    rows.clear();
    next = 0;
    StrPtr *k = haveLast ? &from : nullptr;
    bool strict = !inclusive;
    if (!tree->file) {
        atEnd = true;
        return true;
    }
    tree->ReopenAfterFork(e);
    if (e->Test()) return false;
    bool end = false;
    if (tree->lockMode) {
        // The leaf after the last one, through the pages above it, while
        // the tree is as they were read; else a descent from the root.
        bool step = pathOk && pathStamp == Now();
        pathOk = false;
        bool ok = Walk(k, strict, step, end, e);
        if (!ok) return false;
        pathOk = !end;
        pathStamp = Now();
        tree->Trim(e);
    } else {
        pathOk = false;
        int tries = 0;
        for (;; tries++) {
            BTree::Meta m;
            Error pe;
            if (!tree->ReadMeta(m, &pe)) {
                if (tries > 10) {
                    *e = pe;
                    return false;
                }
                usleep(1000);
                continue;
            }
            BTPeekReader r(tree, m);
            r.root = m.root;
            r.levels = m.levels;
            if (SeekRows(tree, r, k, strict, heap, rows, end, &pe) && !r.Stale()) break;
            if (!r.Stale() || tries > 1000) {
                *e = pe;
                if (!e->Test()) e->Set(MsgBt::PeekFailed) << tree->path;
                return false;
            }
            if (tries > 100) usleep(100);
        }
    }
    mod = tree->modCount;
    if (end) atEnd = true;
    // Keys must rise past the last one given and along the leaf; on a
    // damaged page they may not, and the scan ends at that leaf instead
    // of going round. Checked once as the leaf is taken, not per row.
    HeapRows hr{heap, rows};
    if (k && !rows.empty()) {
        size_t i = 0;
        while (i < rows.size()) {
            int r = tree->Compare(hr.Key((int)i), from);
            if (strict ? r > 0 : r >= 0) break;
            i++;
        }
        if (i) {
            rows.erase(rows.begin(), rows.begin() + (long)i);
            if (rows.empty()) {
                atEnd = true;
                tree->Damage(e, "keys out of order", 0);
                return false;
            }
        }
    }
    for (size_t i = 1; i < rows.size(); i++) {
        if (tree->Compare(hr.Key((int)i), hr.Key((int)i - 1)) <= 0) {
            atEnd = true;
            rows.clear();
            pathOk = false;
            tree->Damage(e, "keys out of order", 0);
            return false;
        }
    }
    return true;
}

int BTCursor::Next(StrBuf &key, StrBuf &data, Error *e) {
    StrRef k, d;
    if (!NextRef(k, d, e)) return 0;
    key.Set(k);
    data.Set(d);
    return 1;
}

int BTCursor::NextRef(StrRef &key, StrRef &data, Error *e) {
    if (e->Test()) return 0;
    if (!started) Position(nullptr);
    for (;;) {
        if (next < rows.size() && mod != tree->modCount) {
            // Changed under us by this process: seek again after the last row.
            KeepLast();
            rows.clear();
            next = 0;
        }
        if (next < rows.size()) {
            const char *c = heap.data() + rows[next];
            uint32_t kl = Get32(c + CellKeyLenAt), dl = Get32(c + CellDataLenAt);
            key = StrRef(c + CellHeader, (int)kl);
            data = StrRef(c + CellHeader + kl, (int)dl);
            last = rows[next++];
            lastInHeap = true;
            haveLast = true;
            inclusive = false;
            return 1;
        }
        if (atEnd) return 0;
        KeepLast();
        if (!Fill(e)) return 0;
        if (rows.empty()) {
            atEnd = true;
            return 0;
        }
    }
}

// ---- shared page cache

// The mapping: this header, one directory entry per frame, then the
// frames' pages (page-aligned).
struct BTSharedCache::Shm {
    pthread_mutex_t mu;
    std::atomic<bool> usable;   // false once the mutex cannot be recovered
    bool valid;                 // the tag is set
    Ident id;                   // tag: the file
    uint64_t gen;               // tag: its committed generation
    uint64_t clock;
    uint64_t hits, misses, resets;
};

namespace {
struct SharedDir {
    uint32_t pgno;   // 0: empty (pages 0 and 1 are meta slots)
    uint64_t used;   // clock of the last use
};
constexpr size_t Align(size_t n, size_t a) { return (n + a - 1) / a * a; }
}   // namespace

struct BTSharedCache::Guard {
    explicit Guard(BTSharedCache *cache) : c(cache) {
        Shm *s = c->shm;
        if (!s->usable) return;
        int r = pthread_mutex_lock(&s->mu);
        if (r == EOWNERDEAD) {
            // Its holder died, perhaps halfway through a copy: start empty.
            pthread_mutex_consistent(&s->mu);
            ok = true;
            Reset();
        } else if (r == 0) {
            ok = true;
        } else {
            s->usable = false;
        }
    }
    ~Guard() {
        if (ok) pthread_mutex_unlock(&c->shm->mu);
    }
    SharedDir *Dir() const { return (SharedDir *)((char *)c->shm + Align(sizeof(Shm), 64)); }
    void Reset() {
        SharedDir *d = Dir();
        for (int i = 0; i < c->frames; i++) d[i] = SharedDir{0, 0};
        c->shm->valid = false;
        c->shm->resets++;
    }
    // Whether the tag is this file at this generation.
    bool Tagged(const Ident &id, uint64_t gen) const { return c->shm->valid && c->shm->id == id && c->shm->gen == gen; }
    BTSharedCache *c;
    bool ok = false;
};

std::unique_ptr<BTSharedCache> BTSharedCache::Make(int pages, int psize, Error *e) {
    if (psize < 512 || psize > 65536 || (psize & (psize - 1))) {
        e->Set(MsgBt::BadPageSize) << (int64_t)psize;
        return nullptr;
    }
    std::unique_ptr<BTSharedCache> c(new BTSharedCache);
    c->pageSize = psize;
    c->ways = std::min(std::max(pages, 1), 16);
    c->sets = std::max(pages, 1) / c->ways;
    c->frames = c->ways * c->sets;
    size_t dir = Align(sizeof(Shm), 64);
    size_t data = Align(dir + sizeof(SharedDir) * (size_t)c->frames, 4096);
    c->bytes = data + (size_t)c->frames * (size_t)psize;
    void *m = mmap(nullptr, c->bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        e->Sys("mmap", "shared page cache");
        return nullptr;
    }
    c->shm = new (m) Shm();
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    c->shm->usable = pthread_mutex_init(&c->shm->mu, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return c;
}

BTSharedCache::~BTSharedCache() {
    // Other processes keep their own mappings; the mutex lives on in them.
    if (shm) munmap(shm, bytes);
}

char *BTSharedCache::Frame(int i) const {
    size_t data = Align(Align(sizeof(Shm), 64) + sizeof(SharedDir) * (size_t)frames, 4096);
    return (char *)shm + data + (size_t)i * (size_t)pageSize;
}

int BTSharedCache::Find(uint32_t pgno) const {
    const SharedDir *d = (const SharedDir *)((char *)shm + Align(sizeof(Shm), 64));
    int base = (int)(Mix(pgno) % (uint64_t)sets) * ways;
    for (int w = 0; w < ways; w++)
        if (d[base + w].pgno == pgno) return base + w;
    return -1;
}

bool BTSharedCache::Get(const Ident &id, uint64_t gen, uint32_t pgno, std::string &out) {
    Guard g(this);
    if (!g.ok) return false;
    int i = g.Tagged(id, gen) ? Find(pgno) : -1;
    if (i < 0) {
        shm->misses++;
        return false;
    }
    g.Dir()[i].used = ++shm->clock;
    out.assign(Frame(i), (size_t)pageSize);
    shm->hits++;
    return true;
}

void BTSharedCache::Put(const Ident &id, uint64_t gen, uint32_t pgno, const char *page) {
    if (pgno < 2) return;
    Guard g(this);
    if (!g.ok) return;
    if (!g.Tagged(id, gen)) {
        g.Reset();
        shm->valid = true;
        shm->id = id;
        shm->gen = gen;
    }
    SharedDir *d = g.Dir();
    int i = Find(pgno);
    if (i < 0) {
        // An empty way of the set, else the least recently used.
        int base = (int)(Mix(pgno) % (uint64_t)sets) * ways;
        i = base;
        for (int w = 0; w < ways; w++) {
            if (!d[base + w].pgno) {
                i = base + w;
                break;
            }
            if (d[base + w].used < d[i].used) i = base + w;
        }
    }
    d[i].pgno = 0;
    memcpy(Frame(i), page, (size_t)pageSize);
    d[i].pgno = pgno;
    d[i].used = ++shm->clock;
}

void BTSharedCache::Drop(const Ident &id, uint32_t pgno, uint32_t npages) {
    Guard g(this);
    if (!g.ok || !shm->valid || !(shm->id == id)) return;
    SharedDir *d = g.Dir();
    for (uint32_t p = pgno; p - pgno < npages; p++) {
        int i = Find(p);
        if (i >= 0) d[i].pgno = 0;
    }
}

void BTSharedCache::Advance(const Ident &id, uint64_t from, uint64_t to) {
    Guard g(this);
    if (!g.ok) return;
    // Without the old tag some pages may be stale: start empty.
    if (!g.Tagged(id, from)) {
        g.Reset();
        shm->id = id;
        shm->valid = true;
    }
    shm->gen = to;
}

BTSharedCache::Stats BTSharedCache::GetStats() {
    Guard g(this);
    Stats st;
    if (!g.ok) return st;
    st.hits = shm->hits;
    st.misses = shm->misses;
    st.resets = shm->resets;
    return st;
}
