// Base of the program's own errors, shared by every layer.
#pragma once

#include <stdexcept>

namespace kalvido::common {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kalvido::common
