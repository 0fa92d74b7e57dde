// Archives written and read back around a power cut, for the tests of
// archive writes made durable in batches (a replica's pull, a proxy's
// cache fill): the cases, their writing into a flush batch, reading back,
// and memory-backed scratch space for runs over the fault doubles.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lbr/lbr.h"
#include "lbr/lbrflush.h"

namespace archivecut {

struct Archive {
    int type;   // 0 RCS, 1 full copy, 3 gzip copy
    std::string name, rev, text;
    bool before = false;   // the archive held an earlier revision already
    bool fails = false;    // its copy did not arrive whole
};

// RCS, full and gzip copies, new ones and ones holding an earlier
// revision, over a few directories; one copy fails.
inline std::vector<Archive> Cases() {
    std::vector<Archive> v = {
        {0, "old", "1.2", "first\nsecond\n", true},       {0, "new/a", "1.1", "fresh\n"},
        {1, "new/b", "1.1", std::string(3000, 'b')},      {3, "gz/c", "1.1", std::string(5000, 'c')},
        {3, "gz/d", "1.2", std::string(4000, 'd'), true}, {1, "new/e", "1.1", std::string(100, 'e'), false, true},
    };
    for (int i = 0; i < 6; i++)
        v.push_back({i % 3 == 2 ? 1
                     : i % 2    ? 3
                                : 0,
                     "more" + std::to_string(i % 2) + "/m" + std::to_string(i), "1.1",
                     "more " + std::to_string(i) + "\n"});
    return v;
}

// The text of the earlier revision of an archive that held one.
inline std::string Earlier(const Archive &a) { return "earlier " + a.name + "\n"; }

inline std::unique_ptr<Lbr> Open(const std::string &path, const Archive &a, const std::string &rev, Error *e) {
    return std::unique_ptr<Lbr>(Lbr::Create(a.type, StrRef("//d/f"), StrRef(path.c_str()), StrRef(rev.c_str()), e));
}

// Writes a revision's text into the archive at path; into the batch when
// there is one.
inline void Write(const std::string &path, const Archive &a, const std::string &rev, const std::string &text,
                  LbrFlushBatch *batch, Error *e) {
    std::unique_ptr<Lbr> l = Open(path, a, rev, e);
    if (!l) return;
    l->Open(1, e);
    l->Write(text.data(), (int)text.size(), e);
    l->Close(e);
    if (e->Test()) return;
    if (batch) l->CheckinInto(batch, e);
    else l->Checkin(e);
}

// The revision's text, or "<none>" when it cannot be read.
inline std::string Read(const std::string &path, const Archive &a, const std::string &rev) {
    Error e;
    std::unique_ptr<Lbr> l = Open(path, a, rev, &e);
    if (!l || !l->Open(0, &e)) return "<none>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = l->Read(buf, sizeof buf, &e)) > 0) out.append(buf, (size_t)n);
    l->Close(&e);
    return e.Test() ? "<none>" : out;
}

// The doubles keep durability themselves; the real syncs under them
// would only wait for the disk, run after run. Memory-backed scratch
// space where there is some, while this lives.
class MemoryScratch {
public:
    MemoryScratch() {
        const char *was = getenv("TMPDIR");
        if (was) saved = was;
        had = was != nullptr;
        struct stat st;
        if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
    }
    ~MemoryScratch() {
        if (had) setenv("TMPDIR", saved.c_str(), 1);
        else unsetenv("TMPDIR");
    }

private:
    std::string saved;
    bool had = false;
};

}   // namespace archivecut
