/*
 * Gives tests temporary directories, whole-file reading and writing, shell commands and a
 * temporary time zone. The directory's Read and Write only build a path and pass it to the file
 * functions, and ShellOutput goes through RunShell. Failures come back as return values, except
 * that a directory that cannot be made aborts the process.
 */
#include "scratch.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

ScratchDir::ScratchDir(std::string_view tag) {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + std::string(tag) + ".XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) {
        fprintf(stderr, "ScratchDir: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
        abort();
    }
    dir = tmpl;
}

// Removed in-process: some tests make many of these, and a shell for each
// removal made them wait on process start-up. FTW_PHYS: a link is removed,
// never followed out of the directory.
ScratchDir::~ScratchDir() {
    nftw(
        dir.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path) ? -1 : 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::Path(std::string_view name) const {
    std::string p = dir;
    p += '/';
    p += name;
    return p;
}

std::string ScratchDir::Write(std::string_view name, std::string_view bytes) const {
    std::string p = Path(name);
    WriteFileBytes(p, bytes);
    return p;
}

std::string ScratchDir::Read(std::string_view name) const { return ReadFileBytes(Path(name)); }

std::string ReadFileBytes(const std::string &path) {
    std::string out;
    ReadFileBytes(path, &out);
    return out;
}

bool ReadFileBytes(const std::string &path, std::string *bytes) {
    bytes->clear();
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes->append(buf, n);
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. After an
    // error the bytes read so far stay in the string.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool WriteFileBytes(const std::string &path, std::string_view bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write;
    // buffered bytes that cannot be written show up as its failure.
    return fclose(f) == 0 && ok;
}

int RunShell(const std::string &command, std::string *output) {
    if (output) output->clear();
    fflush(nullptr);   // a child must not write our buffered output again
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    size_t n;
    // The pipe is read to its end even when nobody wants the output, so the command is not stopped
    // by a full or closed pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (output) output->append(buf, n);
    int st = pclose(p);
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

namespace {

// A line's value after key in /proc/PID/status, or empty.
std::string StatusField(const std::string &pid, const char *key) {
    FILE *f = fopen(("/proc/" + pid + "/status").c_str(), "r");
    std::string value;
    if (!f) return value;
    char line[256];
    size_t n = strlen(key);
    // The value keeps the tab before it and the newline after it; atol skips the tab, and names
    // are compared in this same form.
    while (fgets(line, sizeof(line), f))
        if (!strncmp(line, key, n)) value = line + n;
    fclose(f);
    return value;
}

}   // namespace

int RunShellPeak(const std::string &command, long *peakKb) {
    *peakKb = 0;
    const std::string self = StatusField("self", "Name:");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        // _exit leaves the stdio buffers and exit handlers copied from the parent alone.
        _exit(127);
    }
    if (pid < 0) return -1;
    const std::string id = std::to_string(pid);
    int st = 0;
    pid_t r;
    // Polls every 2 ms, because the figures must be read while the process lives. VmHWM is itself
    // a high-water mark, so a peak between two looks is seen at the next one.
    while ((r = waitpid(pid, &st, WNOHANG)) == 0) {
        // Until the child has run the shell it is a copy of this process.
        if (StatusField(id, "Name:") != self) *peakKb = std::max(*peakKb, atol(StatusField(id, "VmHWM:").c_str()));
        usleep(2000);
    }
    if (r != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

std::string ShellOutput(const std::string &command) {
    std::string out;
    RunShell(command, &out);
    return out;
}

bool PathExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

ZoneScope::ZoneScope(const char *tz) {
    const char *old = getenv("TZ");
    had = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had) saved = old;
    setenv("TZ", tz, 1);
    tzset();
}

ZoneScope::~ZoneScope() {
    // had keeps a TZ that was set but empty apart from one that was not set.
    if (had) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}
