// The service client against a loopback TLS server whose certificate the test makes itself.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "service/api_client.h"
#include "support/test_support.h"

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
namespace kalvido::api {
namespace {

// A self-signed certificate for 127.0.0.1 only, made with the openssl command.
bool make_certificate(const std::filesystem::path& folder) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout \"" +
        (folder / "key.pem").string() + "\" -out \"" + (folder / "cert.pem").string() +
        "\" >/dev/null 2>&1";
    // Success needs both a zero exit status and the certificate file on disk.
    return std::system(command.c_str()) == 0 && std::filesystem::exists(folder / "cert.pem");
}

// Loopback HTTPS server using the generated certificate. It runs on its own thread for as long as
// the object lives and counts the requests its handler answers.
class TlsServer {
public:
    explicit TlsServer(const std::filesystem::path& folder)
        : server_((folder / "cert.pem").string().c_str(), (folder / "key.pem").string().c_str()) {
        // Every POST path matches ".*" and gets the same token JSON. A handshake the client
        // refuses never reaches this handler, so requests_ stays unchanged in that case.
        server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(R"({"token":"tls-token"})", "application/json");
        });
        // The system picks a free port on the loopback address only. valid() requires a positive
        // port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it runs on a separate thread. The loop below waits until
        // the server is running, so a test never connects before it accepts.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // stop() makes listen_after_bind return, and only then can the thread be joined; a join
    // without it would wait forever.
    ~TlsServer() {
        server_.stop();
        thread_.join();
    }
    bool valid() const { return server_.is_valid() && port_ > 0; }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = -1;
    // Atomic because the handler increments it on the server thread while the test reads it.
    std::atomic<int> requests_{0};
};

class ApiClientTls : public ::testing::Test {
protected:
    // The certificate must exist before the server, because the SSLServer constructor loads both
    // files. Without openssl the test is skipped rather than failed.
    void SetUp() override {
        if (!make_certificate(dir.path())) {
            GTEST_SKIP() << "the openssl command is not available";
        }
        server = std::make_unique<TlsServer>(dir.path());
        ASSERT_TRUE(server->valid());
    }
    // Releases the client first, then the server, whose destructor stops and joins its thread.
    void TearDown() override {
        client.reset();
        server.reset();
    }

    // Builds the address from a given host name and the bound port, so the same server can be
    // reached under a name the certificate does not list.
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(server->port());
    }

    kalvido::testing::TempDir dir;
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>();
};

// No CA file is set, so the handshake must fail. login throws ServiceFailure, its message must not
// contain the password, and the counter stays 0 because nothing reached the handler.
TEST_F(ApiClientTls, AnUntrustedCertificateIsAFailureBeforeAnythingIsSent) {
    try {
        login(*client, url("127.0.0.1"), "a@b.ru", "secret-pw");
        FAIL() << "a self-signed server was accepted";
    } catch (const ServiceFailure& e) {
        EXPECT_EQ(std::string(e.what()).find("secret-pw"), std::string::npos);
    }
    EXPECT_EQ(server->requests(), 0);
}

TEST_F(ApiClientTls, ATrustedCertificateWorksOnlyForTheHostItNames) {
    // Makes the client trust the self-signed certificate by naming it as the CA file.
    client->set_ca_file((dir.path() / "cert.pem").string());
    EXPECT_EQ(login(*client, url("127.0.0.1"), "a@b.ru", "pw"), "tls-token");
    EXPECT_EQ(server->requests(), 1);
    // The certificate names 127.0.0.1 only; the same server under another name is refused.
    EXPECT_THROW(login(*client, url("localhost"), "a@b.ru", "pw"), ServiceFailure);
    // The count is still 1, so the host-name mismatch stopped the second login before any request
    // reached the handler.
    EXPECT_EQ(server->requests(), 1);
}

}  // namespace
}  // namespace kalvido::api

#else

namespace {

// Stands in for the TLS tests when cpp-httplib is built without OpenSSL, so the suite still lists
// a skipped test.
TEST(ApiClientTls, VerifiesTheServersCertificate) {
    GTEST_SKIP() << "the loopback TLS server needs cpp-httplib with OpenSSL, which this build "
                    "lacks (Windows: TLS is Schannel's, checked against the system's store)";
}

}  // namespace

#endif
