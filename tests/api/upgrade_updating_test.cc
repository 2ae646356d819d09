/*
 * Tests the resource that reports on and cancels one upgrade job, addressed by the path Start gave
 * it. The fixture sets up a running job with id 1234567 at the transfer stage. GET reports the
 * stage, progress and a status, and DELETE asks for the cancel. Other methods and other job ids
 * get -1 and no Data.
 */
#include "api/upgrade_fixture.h"

namespace {

class UpdatingTest : public UpgradeApiTest {
protected:
    // The job is set directly on the global, so no transfer runs.
    UpdatingTest() {
        std::snprintf(job.szUri, sizeof job.szUri, "/Update/Updating/%d", 1234567);
        job.nStatus = 1;
        job.nTransMode = UPDATE_TRANS_TFTP;
        job.nUpdateStatus.nPartial = UPDATE_STAGE_TRANSFER;
        job.nUpdateStatus.nProgress = 25;
        job.nUpdateStatus.nPartProgress = 50;
    }
    // By default the request goes to this job's own path.
    int Request(const char *method, const char *uri = "/Update/Updating/1234567") {
        return Call(updateUpdatingProc, Envelope(uri, method));
    }
};

TEST_F(UpdatingTest, GetReportsTheJobsStageProgressAndResult) {
    // Both the path and the method match whatever their letter case.
    ASSERT_EQ(Request("GET", "/update/updating/1234567"), 0);
    EXPECT_EQ(Number("/Header/Code"), 0);
    EXPECT_EQ(Number("/Data/Partial"), UPDATE_STAGE_TRANSFER);
    EXPECT_EQ(Number("/Data/Progress"), 25);
    EXPECT_EQ(Number("/Data/PartProgress"), 50);
    // Status is 0 while the job runs without a result.
    EXPECT_EQ(Number("/Data/Status"), 0);
}

TEST_F(UpdatingTest, DeleteAsksForTheCancelAndGetShowsIt) {
    // -103 is both the return value and the header code. DELETE only records the cancel in
    // nResult.
    EXPECT_EQ(Request("delete"), -103);
    EXPECT_EQ(Number("/Header/Code"), -103);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_CANCEL);
    EXPECT_EQ(job.nStatus, 1) << "the main loop ends the job";
    ASSERT_EQ(Request("get"), 0);
    // After the cancel, GET reports a status of -2.
    EXPECT_EQ(Number("/Data/Status"), -2);
}

TEST_F(UpdatingTest, GetOfAFailedJobAddsItsReasonAndNothingElseChanges) {
    EXPECT_EQ(Request("get"), 0);
    EXPECT_EQ(Common_Json_GetItem(reply.get(), -1, "Data/Reason"), nullptr) << "a running job has no reason";
    {
        // The reasons and the end of the job are set while the update lock is held, as a single
        // change.
        CommonLockGuard guard(*update_info_Lock());
        // The newline at the end of the format is dropped from ReasonText, and the reason code
        // reads "board".
        update_info_SetReason(&job, UPDATE_REASON_BOARD, "RPUF file is not for this camera's board 0x%04X\n", 0xA31C);
        update_info_SetReason(&job, UPDATE_REASON_INSTALL, "Upgrade Rpu file failed.");  // the first reason stays
        // Ending the job with a failed result turns the status to -1, and Partial keeps the last
        // stage.
        updateInfoFree(&job, UPDATE_RESULT_FAILED);
    }
    ASSERT_EQ(Request("get"), 0);
    EXPECT_EQ(Number("/Data/Status"), -1);
    EXPECT_EQ(Number("/Data/Partial"), UPDATE_STAGE_TRANSFER);
    EXPECT_EQ(Text("/Data/Reason"), "board");
    EXPECT_EQ(Text("/Data/ReasonText"), "RPUF file is not for this camera's board 0xA31C");
}

// The main loop ends a running job and removes its file once the task is
// done with it. A job that has ended is past the loop: the cancel itself
// takes the file that a failed install kept.
TEST_F(UpdatingTest, DeleteRemovesTheFileAnEndedJobKept) {
    struct {
        const char *name;
        int status;
        int result;
        bool kept;
    } cases[] = {
        {"running in stage 5", 1, UPDATE_RESULT_OK, true},
        {"failed in stage 5", 0, UPDATE_RESULT_FAILED, false},
    };
    // A job that is still running keeps its file for the main loop to remove. A job that failed
    // and ended has its file removed by the delete itself. Both record the cancel.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device.Write(UPDATE_FILE_PATH, "fetched firmware");
        job.nStatus = c.status;
        job.nUpdateStatus.nPartial = UPDATE_STAGE_WRITING;
        job.nUpdateStatus.nResult = c.result;
        EXPECT_EQ(Request("delete"), -103);
        EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_CANCEL);
        EXPECT_EQ(device.Exists(UPDATE_FILE_PATH), c.kept);
    }
}

// For a finished job, DELETE returns 0 and the OK result stays.
TEST_F(UpdatingTest, DeleteAfterAFinishedJobChangesNothing) {
    job.nStatus = 0;
    job.nUpdateStatus.nPartial = UPDATE_STAGE_FINISHED;
    EXPECT_EQ(Request("delete"), 0);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_OK);
}

// Another method, an empty method, or another job's id is refused before anything changes, so the
// result stays OK.
TEST_F(UpdatingTest, OtherMethodsAndOtherJobsGetMinusOne) {
    const std::pair<const char *, const char *> cases[] = {
        {"put", "/Update/Updating/1234567"},
        {"", "/Update/Updating/1234567"},
        {"get", "/Update/Updating/7654321"},
        {"delete", "/Update/Updating/1"},
    };
    for (const auto &[method, uri] : cases) {
        SCOPED_TRACE(std::string(method) + " " + uri);
        EXPECT_EQ(Request(method, uri), -1);
        EXPECT_EQ(Number("/Header/Code"), -1);
        EXPECT_EQ(Common_Json_GetItem(reply.get(), -1, "Data"), nullptr);
    }
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_OK);
}

// An empty szUri, as it is before any Start, lets any path match.
TEST_F(UpdatingTest, BeforeTheFirstStartEveryPathMatches) {
    job.szUri[0] = '\0';
    EXPECT_EQ(Request("get", "/Update/UpdatingAnything"), 0);
}

}  // namespace
