/*
 * Checks how requests are routed and answered. update_dispatch_Route maps a URI and method to a
 * resource procedure and reports whether that route is refused once services have started.
 * updateStartProc runs the whole path from request envelope to reply and prints the request on the
 * way. The global bstart decides that refusal, so DispatcherTest zeroes it before and after each
 * test. Requests are built from JSON text with Envelope, and each reply stays in reply_, which the
 * fixture frees on the next call and in TearDown.
 */
#include "api/dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"

namespace {

// Matching ignores letter case and a trailing slash, and Discovery takes no sub-path. The Updating
// route matches any URI starting with its prefix, so /update/updatingAnything reaches
// updateUpdatingProc while /Update/Updatin does not. PrepareUpdate answers any method, even a null
// one, while NetConfig with no method matches nothing.
TEST(DispatcherRoutes, MatchPathAndMethodWithoutRegardToCase) {
    struct Case {
        const char *uri;
        const char *method;
        UpdateResourceProc proc;
        bool refusedOnceStarted;
    };
    const Case cases[] = {
        {"/update", "GET", updateGetProc, false},
        {"/Update/", "get", updateGetProc, false},
        {"/Update", "post", nullptr, false},
        {"/UPDATE/DISCOVERY", "GeT", updateDiscoveryProc, true},
        {"/Update/Discovery", "put", nullptr, false},
        {"/Update/Discovery/x", "get", nullptr, false},
        {"/Update/SetOnvifDiscovery", "put", updateSetOnvifDiscoveryProc, true},
        {"/Update/SetMac", "PUT", updateSetMacProc, true},
        {"/Update/SetCustomerSN", "put", updateSetCustomerSNProc, true},
        {"/Update/NetConfig", "put", updateNetConfigProc, true},
        {"/Update/NetConfig", "get", nullptr, false},
        {"/Update/NetConfig", nullptr, nullptr, false},
        {"/Update/TransMode", "get", updateTransModeProc, false},
        {"/Update/PrepareUpdate", nullptr, updatePrepareUpdateProc, false},
        {"/Update/PrepareUpdate", "delete", updatePrepareUpdateProc, false},
        {"/Update/Start", "post", updateStartUpgradeProc, false},
        {"/Update/Start", "get", nullptr, false},
        {"/Update/Updating/1310721", "delete", updateUpdatingProc, false},
        {"/update/updatingAnything", "put", updateUpdatingProc, false},
        {"/Update/Updatin", "get", nullptr, false},
        {"/Update/ClearIpTable", "post", updateClearIpTableProc, false},
        {"/Update/ClearIpTable", "put", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + (c.method ? c.method : "(none)"));
        // The flag starts as the opposite of the expected answer, so the check below proves Route
        // writes it in every case, including unmatched routes, which report false.
        bool refused = !c.refusedOnceStarted;
        EXPECT_EQ(update_dispatch_Route(c.uri, c.method, &refused), c.proc);
        EXPECT_EQ(refused, c.refusedOnceStarted);
    }
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { bstart = 0; }
    void TearDown() override {
        bstart = 0;
        Common_Json_Delete(reply_);
    }
    // Dispatches the request; the reply stays in reply_.
    int Dispatch(const std::string &json) {
        CommonJson *request = Envelope(json);
        Common_Json_Delete(reply_);
        reply_ = nullptr;
        // Passes eth0 as the receiving interface and a null connection; the request is freed after
        // the call while the reply is kept.
        int ret = updateStartProc("eth0", nullptr, request, &reply_, nullptr);
        Common_Json_Delete(request);
        return ret;
    }
    CommonJson *reply_ = nullptr;
};

TEST_F(DispatcherTest, ServesTheResourceList) {
    ASSERT_EQ(Dispatch(R"({"Header": {"Uri": "/update", "Method": "get"}})"), 0);
    EXPECT_EQ(IntAt(reply_, "Header/Code"), 0);
    CommonJson *rows = Common_Json_GetItem(reply_, -1, "Data/ResList");
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->arrayCount, 8);
    const char *uris[] = {"/Update/Discovery", "/Update/NetConfig",     "/Update/TransMode", "/Update/Start",
                          "/Update/Updating/<Id>", "/Update/SetMac", "/Update/SetCustomerSN", "/Update/PrepareUpdate"};
    for (int i = 0; i < 8; ++i) {
        CommonJson *row = Common_cJSON_GetArrayItem(rows, i);
        EXPECT_EQ(TextAt(row, "Uri"), uris[i]);
        EXPECT_NE(TextAt(row, "Label"), "<none>");
        EXPECT_NE(TextAt(row, "Describe"), "<none>");
    }
    EXPECT_EQ(Compact(Common_cJSON_GetArrayItem(rows, 5)),
              R"({"Uri":"/Update/SetMac","Label":"ModifyMac","Describe":"Modify Mac"})");
}

