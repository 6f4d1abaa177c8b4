// Internals of the application controller that its tests check directly.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "interface/app.h"

namespace kalvido::app::detail {

// Runs `body` on a detached thread that does not keep the program alive, counted by
// background_threads() until it returns. `body` must not throw.
void spawn_background(std::function<void()> body);

// True when the record holds an e-mail and a password that are not blank.
bool _account_saved(const config::Settings& cfg);

// The text a screen shows for a failed service call: the service's own message for a
// rejected request, the general text for anything else.
std::string _net_error_text(const std::exception_ptr& error);

// Runs one service call on a detached thread with an HTTP client of its own and hands the
// outcome to the interface thread through the relay: on_done after success, on_error with
// the error otherwise. Nothing is delivered once the relay is closed.
void _run_async(std::function<void(api::HttpClient& client)> call, std::function<void()> on_done,
                std::function<void(std::exception_ptr)> on_error, std::shared_ptr<Relay> relay);

}  // namespace kalvido::app::detail
