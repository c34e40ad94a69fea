/*
 * Turns the text of nsswitch.conf into an ordered list of host sources, each with a table that
 * holds one action per status. The file reader cuts the bytes into lines and passes what follows a
 * known database name to the list parser, which the built-in default also goes through. A list
 * that does not parse makes the whole result unusable, whichever known database it belongs to.
 * Nothing is kept between calls, but HostSourceWalk holds a reference to the finished line, so
 * that line must outlive the walk.
 */
#include "logic/NsSwitch.h"

#include <algorithm>
#include <iterator>

namespace {

bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only `text` is folded, so `upper` must already be in capitals. Lengths count too: "success"
// matches "SUCCESS", "succ" does not.
bool sameLetters(std::string_view text, std::string_view upper)
{
    return std::equal(text.begin(), text.end(), upper.begin(), upper.end(), [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b;
    });
}

// The databases the C library reads from nsswitch.conf: a line for any of them that does not parse
// spoils the file.
constexpr std::string_view knownDatabases[] = {"aliases", "ethers", "group", "group_compat", "gshadow", "hosts",
                                               "initgroups", "netgroup", "networks", "passwd", "passwd_compat",
                                               "protocols", "publickey", "rpc", "services", "shadow",
                                               "shadow_compat"};

}  // namespace

HostSourceLine defaultHostSources()
{
    // The result is dereferenced unchecked, which holds because this text has no brackets and only
    // a bracket can make the parser return nothing.
    return {true, *parseSourceList("files dns")};
}

std::optional<std::vector<NssSource>> parseSourceList(std::string_view text)
{
    std::vector<NssSource> sources;
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && space(text[at]))
            ++at;
    };
    // Stops in front of the space or stop character without consuming it, and may return an empty
    // view; the callers rely on both.
    const auto word = [&](auto stop) {
        const std::size_t start = at;
        while (at < text.size() && !space(text[at]) && !stop(text[at]))
            ++at;
        return text.substr(start, at - start);
    };
    for (;;) {
        skipSpace();
        if (at == text.size())
            return sources;
        const std::string_view name = word([](char c) { return c == '['; });
        // A '[' with no source before it ends the list, and what follows is not read.
        if (name.empty())
            return sources;
        NssSource source{std::string(name)};
        skipSpace();
        if (at < text.size() && text[at] == '[') {
            ++at;
            skipSpace();
            do {
                // The '!' must touch its status: "[! SUCCESS=return]" yields an empty status name
                // and does not parse.
                const bool negated = at < text.size() && text[at] == '!';
                if (negated)
                    ++at;
                const std::string_view statusName = word([](char c) { return c == '=' || c == ']'; });
                NssStatus status;
                if (sameLetters(statusName, "SUCCESS"))
                    status = NssStatus::Success;
                else if (sameLetters(statusName, "UNAVAIL"))
                    status = NssStatus::Unavail;
                else if (sameLetters(statusName, "NOTFOUND"))
                    status = NssStatus::NotFound;
                else if (sameLetters(statusName, "TRYAGAIN"))
                    status = NssStatus::TryAgain;
                else
                    return std::nullopt;
                skipSpace();
                if (at == text.size() || text[at] != '=')
                    return std::nullopt;
                ++at;
                skipSpace();
                const std::string_view actionName = word([](char c) { return c == '=' || c == ']'; });
                NssAction action;
                if (sameLetters(actionName, "RETURN"))
                    action = NssAction::Return;
                else if (sameLetters(actionName, "CONTINUE"))
                    action = NssAction::Continue;
                else if (sameLetters(actionName, "MERGE"))
                    action = NssAction::Merge;
                else
                    return std::nullopt;
                if (negated) {
                    // The named status keeps its action while the other three are overwritten, so
                    // it must be read before the fill. From the defaults, "[!UNAVAIL=return]"
                    // gives Return, Continue, Return, Return in enum order. Items apply left to
                    // right, so this also replaces what earlier items set for the other statuses.
                    const NssAction kept = source.after(status);
                    source.actions.fill(action);
                    source.actions[std::size_t(status)] = kept;
                } else {
                    source.actions[std::size_t(status)] = action;
                }
                skipSpace();
            } while (at < text.size() && text[at] != ']');
            // A list that ends inside its brackets: the next status name is empty.
            if (at == text.size())
                return std::nullopt;
            // Past the ']', the next round expects a source name, so a second bracket group
            // directly after this one ends the list.
            ++at;
        }
        sources.push_back(std::move(source));
    }
}

HostSourceLine parseHostSources(std::optional<std::string_view> nsswitchConf)
{
    if (!nsswitchConf)
        return defaultHostSources();
    std::optional<std::vector<NssSource>> hosts;
    std::string_view rest = *nsswitchConf;
    while (!rest.empty()) {
        // With its line end, which counts as the space after a database name. Read as a C string;
        // a '#' is no comment here but a word like any other (a source "#" that never loads).
        const std::size_t end = std::min(rest.find('\n'), rest.size() - 1);
        std::string_view line = rest.substr(0, end + 1);
        rest.remove_prefix(end + 1);
        // The cut comes after `rest` has moved on, so a zero byte loses only the remainder of its
        // own line.
        line = line.substr(0, line.find('\0'));
        std::size_t at = 0;
        while (at < line.size() && space(line[at]))
            ++at;
        const std::size_t nameStart = at;
        while (at < line.size() && !space(line[at]) && line[at] != ':')
            ++at;
        // No name, or nothing after it: not a line the C library reads.
        if (at == nameStart || at == line.size())
            continue;
        const std::string_view database = line.substr(nameStart, at - nameStart);
        while (at < line.size() && (space(line[at]) || line[at] == ':'))
            ++at;
        // Database names are compared exactly, unlike statuses and actions: "Hosts" is skipped.
        if (std::find(std::begin(knownDatabases), std::end(knownDatabases), database) == std::end(knownDatabases))
            continue;
        auto sources = parseSourceList(line.substr(at));
        if (!sources)
            return {false, {}};
        if (database == "hosts")
            hosts = std::move(sources);
    }
    // A hosts line without sources still counts: "hosts:" and a line end give a usable, empty
    // list, not the default.
    if (!hosts)
        return defaultHostSources();
    return {true, std::move(*hosts)};
}

// Only the SUCCESS action matters here; for another status, next() treats Merge like Continue.
bool HostSourceWalk::merges() const
{
    return std::any_of(line_.sources.begin(), line_.sources.end(),
                       [](const NssSource& source) { return source.after(NssStatus::Success) == NssAction::Merge; });
}
