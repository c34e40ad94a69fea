#pragma once

#include "logic/PortFilter.h"

#include <string>
#include <string_view>
#include <vector>

// The watched-port list file: one line per item, "1" (checked) or any other first character
// (unchecked) followed by the item's text as raw bytes.
//
// Reading splits at CR LF, lone CR and lone LF; a NUL byte ends the text; a last line without a
// line break counts, a break at the very end opens no further line. Nothing is trimmed. The
// first character is one byte, or a whole UTF-8 sequence when the line starts with a
// well-formed one; the rest of the line is the text, valid UTF-8 or not. An empty line gives an
// unchecked item with an empty text.
std::vector<WatchedPort> parsePortList(std::string_view bytes);

// "1" or "0", the text's bytes unchanged, CR LF, per item; an empty list gives zero bytes.
std::string formatPortList(const std::vector<WatchedPort>& list);
