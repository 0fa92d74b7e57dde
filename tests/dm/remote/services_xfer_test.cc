// The transfer service against a scripted transfer master and service:
// registration, the listening configuration, signed token requests, and no
// signature without a secret.
#include <gtest/gtest.h>

#include <string>

#include "dm/remote/dmxfer.h"
#include "kit/scriptedserver.h"
#include "support/digest.h"

namespace {

std::string Md5(const std::string &s) {
    MD5 m;
    m.Update(s.data(), (int)s.size());
    StrBuf hex;
    m.Final(hex);
    return hex.Text();
}

// The result points into msgs, so it is good only while that vector lives; null means no such
// message came.
const WireMsg *Find(const std::vector<WireMsg> &msgs, const std::string &func) {
    for (const WireMsg &m : msgs)
        if (m.func == func) return &m;
    return nullptr;
}

struct Registered {
    kit::ScriptedServer master, service;
    int servicePort = 0;

    // The master calls back with the service's port (and a secret when
    // given); the service takes the listening configuration.
    void Script(const std::string &secret, const std::string &config) {
        // The service must be listening first, because its port goes into the master's call back.
        servicePort = service.Listen();
        const int masterPort = master.Listen();
        ASSERT_GT(servicePort, 0);
        ASSERT_GT(masterPort, 0);
        WireVars back = {{"port", "127.0.0.1:" + std::to_string(servicePort)}};
        // An empty secret is left out altogether, not sent as an empty value.
        if (!secret.empty()) back.push_back({"secret", secret});
        master.ExpectProtocol({{"prog", "q9d"}})
            .Expect("xfer-lock", {{"confirm", "xfer-regback"}})
            .Send("xfer-regback", back)
            .Release();
        master.Start();
        WireVars listen = {{"ports", config}};
        // The signature is the MD5 of the secret directly followed by the signed text: s3cret and
        // listen-config give Md5("s3cretlisten-config").
        if (!secret.empty()) listen.push_back({"func2", Md5(secret + config)});
        service.ExpectProtocol().Expect("xfer-listen", listen).Release().Expect("release2");
        service.Start();
        address = "127.0.0.1:" + std::to_string(masterPort);
    }
    std::string address;
};

// Constructing XferMaster is enough to run the whole registration: both scripts are waited for
// with no other call on m. The token request is then signed with the secret from the call back,
// followed by the file path.
TEST(Xfer, RegistrationListenAndSignedToken) {
    Registered r;
    r.Script("s3cret", "listen-config");
    XferMaster m(StrRef(r.address.c_str()), StrRef("listen-config"));
    EXPECT_TRUE(r.master.Wait()) << r.master.Why();
    EXPECT_TRUE(r.service.Wait()) << r.service.Why();
    ASSERT_TRUE(m.Registered());
    EXPECT_STREQ(m.Secret().Text(), "s3cret");

    // A handler's token request for one file.
    kit::ScriptedServer tokens;
    const int port = tokens.Listen();
    tokens.ExpectProtocol()
        .Expect("xfer-token", {{"file", "/root/depot/big,d/1.1"},
                               {"confirm", "ret-token"},
                               {"func2", Md5("s3cret/root/depot/big,d/1.1")}})
        .Send("ret-token", {{"token", "T-42"}})
        .Release()
        .Expect("release2");
    tokens.Start();
    // The handler's service points at the registered port; here the port
    // of this script.
    Error e;
    XferService svc(&m, &e);
    ASSERT_FALSE(e.Test());
    // The service script has ended by now, so the request is pointed at the tokens script instead.
    svc.SetEndpoint(StrRef(("127.0.0.1:" + std::to_string(port)).c_str()), &e);
    {
        // x must be gone before tokens.Wait, as that script ends by expecting release2.
        Xfer x(&svc, &e);
        ASSERT_FALSE(e.Test());
        StrBuf token = x.GetToken(StrRef("/root/depot/big,d/1.1"), &e);
        EXPECT_STREQ(token.Text(), "T-42");
    }
    EXPECT_TRUE(tokens.Wait()) << tokens.Why();
}

// The script names just the ports, so the absence of func2 is checked on the received message
// itself.
TEST(Xfer, EmptySecretSendsNoSignature) {
    Registered r;
    r.Script("", "cfg");
    XferMaster m(StrRef(r.address.c_str()), StrRef("cfg"));
    EXPECT_TRUE(r.master.Wait()) << r.master.Why();
    EXPECT_TRUE(r.service.Wait()) << r.service.Why();
    ASSERT_TRUE(m.Registered());
    const WireMsg *listen = Find(r.service.Received(), "xfer-listen");
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->Get("func2"), nullptr);
}

// The call back carries a secret but no port. Without the port there is nothing to connect to, so
// a service built on m has a null endpoint.
TEST(Xfer, CallBackWithoutPortLeavesTheServerUnregistered) {
    kit::ScriptedServer master;
    const int port = master.Listen();
    master.ExpectProtocol().Expect("xfer-lock").Send("xfer-regback", {{"secret", "x"}}).Release();
    master.Start();
    XferMaster m(StrRef(("127.0.0.1:" + std::to_string(port)).c_str()), StrRef("cfg"));
    EXPECT_TRUE(master.Wait()) << master.Why();
    EXPECT_FALSE(m.Registered());
    Error e;
    XferService svc(&m, &e);
    EXPECT_EQ(svc.GetEndpoint(), nullptr);
}

TEST(Xfer, UnreachableMasterIsOnlyLogged) {
    // Nobody listens on port 1 of the loopback address.
    XferMaster m(StrRef("127.0.0.1:1"), StrRef("cfg"));
    // The constructor must return normally after the failed connection, leaving m unregistered.
    EXPECT_FALSE(m.Registered());
}

}   // namespace
