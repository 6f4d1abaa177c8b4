// The service's requests: one handler per route and the route table.
#include "http/routes.h"

namespace kalvido::server {
namespace {

using nlohmann::json;

const char* const BAD_EMAIL = "Введите корректный адрес электронной почты.";

// The tail appended after the registration code in the confirmation mail. RESET_BODY below plays
// the same part for the reset mail.
const char* const CODE_BODY =
    "\n\nКод действует 15 минут. Если вы не регистрировались, просто удалите это письмо.\n";
const char* const RESET_BODY =
    "\n\nКод действует 15 минут. Если вы не просили сбросить пароль, просто удалите это "
    "письмо.\n";
// Sent in place of a code when start_registration succeeds with an empty value. The HTTP reply is
// the same default 200 either way, so the response does not show whether the address already has
// an account.
const char* const ALREADY_REGISTERED_BODY =
    "Здравствуйте!\n\nС этим адресом кто-то (возможно, вы) пытался зарегистрироваться в "
    "Kalvido, но учётная запись с ним уже есть. Войдите со своим паролем; если вы его "
    "забыли, сбросьте пароль в программе.\n\nЕсли это были не вы, просто удалите это "
    "письмо.\n";

// Success becomes 200 with an empty JSON object and keeps the outcome's note for the log line.
// Failure goes through detail_reply with the outcome's status, detail and note.
Reply outcome_reply(const Outcome& out) {
    return out.ok() ? Reply{200, nlohmann::json::object(), out.note}
                    : detail_reply(out.status, out.detail, out.note);
}

// fields[0] and fields[1] are email and password because the "/v1/login" entry in route_table
// lists them in that order. Reordering that list would swap them here. Only the token and its type
// go back to the client.
Reply handle_login(ServiceParts& parts, const Request& request) {
    const Outcome out =
        parts.accounts.login(request.fields[0], request.fields[1], request.client, request.token);
    if (!out.ok()) return outcome_reply(out);
    return {200, json{{"token", out.value}, {"token_type", "bearer"}}, {}};
}

// The result of logout is not checked, so this route always answers 200.
Reply handle_logout(ServiceParts& parts, const Request& request) {
    parts.accounts.logout(request.token);
    return {200, json::object(), "signed out"};
}

// A malformed address is refused with 400 before the account store or the mail queue is touched.
Reply handle_register_start(ServiceParts& parts, const Request& request) {
    const auto address = normalise_email(request.fields[0]);
    if (!address) return detail_reply(400, BAD_EMAIL);
    const Outcome out =
        parts.accounts.start_registration(*address, request.client, parts.mail_limits);
    if (!out.ok()) return outcome_reply(out);
    // An empty value means start_registration produced no code, and this handler answers it with
    // the already-registered mail. Both branches end in the same default Reply (200, empty
    // object).
    if (out.value.empty())
        parts.mail.post({*address, "Kalvido: регистрация", ALREADY_REGISTERED_BODY});
    else
        parts.mail.post(
            {*address, "Kalvido: код подтверждения",
             "Здравствуйте!\n\nКод подтверждения регистрации: " + out.value + CODE_BODY});
    return {};
}

// The email, code and password come from fields 0, 1 and 2, in the order the route table declares
// them.
Reply handle_register_confirm(ServiceParts& parts, const Request& request) {
    return outcome_reply(parts.accounts.confirm_registration(request.fields[0], request.fields[1],
                                                             request.fields[2], request.client));
}

Reply handle_reset_start(ServiceParts& parts, const Request& request) {
    const auto address = normalise_email(request.fields[0]);
    // A malformed address is answered like any other and costs nothing.
    if (!address) return {};
    const Outcome out = parts.accounts.start_reset(*address, request.client, parts.mail_limits);
    if (!out.ok()) return outcome_reply(out);
    // With an empty value no mail is posted, yet the reply is the same empty 200 as when a code is
    // sent.
    if (!out.value.empty())
        parts.mail.post({*address, "Kalvido: сброс пароля",
                         "Здравствуйте!\n\nКод для сброса пароля: " + out.value + RESET_BODY});
    return {};
}

Reply handle_reset_confirm(ServiceParts& parts, const Request& request) {
    return outcome_reply(parts.accounts.confirm_reset(request.fields[0], request.fields[1],
                                                      request.fields[2], request.client));
}

// The recognition pool's answer is passed through as it is; status, body and note are moved out
// because the answer is local. retry_after stays 0.
Reply handle_process(ServiceParts& parts, const Request& request) {
    ScanAnswer answer = parts.recognition.process(request.account, request.file);
    return {answer.status, std::move(answer.body), std::move(answer.note)};
}

}  // namespace

Reply detail_reply(int status, const std::string& detail, std::string note) {
    return {status, json{{"detail", detail}}, std::move(note)};
}

// Built once, on the first call, as a function-local static. find_route hands out pointers into
// it, and those stay valid for the rest of the program.
const std::vector<Route>& route_table() {
    static const std::vector<Route> routes = {
        {"/v1/login", BodyKind::json_fields, JSON_BODY_LIMIT, {"email", "password"}, handle_login},
        {"/v1/register/start",
         BodyKind::json_fields,
         JSON_BODY_LIMIT,
         {"email"},
         handle_register_start},
        {"/v1/register/confirm",
         BodyKind::json_fields,
         JSON_BODY_LIMIT,
         {"email", "code", "password"},
         handle_register_confirm},
        {"/v1/password/reset/start",
         BodyKind::json_fields,
         JSON_BODY_LIMIT,
         {"email"},
         handle_reset_start},
        {"/v1/password/reset/confirm",
         BodyKind::json_fields,
         JSON_BODY_LIMIT,
         {"email", "code", "password"},
         handle_reset_confirm},
        {"/v1/logout", BodyKind::session, JSON_BODY_LIMIT, {}, handle_logout},
        {"/v1/process", BodyKind::upload, UPLOAD_BODY_LIMIT, {}, handle_process},
    };
    return routes;
}

// Linear scan with exact string comparison, so "/v1/login/" or a path with a query does not match.
// Unknown paths give nullptr.
const Route* find_route(const std::string& path) {
    for (const auto& route : route_table())
        if (path == route.path) return &route;
    return nullptr;
}

std::optional<std::vector<std::string>> json_fields(const std::string& body,
                                                    const std::vector<const char*>& names) {
    // Parsing without exceptions yields a discarded value on malformed input, and the object check
    // below turns that into nullopt.
    const json value = json::parse(body, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    // Every member must be a string, not only the named ones: {"email":"a@b","x":1} is refused,
    // while extra string members are accepted and ignored.
    for (const auto& member : value.items())
        if (!member.value().is_string()) return std::nullopt;
    std::vector<std::string> out;
    for (const char* name : names) {
        const auto it = value.find(name);
        // One missing name refuses the whole body. On success, out holds the values in the order
        // of `names`.
        if (it == value.end()) return std::nullopt;
        out.push_back(it->get<std::string>());
    }
    return out;
}

}  // namespace kalvido::server
