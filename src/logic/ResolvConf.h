#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What this program takes from resolv.conf beside what c-ares reads itself: the timeout and
// attempts of the C library's resolver (c-ares 1.18 knows neither option, only the "retrans:" and
// "retry:" of other systems), and the nameservers named, to tell whether they are all
// systemd-resolved's stub.
struct ResolvConfSettings {
    int timeoutSeconds = 5;
    int attempts = 2;
    std::vector<std::string> nameservers;  // as written, in order

    // Applies the words of an "options" line or of the RES_OPTIONS variable, each value within
    // the C library's bounds (a timeout of 1 to 30 seconds, 1 to 5 attempts).
    void applyOptions(std::string_view words);

    // True when there are nameservers and every one is systemd-resolved's stub, 127.0.0.53.
    bool onlyResolvedStub() const;

    friend bool operator==(const ResolvConfSettings&, const ResolvConfSettings&) = default;
};

// The settings of resolv.conf's bytes (nothing: no file), then of `resOptions` (the RES_OPTIONS
// variable, when set), as the C library applies them.
ResolvConfSettings parseResolvConf(std::optional<std::string_view> resolvConf, const char* resOptions);
