// Shared pieces of the data-manager tests: a temporary server root with a
// data manager over it, file helpers and a structured-log definition that
// follows the server frame's rules closely enough for the checks.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dm/dm.h"
#include "dm/dmservices.h"

struct DmTempRoot {
    // base: where to make it (tests that commit thousands of times use a
    // memory file system when there is one, as every commit syncs).
    explicit DmTempRoot(const char *base = "/tmp");
    ~DmTempRoot();
    std::string dir;
};

std::string DmFileText(const std::string &path);
bool DmFileExists(const std::string &path);
void DmWriteFile(const std::string &path, const std::string &text);

// A data manager over a fresh temporary root, its state file "state" in it.
struct DmFixture {
    DmFixture();
    ~DmFixture();
    std::string Path(const char *name) const { return root.dir + "/" + name; }
    DmTempRoot root;
    StrBuf stateName;
    std::unique_ptr<Dm> dm;
};

// Log definitions: events from a small known set, the five format names,
// rotated names "base-N.ext".
class TestLogDef : public ServerLogDef {
public:
    void SetEvents(const StrPtr &text) override;
    int CapturesEvents() const override { return events; }
    void SetFormat(const StrPtr &text) override;
    int HasFormat() const override { return !format.IsEmpty(); }
    void SetFile(const StrPtr &path) override;
    void RotatedName(StrBuf &target, int n) const override;
    int ParseRotatedName(const StrPtr &name, int &n) const override;
    void Complete() override;

    static ServerLogDef *Make() { return new TestLogDef; }

    int events = 0;
    bool eventsSet = false;
    StrBuf format, dir, base, ext;
    bool hasFile = false;
};

// Entity locks that record each call ("lock clientEntity ws1 1",
// "unlock clientEntity ws1"), count re-entry for the counted kinds and can
// be told to refuse. With a data manager to watch, a first take or a last
// release of a name while that data manager holds any of the client's
// file-row tables is recorded in outOfOrder: the entity lock must be
// taken before the table locks and let go after them.
class TestEntityLocks : public EntityLocks {
public:
    void Lock(const StrPtr &kind, const StrPtr &name, int exclusive, Error *e) override;
    void Unlock(const StrPtr &kind, const StrPtr &name, int flag, Error *e) override;

    std::string log;
    int held = 0;
    bool refuse = false;
    Dm *watch = nullptr;
    std::string outOfOrder;

private:
    void CheckTables(const char *what, const StrPtr &name);
    std::map<std::string, int> counts;
};

// Small row builders.
struct DmrWorking;
struct DmrRev;
void DmTestWorking(DmrWorking &w, const char *client, const char *cfile, const char *dfile, int type = 0,
                   DmAction action = ActEdit);
void DmTestRev(DmrRev &r, const char *dfile, int rev, DmAction action, int change);
