#pragma once

#include "logic/PortFilter.h"

#include <string>
#include <string_view>
#include <vector>

// The watched-port list file: one line per item, "1" (checked) or any other first character
// (unchecked) followed by the item's text as raw bytes.
//
// Reading splits at CR LF, lone CR and lone LF; a NUL byte ends the text; a last line without a
// line break counts, a break at the very end opens no further line. Texts keep the file's bytes,
// valid UTF-8 or not.
std::vector<WatchedPort> parsePortList(std::string_view bytes);

// Every line ends with CR LF; an empty list gives zero bytes.
std::string formatPortList(const std::vector<WatchedPort>& list);
