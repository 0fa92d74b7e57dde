// Enviro: the client-side environment: variables from values set on the
// object, the configuration file, the process environment and the
// environment file, each remembering where it came from.
//
// Precedence (the first source that has a name wins):
//   1. values set on the object (Set)            " (set)", " (set -s)", " (set -S)"
//   2. the configuration file                    " (config '<file>')"
//   3. the process environment                   no suffix
//   4. the environment file                      " (enviro)"
// The configuration file is the file named by Q9CONFIG, looked for in
// the current directory and each directory above it; the first found
// counts. The environment file is Q9ENVIRO, default "$HOME/.q9enviro";
// it is not read while a server name is recorded (servers take their
// settings from their own environment only).
//
// File format of both files: one "NAME=value" per line; blanks around the
// name and the value and a trailing "\r" are dropped; blank lines, lines
// starting with "#" and lines without "=" are skipped; a later line for a
// name replaces an earlier one.
//
// An Enviro belongs to one thread at a time.
#pragma once

#include <vector>

#include "support/strbuf.h"

class Enviro {
public:
    enum Source { NONE, SET, SET_SVC, SET_SYS, CONFIG, ENV, ENVIRO };

    Enviro() = default;
    ~Enviro() = default;

    // The value of a variable, or null.
    const char *Get(const char *name);
    // Where Get would take the value from (NONE when unset).
    Source GetSource(const char *name);
    // A value set on this object, ahead of every file and the environment.
    void Set(const char *name, const char *value, Source how = SET);
    void Unset(const char *name);

    // Looks for the Q9CONFIG file from dir upward and loads it (replacing
    // a configuration loaded before). Without a call, the first Get looks
    // from the current directory.
    void Config(const StrPtr &dir);
    // The configuration file in use, or empty.
    const StrPtr &GetConfigFile();
    // The environment file in use (empty while a server name is set).
    const StrPtr &GetEnviroFile();

    // Records the program's identity; while set no environment file is
    // read.
    void SetServerName(const char *name);
    const StrPtr &ServerName() const { return serverName; }

    // "NAME=value" and its source text; false when unset.
    bool Format(const char *name, StrBuf *out);

    // The client variable names this system knows, sorted, ending with
    // null.
    static const char *const *KnownNames();
    // Name of the service registry entry: none on this platform.
    static const char *ServiceName() { return ""; }

private:
    struct Var {
        StrBuf name;
        StrBuf value;
        Source source;
    };
    static const Var *Find(const std::vector<Var> &v, const char *name);
    void LoadFile(const StrPtr &path, Source src, std::vector<Var> &into);
    void EnsureConfig();
    void EnsureEnviro();

    std::vector<Var> set;
    std::vector<Var> config;
    std::vector<Var> enviro;
    bool configLoaded = false;
    bool enviroLoaded = false;
    StrBuf configDir;   // where Config was told to look from
    StrBuf configFile;
    StrBuf enviroFile;
    StrBuf serverName;
};
