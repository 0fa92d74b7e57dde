// RhTrigger: the trigger lines a command selected and their runner.
//
// A command makes one runner per trigger context (a name or "pre-"/"post-"
// pattern, a path, the journal identity, or every line), sets the
// variables of its context on it and runs one type at a time. The first
// trigger that fails stops the run and leaves "'%trigger%' validation
// failed: %result%" in the command's Error.
//
// Programs are started from an argument list, never through a shell: the
// command line is split into words first and each word is expanded on its
// own, so no variable value can add, split or merge arguments.
#pragma once

#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class Rh;

enum RhTriggerType {
    TRIG_CHANGE_SUBMIT = 0,
    TRIG_FORM_IN = 3,
    TRIG_FORM_OUT = 4,
    TRIG_FORM_SAVE = 5,
    TRIG_FORM_DELETE = 6,
    TRIG_FORM_COMMIT = 7,
    TRIG_AUTH_CHECK = 8,
    TRIG_AUTH_CHECK_SSO = 9,
    TRIG_AUTH_SET = 10,
    TRIG_FIX_ADD = 11,
    TRIG_SERVICE_CHECK = 17,
    TRIG_COMMAND = 21,
    TRIG_JOURNAL_ROTATE = 25,
    TRIG_JOURNAL_ROTATE_LOCK = 26,
    TRIG_AUTH_PRE_2FA = 34,
    TRIG_AUTH_INIT_2FA = 35,
    TRIG_AUTH_CHECK_2FA = 36,
    TRIG_BGTASK = 37,
    TRIG_ANY = 38,
};

// The environment trigger programs run with: the search path, home,
// locale, time zone, temporary directories and user of the server, and
// nothing else of its environment (which may hold passwords and tickets).
void RhTriggerEnvironment(std::vector<std::string> &vars);

// The type's name; "invalid" outside 0-37.
const char *RhTriggerTypeName(int type);

class RhTrigger : public StrBufDict {
public:
    struct ByPath {};

    // No lines; the command-level variables are built with the first line
    // (they hold a host name lookup, which a command with no trigger to
    // run should not wait for).
    explicit RhTrigger(Rh *rh);
    // Every line of the triggers table in table order.
    RhTrigger(Rh *rh, Error *e);
    // Lines for a name: "pre-"/"post-" and a function (type 21 patterns),
    // "auth", "fix", "pull" or a form kind name (paths equal to it).
    RhTrigger(Rh *rh, const StrPtr &name, Error *e);
    // Every line (of any type) whose depot path pattern selects the path.
    RhTrigger(Rh *rh, ByPath, const StrPtr &path, Error *e);
    // Journal rotation lines: for each name and type the last line naming
    // this server by cluster id or server id, else an "any" line.
    RhTrigger(Rh *rh, const StrPtr &serverId, const StrPtr &clusterId, Error *e);
    ~RhTrigger() override;

    RhTrigger(const RhTrigger &) = delete;
    RhTrigger &operator=(const RhTrigger &) = delete;

    int Count() const { return (int)lines.size(); }
    const DmrTrigger &Line(int i) const { return lines[(size_t)i]; }

    const DmrTrigger *FindType(int type) const;
    // Adds the first include line of the type with that name.
    void AddByName(int type, const StrPtr &name, Error *e);
    void Add(const DmrTrigger &line) {
        lines.push_back(line);
        SetCommandVars();
    }
    // Change triggers over a change's files: for each name of the type,
    // its lines (exclusions included) make one path map, and the name's
    // first include line is added when the map selects one of the files.
    void AddForFiles(int type, const std::vector<StrBuf> &files, Error *e);
    // A selected line of the type selects the repository's path followed
    // by "/..." (a ".git" ending dropped); false with e set on a bad name.
    bool HasTypeForRepo(int type, const StrPtr &repo, Error *e);
    // A selected line of the type (38 any) and name (empty any) whose
    // command line names a depot file.
    bool UsesDepotFile(int type, const StrPtr &name);

    // 1 to go on, 0 when the trigger failed (the Error says why). With a
    // status out the caller judges a failing program itself.
    int Run(const DmrTrigger *line, Error *e, StrBuf *message = nullptr, int *status = nullptr);
    void RunType(int type, Error *e);
    void ReportResult(const DmrTrigger &line, int passed, const StrPtr &message, int toClient, Error *e);

    // The text the next trigger program reads on its standard input.
    void SetInput(const StrPtr &text) { input.Set(text); }
    int IoMode() const { return ioMode; }
    void SetIoMode(int mode) { ioMode = mode; }

    // Variables and expansion.
    void SetCommandVars();
    void SetRunVars(const DmrTrigger &line);
    // The command line as an argument list, each word expanded on its own.
    // Depot files named as "%//path%" become temporary copies (their paths
    // in temps; the caller removes them).
    void ExpandCommand(const DmrTrigger &line, std::vector<StrBuf> &words, std::vector<std::string> &temps, Error *e);
    // A private executable copy of the file's head revision, keeping its
    // extension; empty with e set when there is none.
    std::string FetchDepotFile(const DmrTrigger &line, const StrPtr &depotPath, Error *e);
    void BuildVarText();
    static void DecodeVar(StrBufDict &dict, const char *name);
    // Judges a triggers.io 1 answer: 1 pass, 2 fail, 0 with e set.
    static int ParseOutput(const StrPtr &output, StrBufDict &answer, const StrPtr &trigger, Error *e);
    // "pass"/"fail" built into a command line; rest is the message.
    static bool IsBuiltin(const StrPtr &line, const char *word, StrBuf &rest);

    const StrPtr &InputText() const { return input; }

    // The selection rules over the cached lines (table order kept).
    static void SelectName(const std::vector<DmrTrigger> &from, const StrPtr &name, std::vector<DmrTrigger> &out,
                           Error *e);
    static void SelectJournal(const std::vector<DmrTrigger> &from, const StrPtr &serverId, const StrPtr &clusterId,
                              std::vector<DmrTrigger> &out);

protected:
    StrPtr *VGetVar(const StrPtr &name) override;

private:
    void Init(Rh *r);
    bool LoadLines(Error *e);
    void ReplaceVar(const char *name, const StrPtr &value);
    void LogEvent(int action, const DmrTrigger &line, const StrPtr &text);
    void SendInfo(const StrPtr &message);
    int ClientLevel() const;

    Rh *rh;
    std::vector<DmrTrigger> cached;
    bool cachedLoaded = false;
    std::vector<DmrTrigger> lines;
    StrBuf input;
    int ioMode = 0;
};
