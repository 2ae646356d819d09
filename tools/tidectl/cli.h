// Command lines of the tool's commands: options declared per command,
// their values, the positional words, and the help text built from them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidectl {

// Exit statuses every command shares.
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,    // the camera answered and refused, or the job failed
    kExitUsage = 2,     // a wrong command line or file; nothing was sent
    kExitNoAnswer = 3,  // no camera answered, or a connection failed
    kExitCancelled = 4, // stopped by Ctrl-C
};

struct OptionSpec {
    const char *name;   // "--iface"
    const char *value;  // placeholder ("IF"), or null for a switch
    const char *help;
};

struct CommandSpec {
    const char *name;
    const char *usage;    // after "tidectl NAME "
    const char *summary;  // one line
    const char *details;  // paragraphs after the options
    std::vector<OptionSpec> options;
};

class Args {
public:
    // False with *error set for an unknown option or a missing value.
    bool Parse(const CommandSpec &spec, int argc, char **argv, std::string *error);
    bool Has(const std::string &name) const { return values_.count(name) != 0; }
    std::optional<std::string> Get(const std::string &name) const;
    std::string Get(const std::string &name, const std::string &fallback) const;
    // Every value of an option given more than once.
    std::vector<std::string> All(const std::string &name) const;
    // A number option; false with *error for a value that is not one.
    bool Number(const std::string &name, double fallback, double *out, std::string *error) const;
    const std::vector<std::string> &Positional() const { return positional_; }

private:
    std::multimap<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

std::string HelpText(const CommandSpec &spec);

// "tidectl: MESSAGE" on standard error; returns status.
int Fail(int status, const std::string &message);

}  // namespace tidectl
