#include "kit/wirepeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

void Le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((char)((v >> (8 * i)) & 0xff));
}

uint32_t ReadLe32(const char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | (unsigned char)p[i];
    return v;
}

void PutVar(std::string &out, const std::string &name, const std::string &value) {
    out += name;
    out.push_back('\0');
    Le32(out, (uint32_t)value.size());
    out += value;
    out.push_back('\0');
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}   // namespace

const std::string *WireMsg::Get(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (const auto &v : vars)
        if (v.first == name) return &v.second;
    return nullptr;
}

std::vector<std::string> WireMsg::Args() const {
    std::vector<std::string> a;
    for (const auto &v : vars)
        if (v.first.empty()) a.push_back(v.second);
    return a;
}

namespace wire {

std::string Header(uint32_t len) {
    std::string h(1, '\0');
    Le32(h, len);
    h[0] = (char)(h[1] ^ h[2] ^ h[3] ^ h[4]);
    return h;
}

std::string Frame(const WireVars &vars) {
    std::string payload;
    for (const auto &v : vars) PutVar(payload, v.first, v.second);
    return Header((uint32_t)payload.size()) + payload;
}

std::string Message(std::string_view func, const WireVars &vars, const std::vector<std::string> &args) {
    WireVars all;
    for (const auto &a : args) all.emplace_back("", a);
    for (const auto &v : vars) all.push_back(v);
    all.emplace_back("func", std::string(func));
    return Frame(all);
}

bool DecodePayload(std::string_view payload, WireMsg *out, std::string *why) {
    out->vars.clear();
    out->func.clear();
    size_t at = 0;
    while (at < payload.size()) {
        size_t nul = payload.find('\0', at);
        if (nul == std::string_view::npos) {
            *why = "name without NUL";
            return false;
        }
        std::string name(payload.substr(at, nul - at));
        size_t lenAt = nul + 1;
        if (payload.size() - lenAt < 4) {
            *why = "short length field";
            return false;
        }
        uint32_t len = ReadLe32(payload.data() + lenAt);
        size_t valAt = lenAt + 4;
        if ((uint64_t)len + 1 > payload.size() - valAt) {
            *why = "value runs past the end";
            return false;
        }
        if (payload[valAt + len] != '\0') {
            *why = "value without NUL";
            return false;
        }
        out->vars.emplace_back(name, std::string(payload.substr(valAt, len)));
        at = valAt + len + 1;
    }
    if (const std::string *f = out->Get("func")) out->func = *f;
    return true;
}

int ListenLoopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)*port);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) || listen(fd, 16) || getsockname(fd, (sockaddr *)&a, &len)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int AcceptOne(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}   // namespace wire

WirePeer::WirePeer(int f) : fd(f) {}

WirePeer::~WirePeer() {
    Close();
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
    }
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
    }
}

void WirePeer::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

