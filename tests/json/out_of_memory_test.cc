// The JSON library with the allocator failing at every allocation in turn:
// parsing, printing both ways, copying and changing a document by path
// must fail cleanly (null or -1, the document still sound and whole),
// never leak, and succeed once memory suffices.
#include <gtest/gtest.h>

#include <string>

#include "common/alloc_failure.h"
#include "json/json.h"
#include "json/json_checks.h"

namespace {

// A discovery reply's kind of document: nested objects, arrays of both
// kinds, escapes, numbers of both kinds, every literal.
constexpr const char *kDocument =
    R"({"Header":{"Code":0,"Uri":"/Update/Discovery","Method":"POST","SendType":"Broadcast"},)"
    R"("Data":{"SerialNumber":"A31C24120042","Ipv4":"192.0.2.10","Ports":[80,554,10008],)"
    R"("Version":2.5,"Online":true,"Dhcp":false,"Note":null,"Text":"tab\tquote\"uni\u00e9",)"
    R"("Interfaces":[{"Name":"eth0","Mac":"00:1a:2b:3c:4d:5e"},{"Name":"wlan0","Up":false}],)"
    R"("Deep":[[[1,[2,{"x":[3]}]]]]}})";

std::string Take(char *text) { return json_checks::Take(text); }

TEST(JsonOutOfMemory, ParseFailsCleanlyAtEveryAllocation) {
    CommonJson *reference = Common_cJSON_Parse(kDocument, nullptr, nullptr);
    ASSERT_NE(reference, nullptr);
    const std::string want = Take(Common_cJSON_PrintUnformatted(reference, nullptr));
    Common_cJSON_Delete(reference);

    int needed = FailAtEveryAllocation([&](int) {
        const char *error = nullptr;
        CommonJson *tree = Common_cJSON_ParseWithOpts(kDocument, nullptr, &error, 1);
        if (!tree) {
            EXPECT_NE(error, nullptr) << "a failed parse says where it stopped";
            return false;
        }
        EXPECT_TRUE(json_checks::TreeConsistent(tree));
        Common_cJSON_Delete(tree);
        return true;
    });
    EXPECT_GT(needed, 10);
    // The successful parse gives the document it gives without failures.
    CommonJson *tree = Common_cJSON_Parse(kDocument, nullptr, nullptr);
    const std::string got = Take(Common_cJSON_PrintUnformatted(tree, nullptr));
    Common_cJSON_Delete(tree);
    EXPECT_EQ(got, want);
}

TEST(JsonOutOfMemory, PrintingAndCopyingFailWithoutTouchingTheDocument) {
    CommonJson *doc = Common_cJSON_Parse(kDocument, nullptr, nullptr);
    ASSERT_NE(doc, nullptr);
    const std::string compact = Take(Common_cJSON_PrintUnformatted(doc, nullptr));
    const std::string formatted = Take(Common_cJSON_Print(doc, nullptr));

    struct Case {
        const char *name;
        AllocRun run;
    };
    const Case cases[] = {
        {"compact", [&](int) {
             int length = -1;
             char *text = Common_cJSON_PrintUnformatted(doc, &length);
             if (!text) return false;
             EXPECT_EQ(length, static_cast<int>(compact.size()));
             return Take(text) == compact;
         }},
        {"formatted", [&](int) {
             char *text = Common_cJSON_Print(doc, nullptr);
             return text && Take(text) == formatted;
         }},
        {"duplicate", [&](int) {
             CommonJson *copy = Common_Json_Duplicate(doc, 1);
             if (!copy) return false;
             const bool same = Take(Common_cJSON_PrintUnformatted(copy, nullptr)) == compact;
             Common_Json_Delete(copy);
             return same;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(FailAtEveryAllocation(c.run, [&](int) {
                      EXPECT_EQ(Take(Common_cJSON_PrintUnformatted(doc, nullptr)), compact);
                  }),
                  0);
    }
    Common_cJSON_Delete(doc);
}

TEST(JsonOutOfMemory, ChangesByPathAreWholeOrNotMadeAtAll) {
    // Each change on a fresh copy of the document: on failure the copy
    // must print as it was; on success as the change made without failures.
    struct Change {
        const char *name;
        std::function<bool(CommonJson *)> apply;
    };
    const Change changes[] = {
        {"set a new member",
         [](CommonJson *d) {
             return Common_Json_SetAttrValue(d, -1, "Data/Added", COMMON_JSON_STRING, "value", 0, 0) != nullptr;
         }},
        {"replace a member", [](CommonJson *d) {
             return Common_Json_SetAttrValue(d, -1, "/Data/Ipv4", COMMON_JSON_STRING, "198.51.100.7", 0, 0) !=
                    nullptr;
         }},
        {"set a member of an array element", [](CommonJson *d) {
             return Common_Json_SetAttrValue(d, 1, "Data/Interfaces/Mtu", COMMON_JSON_NUMBER, nullptr, 1500, 0) !=
                    nullptr;
         }},
        {"add a parsed item", [](CommonJson *d) {
             CommonJson *item = Common_cJSON_Parse(R"({"Name":"ppp0","Addrs":[1,2]})", nullptr, nullptr);
             if (!item) return false;
             if (Common_Json_AddItem(d, -1, "Data/Interfaces", item) == 0) return true;
             Common_Json_Delete(item);
             return false;
         }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        CommonJson *expected = Common_cJSON_Parse(kDocument, nullptr, nullptr);
        ASSERT_TRUE(change.apply(expected));
        const std::string changed = Take(Common_cJSON_PrintUnformatted(expected, nullptr));
        Common_cJSON_Delete(expected);

        // The copy is made before the failures start: only the change runs short.
        CommonJson *doc = nullptr;
        std::string before;
        std::string after;
        int needed = FailAtEveryAllocation(
            [&](int failAfter) {
                Common_Memory_FailAfter(-1);
                doc = Common_cJSON_Parse(kDocument, nullptr, nullptr);
                before = Take(Common_cJSON_PrintUnformatted(doc, nullptr));
                Common_Memory_FailAfter(failAfter);
                const bool ok = change.apply(doc);
                Common_Memory_FailAfter(-1);
                after = Take(Common_cJSON_PrintUnformatted(doc, nullptr));
                EXPECT_TRUE(json_checks::TreeConsistent(doc));
                Common_cJSON_Delete(doc);
                return ok;
            },
            [&](int) { EXPECT_EQ(after, before); });
        EXPECT_GE(needed, 0);
        EXPECT_EQ(after, changed);
    }
}

}  // namespace
