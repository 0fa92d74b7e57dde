// The record pipes of graph workspaces. Graph repositories have no
// db.rev or db.have rows; these pipes stand in for them: the files and
// directories of the commit each repository of a client resolves to,
// and the files of the client's have commits. Each loads all its rows
// in its constructor and serves them sorted.
#pragma once

#include <memory>
#include <vector>

#include "db/dbrecord.h"
#include "lbr/gitgraph.h"
#include "schema/dbpipe.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DmCommitish;
class Dm;
class DmFileArgs;
struct RepoLimit;
struct DmrRepo;

struct MsgGraphPipe {
    // clang-format off
    static constexpr ErrorId AccessDenied = {ErrorOf(MsgGroup::GraphData, 300, E_FAILED, EV_PROTECT, 1), "%repo% - access denied."};
    static constexpr ErrorId FutureSha = {ErrorOf(MsgGroup::GraphData, 301, E_FAILED, EV_USAGE, 0), "Can't sync to a future sha when limited by changeview"};
    static constexpr ErrorId DifferentBranch = {ErrorOf(MsgGroup::GraphData, 302, E_FAILED, EV_USAGE, 0), "Can't sync to a different branch when limited by changeview"};
    // clang-format on
};

// The one-column directory row (REddir).
const DbRecord &GraphDirLayout();

// The commit choice both file and directory pipes make per repository.
class DmGraphRepoPipe : public DbPipe {
public:
    // flags
    enum { HaveStart = 1, AllRepos = 2, ImplicitHave = 4, NoChangeView = 8, NeedMatch = 16 };

    ~DmGraphRepoPipe() override;
    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override {}
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int) override { return nullptr; }

    bool Built() const { return built; }
    DbArray &Rows() { return *array; }

protected:
    DmGraphRepoPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, int f, bool forDirs, const DbRecord &out,
                    const char *key);
    // Runs the repository loop; the subclass's LoadRepo does the rows.
    void Load(Error *e);
    // One repository: the commit choice, then the rows.
    virtual void LoadRepo(const DmrRepo &repo, int slot, RepoLimit *limit, Error *e) = 0;

    struct Chosen {
        std::unique_ptr<DmCommitish> owned;
        DmCommitish *commitish = nullptr;
        StrBuf branch;
        // Recording: 0 nothing, 1 the commitish, 2 cleared.
        int record = 0;
    };
    // The commit of one repository (none: no rows for it).
    void Choose(const DmrRepo &repo, RepoLimit *limit, Chosen &out, Error *e);

    Dm *dm;
    DmFileArgs &args;
    StrBuf client;
    StrBuf revText;
    bool hasRev;
    int flags;
    bool dirs;
    std::unique_ptr<DbArray> array;
    DbRecord keyOrder;
    int cursor = 0;
    bool built = false;
};

class DmGraphPipe : public DmGraphRepoPipe {
public:
    DmGraphPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, int f, Error *e);
    DmGraphPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, Error *e) : DmGraphPipe(d, a, c, rev, 0, e) {}

    // The next entry of the repositories whose commit was chosen; false
    // at the end.
    bool NextRepoCommit(StrBuf &repo, GraphSha &commit, StrBuf &branch, int &cleared);

private:
    struct RepoCommit {
        StrBuf repo;
        GraphSha commit;
        StrBuf branch;
        int cleared = 0;
    };
    void LoadRepo(const DmrRepo &repo, int slot, RepoLimit *limit, Error *e) override;
    void Record(const StrPtr &repo, const Chosen &c);
    void Unrecord(const StrPtr &repo);

    std::vector<RepoCommit> repoCommits;
    size_t repoCursor = 0;
};

class DmGraphDirsPipe : public DmGraphRepoPipe {
public:
    DmGraphDirsPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, int f, Error *e);
    DmGraphDirsPipe(Dm *d, DmFileArgs &a, const StrPtr &c, int f, Error *e) : DmGraphDirsPipe(d, a, c, nullptr, f, e) {}
    DmGraphDirsPipe(Dm *d, DmFileArgs &a, const StrPtr &c, Error *e) : DmGraphDirsPipe(d, a, c, nullptr, 0, e) {}

private:
    void LoadRepo(const DmrRepo &repo, int slot, RepoLimit *limit, Error *e) override;
};

// The have rows of a graph client: the files of each repository's have
// commit, through the client's view.
class DmGraphHave : public DbPipe {
public:
    DmGraphHave(DmFileArgs &a, Error *e);
    ~DmGraphHave() override;
    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Release() override {}
    int InMemory(Error *) override { return 0; }
    const ErrorId *Reason(int) override { return nullptr; }

    // The repository at a slot of the client's list, "//unknown" out of
    // range.
    static StrRef RepoName(DmFileArgs &args, int slot);
    DbArray &Rows() { return *array; }

private:
    DmFileArgs &args;
    std::unique_ptr<DbArray> array;
    DbRecord keyOrder;
    int cursor = 0;
    StrBuf user, client;
};

// Whether the type is one a graph repository takes (text, xtext, binary,
// xbinary, ubinary, uxbinary, symlink); else "File type %fileType% is not
// currently supported.".
bool IsGraphFileType(int type, Error *e);
