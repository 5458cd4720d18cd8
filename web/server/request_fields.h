#pragma once

// The pieces of a request the routes read out of header and body texts.

#include <string>

namespace dvr::web {

// The value of cookie `name` in a Cookie header; empty when absent.
std::string CookieValue(const std::string& header, const std::string& name);
// The value of `name` in an application/x-www-form-urlencoded text, or
// in a query; false when absent or malformed.
bool FormValue(const std::string& form, const std::string& name,
               std::string& value);

}  // namespace dvr::web
