#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The host sources of nsswitch.conf as the C library reads and follows them.
//
// Reading: every line names a database before a ':' (or a space); the last "hosts" line wins. A
// '#' starts no comment within a line: it is read as one more source, which never loads. A line for a
// database the C library knows whose source list does not parse ("[NOTFOUND=ret]", a bracket
// never closed) makes the whole file unreadable, and then the C library makes no host lookup at
// all. With no file, or no hosts line, the C library's own default is used.
//
// Following: each source answers with a status; the action for that status (by default RETURN
// for SUCCESS and CONTINUE for the others, changed by "[STATUS=action]" items, "!STATUS" for every
// status but that one) says whether the lookup ends there. The lookup gives a name only when the
// last source asked answered SUCCESS.

enum class NssStatus : std::uint8_t { TryAgain, Unavail, NotFound, Success };
enum class NssAction : std::uint8_t { Continue, Return, Merge };

struct NssSource {
    std::string name;
    std::array<NssAction, 4> actions{NssAction::Continue, NssAction::Continue, NssAction::Continue, NssAction::Return};

    NssAction after(NssStatus status) const { return actions[std::size_t(status)]; }
    friend bool operator==(const NssSource&, const NssSource&) = default;
};

struct HostSourceLine {
    // False when the file makes the C library refuse every host lookup.
    bool usable = true;
    std::vector<NssSource> sources;

    friend bool operator==(const HostSourceLine&, const HostSourceLine&) = default;
};

// The C library's line when nsswitch.conf has none: "files dns" (since glibc 2.35; before it,
// "dns [!UNAVAIL=return] files").
HostSourceLine defaultHostSources();

// The host sources of nsswitch.conf's bytes; nothing given (no file) is the default.
HostSourceLine parseHostSources(std::optional<std::string_view> nsswitchConf);

// A source list as written in a hosts line ("files [NOTFOUND=return] dns"); nothing when it does
// not parse.
std::optional<std::vector<NssSource>> parseSourceList(std::string_view text);

// Where a lookup goes on. The C library asks each source in turn; a source whose module cannot be
// loaded is passed over when its action for UNAVAIL is CONTINUE and a source follows, and ends the
// lookup otherwise, without changing the status it has come to.
class HostSourceWalk {
public:
    explicit HostSourceWalk(const HostSourceLine& line) : line_(line) {}

    // The first source to ask, given which sources can be loaded; nothing when the lookup ends at
    // once (with no name).
    template <typename Loadable>
    std::optional<std::size_t> first(Loadable&& loadable) const
    {
        if (!line_.usable || line_.sources.empty())
            return std::nullopt;
        return skipMissing(0, loadable);
    }

    // The source to ask after source `at` answered `status`; nothing when the lookup ends with
    // that status.
    template <typename Loadable>
    std::optional<std::size_t> next(std::size_t at, NssStatus status, Loadable&& loadable) const
    {
        if (line_.sources[at].after(status) == NssAction::Return || at + 1 >= line_.sources.size())
            return std::nullopt;
        return skipMissing(at + 1, loadable);
    }

    // True when some source merges a SUCCESS with the next one: a hosts lookup cannot merge, and
    // what the C library makes of that is left to the C library itself.
    bool merges() const;

private:
    template <typename Loadable>
    std::optional<std::size_t> skipMissing(std::size_t at, Loadable& loadable) const
    {
        while (!loadable(line_.sources[at])) {
            if (line_.sources[at].after(NssStatus::Unavail) == NssAction::Return || at + 1 >= line_.sources.size())
                return std::nullopt;
            ++at;
        }
        return at;
    }

    const HostSourceLine& line_;
};
