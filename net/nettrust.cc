#include "net/nettrust.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <cstring>

#include "net/msgnet.h"

bool NetSslTrust::Normalize(const StrPtr &fp, StrBuf &out)
{
    out.Clear();
    if (fp.Length() != 59)
        return false;
    for (int i = 0; i < 59; i++) {
        char c = fp.Text()[i];
        if (i % 3 == 2) {
            if (c != ':')
                return false;
            out << ':';
            continue;
        }
        if (c >= 'a' && c <= 'f')
            c = (char)(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
        out << c;
    }
    return true;
}

void NetSslTrust::Load(const StrPtr &p, Error *e)
{
    path.Set(p);
    lines.clear();
    FILE *f = fopen(path.Text(), "r");
    if (!f) {
        if (errno != ENOENT) {
            e->Sys("open", path.Text());
            e->Snap();
        }
        return;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    Parse(StrRef(text), e);
}

void NetSslTrust::Parse(const StrPtr &text, Error *e)
{
    lines.clear();
    std::string_view all = text.View();
    int lineNo = 0;
    while (!all.empty()) {
        size_t nl = all.find('\n');
        std::string cur(all.substr(0, nl));
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        lineNo++;
        if (!cur.empty() && cur.back() == '\r')
            cur.pop_back();
        size_t a = cur.find_first_not_of(" \t");
        if (a == std::string::npos || cur[a] == '#') {
            lines.push_back({"", cur});
            continue;
        }
        size_t ae = cur.find_first_of(" \t", a);
        size_t b = ae == std::string::npos ? ae : cur.find_first_not_of(" \t", ae);
        size_t be = b == std::string::npos ? b : cur.find_first_of(" \t", b);
        StrBuf fp;
        if (b == std::string::npos ||
            (be != std::string::npos && cur.find_first_not_of(" \t", be) != std::string::npos) ||
            !Normalize(StrRef(cur.c_str() + b, (int)((be == std::string::npos ? cur.size() : be) - b)), fp)) {
            e->Set(MsgNet::TrustFileBad) << path << lineNo;
            e->Snap();
            lines.clear();
            return;
        }
        Set(StrRef(cur.c_str() + a, (int)(ae - a)), fp);
    }
}

const char *NetSslTrust::Find(const StrPtr &address) const
{
    for (const Line &l : lines)
        if (!l.address.empty() && l.address == address.View())
            return l.text.c_str();
    return nullptr;
}

void NetSslTrust::Set(const StrPtr &address, const StrPtr &fingerprint)
{
    StrBuf fp;
    if (!Normalize(fingerprint, fp))
        fp.Set(fingerprint);
    for (Line &l : lines) {
        if (!l.address.empty() && l.address == address.View()) {
            l.text = fp.Text();
            return;
        }
    }
    lines.push_back({std::string(address.View()), fp.Text()});
}

bool NetSslTrust::Remove(const StrPtr &address)
{
    for (size_t i = 0; i < lines.size(); i++) {
        if (!lines[i].address.empty() && lines[i].address == address.View()) {
            lines.erase(lines.begin() + (long)i);
            return true;
        }
    }
    return false;
}

void NetSslTrust::Save(Error *e)
{
    StrBuf tmp;
    tmp << path << ".tmp" << (int64_t)getpid();
    int fd = open(tmp.Text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        e->Sys("open", tmp.Text());
        e->Snap();
        return;
    }
    std::string text;
    for (const Line &l : lines) {
        if (l.address.empty())
            text += l.text;
        else
            text += l.address + " " + l.text;
        text += '\n';
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            e->Sys("write", tmp.Text());
            e->Snap();
            close(fd);
            unlink(tmp.Text());
            return;
        }
        off += (size_t)n;
    }
    if (fsync(fd) || close(fd)) {
        e->Sys("write", tmp.Text());
        e->Snap();
        unlink(tmp.Text());
        return;
    }
    if (rename(tmp.Text(), path.Text())) {
        e->Sys("rename", path.Text());
        e->Snap();
        unlink(tmp.Text());
    }
}

void NetSslTrust::Verify(const StrPtr &path, const StrPtr &address, const StrPtr &fingerprint,
                         Error *e)
{
    NetSslTrust t;
    t.Load(path, e);
    if (e->Test())
        return;
    if (fingerprint.IsEmpty()) {
        e->Set(MsgNet::SslNoPeerKey) << address;
        e->Snap();
        return;
    }
    StrBuf fp;
    if (!Normalize(fingerprint, fp))
        fp.Set(fingerprint);
    const char *trusted = t.Find(address);
    if (!trusted) {
        e->Set(MsgNet::TrustUnknown) << address << path << fp;
        e->Snap();
    } else if (fp != trusted) {
        e->Set(MsgNet::TrustChanged) << address << fp << path << trusted;
        e->Snap();
    }
}