TEST_F(DispatcherTest, UnmatchedRequestGetsTheGenericFailureAndIsPrinted) {
    testing::internal::CaptureStdout();
    // An unmatched request still returns 0 from the dispatcher, but the reply carries only the
    // generic Code -1, and the request is echoed on stdout between "Update <" and "> ".
    ASSERT_EQ(Dispatch(R"({"Header": {"Uri": "/Update", "Method": "post"}})"), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Compact(reply_), R"({"Header":{"Code":-1}})");
    const size_t start = printed.find("Update <{");
    ASSERT_NE(start, std::string::npos) << printed;
    EXPECT_NE(printed.find("\"/Update\"", start), std::string::npos);
    EXPECT_NE(printed.find("}> \n", start), std::string::npos);
}

TEST_F(DispatcherTest, PrintedRequestHasItsSecretsMasked) {
    // The misspelt URI matches no route, which makes the dispatcher print the request. Password
    // members are masked whatever their letter case or value type: a number and a whole nested
    // object are both replaced. The Auth user name is masked too, while the Data user name is
    // printed as is.
    const std::string json = R"({"Header": {"Uri": "/Update/Strat", "Method": "post",
        "Auth": {"Method": 1, "UserName": "admin", "Password": "hunter2"}},
        "Data": {"TransMode": 8, "UserName": "ftpuser", "Password": "s3cret",
                 "Servers": [{"password": 424242}, {"PASSWORD": {"Inner": "deep-secret"}}]}})";
    CommonJson *request = Envelope(json);
    const std::string before = Compact(request);
    testing::internal::CaptureStdout();
    ASSERT_EQ(updateStartProc(nullptr, nullptr, request, &reply_, nullptr), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    for (const char *secret : {"hunter2", "s3cret", "424242", "deep-secret", "admin"})
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in " << printed;
    EXPECT_NE(printed.find("******"), std::string::npos);
    EXPECT_NE(printed.find("ftpuser"), std::string::npos);  // not a secret
    // Masking works on a copy: the request still equals its compact form taken before the call.
    EXPECT_EQ(Compact(request), before);                    // the request itself is untouched
    Common_Json_Delete(request);
}

TEST_F(DispatcherTest, RequestWithoutPathOrPointersGetsNoReply) {
    // A request without a Uri, a null request and a null reply pointer all return -1 and create no
    // reply.
    EXPECT_EQ(Dispatch(R"({"Header": {"Method": "get"}})"), -1);
    EXPECT_EQ(reply_, nullptr);
    CommonJson *request = Envelope(R"({"Header": {"Uri": "/Update", "Method": "get"}})");
    EXPECT_EQ(updateStartProc(nullptr, nullptr, nullptr, &reply_, nullptr), -1);
    EXPECT_EQ(updateStartProc(nullptr, nullptr, request, nullptr, nullptr), -1);
    Common_Json_Delete(request);
}

TEST_F(DispatcherTest, OnceServicesAreStoppedOnlyUpgradeRoutesAnswer) {
    // With bstart set, routes flagged as refused once started return -1 with no reply. So does an
    // unknown route, which here gets no reply at all, unlike the generic Code -1 it gets when
    // bstart is 0. The resource list still answers with code 0.
    bstart = 1;
    EXPECT_EQ(Dispatch(R"({"Header": {"Uri": "/Update/Discovery", "Method": "get"}})"), -1);
    EXPECT_EQ(reply_, nullptr);
    EXPECT_EQ(Dispatch(R"({"Header": {"Uri": "/Update/SetMac", "Method": "put"}, "Data": {}})"), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Dispatch(R"({"Header": {"Uri": "/Update/Nothing", "Method": "get"}})"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply_, nullptr);
    EXPECT_EQ(Dispatch(R"({"Header": {"Uri": "/Update", "Method": "get"}})"), 0);
    EXPECT_EQ(IntAt(reply_, "Header/Code"), 0);
}

}  // namespace
