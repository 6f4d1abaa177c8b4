// How the service is set up: settings from flags and file, loopback rule, HTTPS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/net.h"
#include "server_config.h"
#include "server_fixture.h"
#include "service/api_client.h"

namespace kalvido::server::testing {
namespace {

namespace api = kalvido::api;

TEST(ServiceSetup, LoopbackAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},       {"::1", true},
        {"localhost", true}, {"0.0.0.0", false},        {"192.168.1.5", false},
        {"::", false},       {"127.0.0.1.evil", false}, {"127.example.org", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases)
        EXPECT_EQ(common::is_loopback_host(host), loopback) << host;
}

// With no file, the defaults give port 8765 on 127.0.0.1. The file then sets port 9000, but the
// flag's 9100 wins. The file's token-days line with leading space and no spaces around "=" still
// reads as 7. Both "--data-dir x" and "--data-dir=x" are accepted.
TEST(ServiceSetup, FlagsOverTheConfigFileOverDefaults) {
    TempFolder dir;
    const auto data = dir.path().string();
    EXPECT_EQ(parse_config({"--data-dir", data}).port, 8765);
    EXPECT_EQ(parse_config({"--data-dir", data}).listen, "127.0.0.1");
    {
        // The inner scope closes the ofstream, so the file is flushed before parse_config reads
        // it.
        std::ofstream(dir.path() / "server.conf") << "# comment\nport = 9000\n token-days=7\n"
                                                     "smtp-url = smtps://mail.example.org\n"
                                                     "smtp-from = robot@example.org\n";
    }
    const ServerConfig c = parse_config({"--data-dir=" + data, "--port", "9100"});
    EXPECT_EQ(c.port, 9100);
    EXPECT_EQ(c.token_days, 7);
    EXPECT_EQ(c.smtp_url, "smtps://mail.example.org");
    EXPECT_EQ(c.data_dir, dir.path());

    // Refused: port 0, a port with trailing letters, an unknown flag, a certificate given alone, a
    // flag with no value, and a bare argument.
    const std::vector<std::vector<std::string>> refused = {
        {"--data-dir", data, "--port", "0"},     {"--data-dir", data, "--port", "80x"},
        {"--data-dir", data, "--colour", "red"}, {"--data-dir", data, "--tls-cert", "cert.pem"},
        {"--data-dir", data, "--token-days"},    {"stray"},
    };
    for (const auto& args : refused) EXPECT_THROW(parse_config(args), std::invalid_argument);
}

TEST(ServiceSetup, NoPlainHttpBeyondLoopback) {
    TempFolder dir;
    AccountOptions light;
    light.light_password_hashing = true;
    AccountStore accounts(dir.path() / "a.sqlite3", light);
    KeepingMailer mailer;
    HttpService service(accounts, mailer, {}, nullptr);
    // Plain HTTP may not listen beyond loopback. A certificate path that does not exist also makes
    // bind throw, even on loopback.
    EXPECT_THROW(service.bind("0.0.0.0", 0), std::runtime_error);
    ServiceOptions half;
    half.tls_cert = (dir.path() / "missing.pem").string();
    HttpService half_tls(accounts, mailer, half, nullptr);
    EXPECT_THROW(half_tls.bind("127.0.0.1", 0), std::runtime_error);
}

TEST(ServiceSetup, HttpsWithACertificate) {
    TempFolder dir;
    const auto cert = (dir.path() / "cert.pem").string();
    const auto key = (dir.path() / "key.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    // Needs the openssl command on the PATH.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ServiceOptions options;
    options.tls_cert = cert;
    options.tls_key = key;
    RunningService service(options);
    ASSERT_EQ(service.base_url().rfind("https://", 0), 0u);

    api::HttpClient client;
    // The self-signed certificate serves as its own CA for the client.
    client.set_ca_file(cert);
    api::register_start(client, service.base_url(), "tls@example.org");
    api::register_confirm(client, service.base_url(), "tls@example.org",
                          service.mailer().last_code("tls@example.org"), "123456");
    EXPECT_FALSE(api::login(client, service.base_url(), "tls@example.org", "123456").empty());

    // TLS 1.2 only with forward secrecy and authenticated encryption; the client offers one
    // suite at a time, its own security level lowered so that it offers every one.
    const struct {
        const char* suite;
        bool accepted;
    } suites[] = {
        {"AES128-SHA", false},
        {"AES256-GCM-SHA384", false},
        {"ECDHE-RSA-AES128-SHA", false},
        {"DHE-RSA-AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const auto& s : suites) {
        // s_client prints "Cipher is <suite>" only when the handshake succeeds. SECLEVEL=0 stops
        // the client from withholding weak suites, so any refusal comes from the server. stdin
        // from /dev/null makes it exit right away.
        const std::string probe =
            "openssl s_client -connect 127.0.0.1:" + std::to_string(service.port()) +
            " -tls1_2 -cipher '" + s.suite + ":@SECLEVEL=0' </dev/null 2>/dev/null";
        std::string said;
        // If popen fails, `said` stays empty and the accepted suites fail their expectation.
        if (FILE* out = ::popen(probe.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) said.append(buffer, n);
            ::pclose(out);
        }
        EXPECT_EQ(said.find(std::string("Cipher is ") + s.suite) != std::string::npos, s.accepted)
            << s.suite;
    }

    // Plain HTTP to the same port gets nowhere.
    api::HttpClient plain;
    // A plain client talking to the TLS port gets no usable reply, which the API client reports as
    // ServiceFailure.
    EXPECT_THROW(api::login(plain, "http://127.0.0.1:" + std::to_string(service.port()),
                            "tls@example.org", "123456"),
                 api::ServiceFailure);
}

}  // namespace
}  // namespace kalvido::server::testing
