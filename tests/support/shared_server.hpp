// One varnok-local server (`--threads 2`) shared by every test of a suite, which derives from
// SharedServerSuite. Each test skips when the server could not start: the port range is shared
// by every test program running at the same time.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/server_fixture.hpp"

namespace varnok::test {

class SharedServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = start_shared_server({"--threads", "2"}); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (!server) GTEST_SKIP() << "no free port in the range";
    }
    static inline std::unique_ptr<ServerProcess> server;
};

}  // namespace varnok::test
