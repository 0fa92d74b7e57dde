// Scratch files and shell commands for tests.
//
//   ScratchDir       a fresh directory "<tag>.XXXXXX" under $TMPDIR (or /tmp
//                    when unset or empty), removed with everything below it
//                    when the object goes; links inside are removed, never
//                    followed. Not copyable.
//   ReadFileBytes    a whole file as bytes; empty when it cannot be read
//                    (the two-argument form tells that case apart: false).
//   WriteFileBytes   creates or truncates a file with exactly these bytes;
//                    false when it could not be written completely.
//   RunShell         runs a command through /bin/sh and collects its
//                    standard output (standard error is left alone: add
//                    2>&1 to collect it); returns the exit status, or -1
//                    when the command could not be started or did not exit
//                    normally (killed by a signal).
//   ZoneScope        sets TZ for its lifetime and restores the old value.
//   RunShellPeak     runs a command through /bin/sh (start it with "exec" to
//                    measure the program itself) and gives its exit status
//                    (as RunShell) and the peak resident size in kB of the
//                    process, read from it while it runs: wait4's figure
//                    would count the forked copy of the caller's pages.
//
// Only the C++ library and POSIX below this: the kit serves every layer's
// tests and depends on none of them.
#pragma once

#include <string>
#include <string_view>

class ScratchDir {
public:
    // Aborts when no directory can be made: no test can go on without it.
    explicit ScratchDir(std::string_view tag = "q9test");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // The directory itself, absolute when $TMPDIR is.
    const std::string &Dir() const { return dir; }
    // Path of a name in it; the name may hold slashes ("a/b").
    std::string Path(std::string_view name) const;
    // Writes a file in it (the directories above it must exist); its path.
    std::string Write(std::string_view name, std::string_view bytes) const;
    std::string Read(std::string_view name) const;

private:
    std::string dir;
};

std::string ReadFileBytes(const std::string &path);
bool ReadFileBytes(const std::string &path, std::string *bytes);
bool WriteFileBytes(const std::string &path, std::string_view bytes);
int RunShell(const std::string &command, std::string *output = nullptr);
int RunShellPeak(const std::string &command, long *peakKb);
// The standard output of RunShell, whatever the exit status.
std::string ShellOutput(const std::string &command);
// Whether anything exists at the path (a dangling link counts as nothing).
bool PathExists(const std::string &path);

class ZoneScope {
public:
    explicit ZoneScope(const char *tz);
    ~ZoneScope();
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

private:
    bool had;
    std::string saved;
};
