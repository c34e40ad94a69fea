#pragma once

#include "logic/TcpRow.h"

#include <optional>
#include <span>
#include <string>

namespace platform {

// The reverse lookups of one survey. The survey names ahead every address it will want, in the
// order it will want them, and their lookups start at once; it then takes the answers one by
// one, each ready or on its way. An address is looked up once however often it is named or
// wanted: its answer stands for the rest of the survey. Used by one thread.
class SurveyNameLookups {
public:
    virtual ~SurveyNameLookups() = default;

    // Starts the lookups of the addresses not named before, in the order given.
    virtual void askAhead(std::span<const Ipv4Address> addresses) = 0;
    // The host's official name for `address`, or nothing when no name can be found, waiting for
    // it as long as its lookup takes; an address not named ahead goes to the front of the line.
    virtual std::optional<std::string> answer(const Ipv4Address& address) = 0;
};

}  // namespace platform
