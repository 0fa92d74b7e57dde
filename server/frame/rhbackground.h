// BackgroundRh: a request handler with no client, for the commands the
// configuration names in "startup.1", "startup.2", ... (replica pulls,
// journal copies, cache purges and the like). Command handlers see an
// ordinary Rh: variables come from a private dictionary holding fixed
// client values, positional arguments from the configured command line,
// and everything the command would send to a client goes to the server's
// error log under a line naming the background command.
#pragma once

#include <vector>

#include "server/frame/rh.h"
#include "support/strdict.h"

class BackgroundRh : public Rh {
public:
    static constexpr int MaxWords = 50;

    explicit BackgroundRh(RhService *service);
    ~BackgroundRh() override;

    // Splits the configured value into words (double quotes group);
    // "Startup command '%cmd%' is unknown or invalid." when there is none.
    void SetCommand(const StrPtr &value, Error *e);
    // The command as its words, each kept whole whatever it holds.
    void SetCommandWords(const std::vector<StrBuf> &words, Error *e);
    // "prog", "version", "user", "client" and "func" as a client would
    // send them; everything else is dropped.
    void SetClientVars();
    const StrPtr &CommandName() const { return commandName; }
    // The last output the command produced.
    const Error &LastOutput() const { return lastOutput; }

    void Invoke(const char *func) override;
    int GetArgc() override { return wordCount > 0 ? wordCount - 1 : 0; }
    StrPtr *GetArgv(int i) override { return i >= 0 && i < GetArgc() ? &argViews[i] : nullptr; }
    void GetAddress(int flags, StrBuf &out) override;
    void GetPeerAddress(int flags, StrBuf &out) override;
    int DebugPrefixIndex() override { return 4; }
    bool GetServerAddress(StrBuf &out) override;
    void LogError(Error *e) override;
    void Run() override;

protected:
    StrPtr *VGetVar(const StrPtr &name) override { return vars.GetVar(name); }
    void VSetVar(const StrPtr &name, const StrPtr &value) override { vars.SetVar(name, value); }
    void VAddVar(const StrPtr &name, const StrPtr &value) override { vars.AddVar(name, value); }
    void VRemoveVar(const StrPtr &name) override { vars.RemoveVar(name); }
    bool VGetVarX(int i, StrRef &name, StrRef &value) override { return vars.GetVar(i, name, value); }
    void VClear() override { vars.Clear(); }

private:
    StrBuf commandLine;
    StrBuf commandName;
    StrRef argViews[MaxWords];
    int wordCount = 0;
    StrBufDict vars;
    Error lastOutput;
};

// The handler a background command name runs, or null when the name is
// not one of the background commands.
RpcHandler BackgroundHandler(const StrPtr &command);
