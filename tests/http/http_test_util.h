// Helpers shared by the codec's tests.
#pragma once

#include <string>

#include "http/http.h"

namespace http_test {

// A record that is released however the test ends.
struct Msg {
    CommonHttpMsg m;
    Msg() { Common_Http_Init(&m); }
    ~Msg() { Common_Http_Free(&m); }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    CommonHttpMsg *operator->() { return &m; }
    CommonHttpMsg *get() { return &m; }
};

// Joins texts by appending: g++ 12 for MIPS warns falsely about
// `"literal" + std::string` at -O3.
template <class... Parts>
std::string Cat(const Parts &...parts) {
    std::string text;
    ((text += parts), ...);
    return text;
}

}  // namespace http_test
