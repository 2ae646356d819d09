// Command lines: options with values in both spellings, switches,
// repeated options, and the errors that tell what to do.
#include <gtest/gtest.h>

#include "tidectl/cli.h"

namespace tidectl {
namespace {

// --iface and --header take a value; --json has no value name, which makes it a switch.
const CommandSpec kSpec{"try", "X", "summary", "", {{"--iface", "IF", "h"}, {"--json", nullptr, "h"}, {"--header", "H", "h"}}};

// The words are taken by value so that data() is writable and stays alive through Parse. No
// program name is added, so the first word is already an argument ("CAM" is positional).
bool ParseWords(std::vector<std::string> words, Args *args, std::string *error) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    return args->Parse(kSpec, static_cast<int>(argv.size()), argv.data(), error);
}

// Both spellings of --header collect in order. "--" ends the options, so "--x" after it is
// positional.
TEST(ArgsTest, ValuesSwitchesAndPositionals) {
    Args args;
    std::string error;
    ASSERT_TRUE(ParseWords({"CAM", "--iface", "lan0", "--json", "--header=A: 1", "--header", "B: 2", "--", "--x"}, &args, &error))
        << error;
    EXPECT_EQ(args.Get("--iface"), "lan0");
    EXPECT_TRUE(args.Has("--json"));
    EXPECT_EQ(args.All("--header"), (std::vector<std::string>{"A: 1", "B: 2"}));
    EXPECT_EQ(args.Positional(), (std::vector<std::string>{"CAM", "--x"}));
}

// Each malformed line fails with an error naming the option. Number on a value that is not numeric
// fails with "wants a number".
TEST(ArgsTest, ErrorsNameTheOption) {
    struct Case {
        std::vector<std::string> words;
        const char *says;
    } cases[] = {{{"--nope"}, "unknown option --nope"}, {{"--iface"}, "--iface needs a value"},
                 {{"--json=1"}, "--json takes no value"}};
    for (const Case &c : cases) {
        Args args;
        std::string error;
        EXPECT_FALSE(ParseWords(c.words, &args, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    Args args;
    std::string error;
    ASSERT_TRUE(ParseWords({"--iface", "x"}, &args, &error));
    double n = 0;
    EXPECT_FALSE(args.Number("--iface", 1, &n, &error));
    EXPECT_NE(error.find("wants a number"), std::string::npos);
}

}  // namespace
}  // namespace tidectl
