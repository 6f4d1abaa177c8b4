// The service's requests: one handler per route and the route table.
#include "http/routes.h"

namespace kalvido::server {
namespace {

using nlohmann::json;

const char* const SIGN_IN_PAUSED = "Слишком много неудачных попыток входа. ";
const char* const CODES_PAUSED = "Слишком много неверных кодов с этого адреса. ";
const char* const MAIL_CAP =
    "Слишком много писем с кодами запрошено с этого адреса или всеми сразу. Попробуйте "
    "через час.";
const char* const BAD_EMAIL = "Введите корректный адрес электронной почты.";

const char* const CODE_BODY =
    "\n\nКод действует 15 минут. Если вы не регистрировались, просто удалите это письмо.\n";
const char* const RESET_BODY =
    "\n\nКод действует 15 минут. Если вы не просили сбросить пароль, просто удалите это "
    "письмо.\n";
const char* const ALREADY_REGISTERED_BODY =
    "Здравствуйте!\n\nС этим адресом кто-то (возможно, вы) пытался зарегистрироваться в "
    "Kalvido, но учётная запись с ним уже есть. Войдите со своим паролем; если вы его "
    "забыли, сбросьте пароль в программе.\n\nЕсли это были не вы, просто удалите это "
    "письмо.\n";

Reply outcome_reply(const Outcome& out) {
    return out.ok() ? Reply{} : detail_reply(out.status, out.detail);
}

Reply handle_login(ServiceParts& parts, const Request& request) {
    const std::string& email = request.fields[0];
    const std::string account = "account:" + email_key(email).value_or(email);
    const long long wait = std::max(parts.sign_in_by_account.wait_seconds(account),
                                    parts.sign_in_by_client.wait_seconds(request.client));
    if (wait > 0) return detail_reply(429, SIGN_IN_PAUSED + retry_text(wait), "sign-in paused");
    const Outcome out = parts.accounts.login(email, request.fields[1]);
    if (out.status == 401) {
        parts.sign_in_by_account.record_failure(account);
        parts.sign_in_by_client.record_failure(request.client);
    }
    if (!out.ok()) return outcome_reply(out);
    // The client's count stays: its own account must not reset guesses at others.
    parts.sign_in_by_account.forget(account);
    return {200, json{{"token", out.value}, {"token_type", "bearer"}}, {}};
}

// One mail of the client's hourly share, or the refusal when it is used up.
std::optional<Reply> refuse_mail(ServiceParts& parts, const Request& request) {
    if (parts.mail.reserve(request.client)) return std::nullopt;
    return detail_reply(429, MAIL_CAP, "mail cap reached");
}

Reply handle_register_start(ServiceParts& parts, const Request& request) {
    const auto address = normalise_email(request.fields[0]);
    if (!address) return detail_reply(400, BAD_EMAIL);
    if (auto refused = refuse_mail(parts, request)) return *refused;
    const Outcome out = parts.accounts.start_registration(*address);
    if (!out.ok()) return outcome_reply(out);
    if (out.value.empty())
        parts.mail.post({*address, "Kalvido: регистрация", ALREADY_REGISTERED_BODY});
    else
        parts.mail.post(
            {*address, "Kalvido: код подтверждения",
             "Здравствуйте!\n\nКод подтверждения регистрации: " + out.value + CODE_BODY});
    return {};
}

// A confirmation with a code: wrong codes from one client address are throttled across
// addresses, as wrong codes for one address are across its codes.
Reply confirm_with_code(ServiceParts& parts, const Request& request,
                        Outcome (AccountStore::*confirm)(const std::string&, const std::string&,
                                                         const std::string&)) {
    const long long wait = parts.codes_by_client.wait_seconds(request.client);
    if (wait > 0) return detail_reply(400, CODES_PAUSED + retry_text(wait), "codes paused");
    const Outcome out =
        (parts.accounts.*confirm)(request.fields[0], request.fields[1], request.fields[2]);
    if (out.wrong_code) parts.codes_by_client.record_failure(request.client);
    return outcome_reply(out);
}

Reply handle_register_confirm(ServiceParts& parts, const Request& request) {
    return confirm_with_code(parts, request, &AccountStore::confirm_registration);
}

Reply handle_reset_start(ServiceParts& parts, const Request& request) {
    const auto address = normalise_email(request.fields[0]);
    // A malformed address is answered like any other and costs nothing.
    if (!address) return {};
    if (auto refused = refuse_mail(parts, request)) return *refused;
    const Outcome out = parts.accounts.start_reset(*address);
    if (!out.ok()) return outcome_reply(out);
    if (!out.value.empty())
        parts.mail.post({*address, "Kalvido: сброс пароля",
                         "Здравствуйте!\n\nКод для сброса пароля: " + out.value + RESET_BODY});
    return {};
}

Reply handle_reset_confirm(ServiceParts& parts, const Request& request) {
    return confirm_with_code(parts, request, &AccountStore::confirm_reset);
}

Reply handle_process(ServiceParts& parts, const Request& request) {
    ScanAnswer answer = parts.recognition.process(request.account, request.file);
    return {answer.status, std::move(answer.body), std::move(answer.note)};
}

}  // namespace

Reply detail_reply(int status, const std::string& detail, std::string note) {
    return {status, json{{"detail", detail}}, std::move(note)};
}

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
        {"/v1/process", BodyKind::upload, UPLOAD_BODY_LIMIT, {}, handle_process},
    };
    return routes;
}

const Route* find_route(const std::string& path) {
    for (const auto& route : route_table())
        if (path == route.path) return &route;
    return nullptr;
}

std::optional<std::vector<std::string>> json_fields(const std::string& body,
                                                    const std::vector<const char*>& names) {
    const json value = json::parse(body, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    for (const auto& member : value.items())
        if (!member.value().is_string()) return std::nullopt;
    std::vector<std::string> out;
    for (const char* name : names) {
        const auto it = value.find(name);
        if (it == value.end()) return std::nullopt;
        out.push_back(it->get<std::string>());
    }
    return out;
}

}  // namespace kalvido::server
