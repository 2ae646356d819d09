/*
 * Splits a command's words into option values, checked against the command's CommandSpec, and
 * positional words, and builds the help text from the same spec. Parse fills the Args that Has,
 * Get, All and Number then read. Values live in a multimap, so an option given more than once
 * keeps every value in order; Get returns the last and All returns them all.
 */
#include "tidectl/cli.h"

#include <cstdio>
#include <cstdlib>

namespace tidectl {

// argv must start at the command's first argument, since index 0 is read as a word. Words after
// "--", a lone "-" and words not starting with "-" are positional. "--name=value" and "--name
// value" both work. Names must match in full, with no prefixes and no bundling. -h and --help are
// recorded under "--help" for every command.
bool Args::Parse(const CommandSpec &spec, int argc, char **argv, std::string *error) {
    bool optionsEnd = false;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (optionsEnd || word.size() < 2 || word[0] != '-' || word == "-") {
            positional_.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        std::string name = word;
        std::optional<std::string> inlineValue;
        if (size_t eq = word.find('='); eq != std::string::npos) {
            name = word.substr(0, eq);
            inlineValue = word.substr(eq + 1);
        }
        if (name == "--help" || name == "-h") {
            values_.emplace("--help", "");
            continue;
        }
        const OptionSpec *found = nullptr;
        for (const OptionSpec &o : spec.options)
            if (name == o.name) found = &o;
        if (!found) {
            *error = "unknown option " + name + " for '" + spec.name + "' (see tidectl " + spec.name + " --help)";
            return false;
        }
        if (!found->value) {
            if (inlineValue) {
                *error = name + " takes no value";
                return false;
            }
            values_.emplace(name, "");
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                *error = name + " needs a value (" + found->value + ")";
                return false;
            }
            inlineValue = argv[++i];
        }
        values_.emplace(name, *inlineValue);
    }
    return true;
}

// Equal keys keep the order they were inserted in, so the last value wins: "--iface a --iface b"
// gives "b".
std::optional<std::string> Args::Get(const std::string &name) const {
    auto range = values_.equal_range(name);
    if (range.first == range.second) return std::nullopt;
    auto last = range.second;
    --last;
    return last->second;
}

std::string Args::Get(const std::string &name, const std::string &fallback) const {
    return Get(name).value_or(fallback);
}

std::vector<std::string> Args::All(const std::string &name) const {
    std::vector<std::string> out;
    auto range = values_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

// Rejects an empty value, trailing characters and negative numbers; "1.5" and "1e3" are accepted.
// An absent option yields fallback and true.
bool Args::Number(const std::string &name, double fallback, double *out, std::string *error) const {
    std::optional<std::string> text = Get(name);
    if (!text) {
        *out = fallback;
        return true;
    }
    char *end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0' || value < 0) {
        *error = name + " wants a number, not '" + *text + "'";
        return false;
    }
    *out = value;
    return true;
}

// Option names and placeholders are padded to a 24-column field. A longer one keeps its own line
// and its help goes on the next, indented 24, and --help is always listed.
std::string HelpText(const CommandSpec &spec) {
    std::string out = std::string("usage: tidectl ") + spec.name + " " + spec.usage + "\n\n" + spec.summary + "\n";
    if (!spec.options.empty()) {
        out += "\noptions:\n";
        for (const OptionSpec &o : spec.options) {
            std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
            if (left.size() < 24) left.resize(24, ' ');
            else left += "\n" + std::string(24, ' ');
            out += left + o.help + "\n";
        }
    }
    out += "  --help                this text\n";
    if (spec.details && *spec.details) out += std::string("\n") + spec.details + "\n";
    return out;
}

int Fail(int status, const std::string &message) {
    std::fprintf(stderr, "tidectl: %s\n", message.c_str());
    return status;
}

}  // namespace tidectl
