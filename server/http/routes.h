// The service's requests: one handler per route and the table that declares, for each,
// its body limit and what its body must be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "accounts/mail_queue.h"
#include "workers/recognition_pool.h"

namespace kalvido::server {

inline constexpr std::size_t JSON_BODY_LIMIT = 4u * 1024;
inline constexpr std::size_t UPLOAD_BODY_LIMIT = 64u * 1024 * 1024;

// What the handlers work with; owned by the HTTP service.
struct ServiceParts {
    AccountStore& accounts;
    MailQueue& mail;
    RecognitionPool& recognition;
    MailLimits mail_limits;
};

// A request that passed its route's checks.
struct Request {
    std::string client;               // numeric address of the peer
    std::vector<std::string> fields;  // JSON routes: the route's fields, in its order
    std::string file;                 // upload: the part "file"
    std::int64_t account = 0;         // upload, sign-out: the account of the bearer token
    std::string token;                // the bearer token, when the request carries one
};

struct Reply {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    std::string note;     // for the request's log line; never a secret
    int retry_after = 0;  // seconds for a "Retry-After" header; 0: none
};

Reply detail_reply(int status, const std::string& detail, std::string note = {});

enum class BodyKind {
    json_fields,  // application/json, one flat object of strings holding `fields`
    upload,       // multipart/form-data with a part "file", after a valid bearer token
    session,      // a valid bearer token and nothing else; a body is read and ignored
};

struct Route {
    const char* path;
    BodyKind kind;
    std::size_t body_limit;
    std::vector<const char*> fields;
    Reply (*handle)(ServiceParts& parts, const Request& request);
};

// Every route the service answers (all POST).
const std::vector<Route>& route_table();
// The route of `path`, or nullptr.
const Route* find_route(const std::string& path);

// The members `names` of a JSON body that is one flat object of strings; nothing when the
// body is anything else.
std::optional<std::vector<std::string>> json_fields(const std::string& body,
                                                    const std::vector<const char*>& names);

}  // namespace kalvido::server
