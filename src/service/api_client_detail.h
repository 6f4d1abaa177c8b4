// Internals of the service client that its tests check directly.
#pragma once

#include <string>

namespace kalvido::api::detail {

// Message of a rejected reply, made from its body: the "detail" member as text, a list of
// {"msg": …} items joined by "; ", or the whole body when it has no "detail".
std::string _detail(const std::string& body);

}  // namespace kalvido::api::detail
