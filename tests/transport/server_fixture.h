// Both servers on a free port of every interface, answering with the
// echo handler; the tests talk to them over loopback.
#pragma once

#include <gtest/gtest.h>

#include "transport/echo_handler.h"
#include "transport/net_util.h"
#include "transport/server.h"

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = nettest::FreePort();
        ASSERT_GT(port_, 0);
        cfg_.nTcpPort = port_;
        cfg_.nUdpPort = port_;
        cfg_.pfnRequest = EchoHandler;
        cfg_.pUserData = &stats_;
        cfg_.nIdleTimeoutMs = IdleTimeoutMs();
        cfg_.nSendTimeoutMs = 1000;
        ASSERT_EQ(Update_Udp_Start_V2(&cfg_), 0);
        ASSERT_EQ(Update_Tcp_Start(&cfg_), 0);
    }
    void TearDown() override {
        stats_.Release();  // a test that failed early may leave requests held
        EXPECT_EQ(Update_Server_Stop(&cfg_, 10000), 0);
    }
    virtual int IdleTimeoutMs() const { return 3000; }

    int port_ = 0;
    EchoStats stats_;
    UpdateServerCfg cfg_{};
};