void WirePeer::ShutdownWrite() {
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

bool WirePeer::WriteAll(const char *p, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            Fail(std::string("send: ") + strerror(errno));
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool WirePeer::SendRaw(std::string_view bytes) {
    if (fd < 0) return false;
    if (!deflater) return WriteAll(bytes.data(), bytes.size());
    std::string out;
    char chunk[16384];
    deflater->next_in = (Bytef *)const_cast<char *>(bytes.data());
    deflater->avail_in = (uInt)bytes.size();
    do {
        deflater->next_out = (Bytef *)chunk;
        deflater->avail_out = sizeof(chunk);
        if (deflate(deflater, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
            Fail("deflate failed");
            return false;
        }
        out.append(chunk, sizeof(chunk) - deflater->avail_out);
    } while (deflater->avail_out == 0);
    return WriteAll(out.data(), out.size());
}

bool WirePeer::Send(std::string_view func, const WireVars &vars, const std::vector<std::string> &args) {
    return SendRaw(wire::Message(func, vars, args));
}

bool WirePeer::StartCompression() {
    if (!Send("compress1")) return false;
    deflater = new z_stream_s{};
    return deflateInit2(deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

bool WirePeer::ReadWire(int timeoutMs) {
    if (eof || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
        Fail("timed out");
        return false;
    }
    char buf[65536];
    ssize_t n;
    do n = ::recv(fd, buf, sizeof(buf), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof = true;
        if (n < 0) Fail(std::string("recv: ") + strerror(errno));
        return false;
    }
    if (inflater) wireIn.append(buf, (size_t)n);
    else plain.append(buf, (size_t)n);
    return true;
}

bool WirePeer::InflateSome() {
    if (wireIn.empty()) return true;
    char chunk[65536];
    inflater->next_in = (Bytef *)wireIn.data();
    inflater->avail_in = (uInt)wireIn.size();
    do {
        inflater->next_out = (Bytef *)chunk;
        inflater->avail_out = sizeof(chunk);
        int r = inflate(inflater, Z_SYNC_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
            Fail("inflate failed");
            return false;
        }
        plain.append(chunk, sizeof(chunk) - inflater->avail_out);
        if (r == Z_BUF_ERROR || r == Z_STREAM_END) break;
    } while (inflater->avail_in > 0 || inflater->avail_out == 0);
    wireIn.erase(0, wireIn.size() - inflater->avail_in);
    return true;
}

bool WirePeer::Fill(size_t n, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    while (plain.size() - taken < n) {
        if (!ReadWire((int)(deadline - NowMs()))) return false;
        if (inflater && !InflateSome()) return false;
    }
    return true;
}

bool WirePeer::Answer(const WireMsg &m) {
    if (m.func == "flush1") {
        if (holdFlush) {
            held.push_back(m);
            return true;
        }
        const std::string *f = m.Get("fseq");
        const std::string *r = m.Get("rseq");
        return Send("flush2", {{"fseq", f ? *f : "0"}, {"rseq", r ? *r : "0"}});
    }
    if (m.func == "compress1" || m.func == "compress2") {
        if (!inflater) {
            inflater = new z_stream_s{};
            if (inflateInit2(inflater, -15) != Z_OK) {
                Fail("inflateInit2 failed");
                return false;
            }
            // What was read past the switch message is already deflated.
            wireIn.insert(0, plain, taken, std::string::npos);
            plain.clear();
            taken = 0;
            if (!InflateSome()) return false;
        }
        if (m.func == "compress1") {
            if (!Send("compress2")) return false;
            if (!deflater) {
                deflater = new z_stream_s{};
                if (deflateInit2(deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                    return false;
            }
        }
    }
    return true;
}

bool WirePeer::Receive(WireMsg *m, int timeoutMs) {
    if (!Fill(5, timeoutMs)) return false;
    const char *h = plain.data() + taken;
    if ((char)(h[1] ^ h[2] ^ h[3] ^ h[4]) != h[0]) {
        Fail("bad header check byte");
        return false;
    }
    uint32_t len = ReadLe32(h + 1);
    if (len < 11 || len > 0x1ffffffe) {
        Fail("bad payload length");
        return false;
    }
    if (!Fill(5 + (size_t)len, timeoutMs)) return false;
    WireMsg got;
    std::string why;
    if (!wire::DecodePayload(std::string_view(plain).substr(taken + 5, len), &got, &why)) {
        Fail(why);
        return false;
    }
    // Taken bytes go once they are most of the buffer, not one message at
    // a time (a long output would move the rest for every message).
    taken += 5 + (size_t)len;
    if (taken == plain.size() || (taken > 65536 && taken * 2 > plain.size())) {
        plain.erase(0, taken);
        taken = 0;
    }
    if (keepTranscript) transcript.push_back(got);
    if (!Answer(got)) return false;
    if (m) *m = std::move(got);
    return true;
}

bool WirePeer::WaitFor(std::string_view func, WireMsg *m, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    WireMsg got;
    while (Receive(&got, (int)(deadline - NowMs())))
        if (got.func == func) {
            if (m) *m = got;
            return true;
        }
    return false;
}

bool WirePeer::WaitClosed(int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    while (!eof && fd >= 0) {
        plain.clear();
        taken = 0;
        wireIn.clear();
        if (!ReadWire((int)(deadline - NowMs())) && !eof) return false;
    }
    return eof;
}

bool WirePeer::Poll(int timeoutMs) {
    if (plain.size() > taken || !wireIn.empty() || eof) return true;
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

bool WirePeer::ReleaseFlush() {
    std::vector<WireMsg> h;
    h.swap(held);
    bool hold = holdFlush;
    holdFlush = false;
    bool ok = true;
    for (const auto &m : h) ok = Answer(m) && ok;
    holdFlush = hold;
    return ok;
}
