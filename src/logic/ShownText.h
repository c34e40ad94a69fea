#pragma once

#include <string>
#include <string_view>

// Bytes from outside as the window shows them (a host name in the grid, an item of the port
// list), made into text that shows every one of them and can be taken for no other. A name may
// hold anything (a PTR record's labels are arbitrary bytes; /etc/hosts takes any UTF-8, and so
// does the port-list file), and much of Unicode draws as nothing, as a box, or as another
// character, or changes how the text around it is drawn.
//
// UTF-8 characters show as they are, except these, which are written out as 【U+XXXX】 (four
// to six hexadecimal digits, upper case):
// - controls, format characters (the bidirectional ones among them), line and paragraph
//   separators, private-use, surrogate and unassigned code points (general categories Cc, Cf,
//   Zl, Zp, Co, Cs, Cn), and every default-ignorable code point (U+00AD, U+200B, U+3164, the tag
//   characters U+E0000 … and the like): they draw as nothing or as a box;
// - space characters (Zs), the ASCII space among them: a blank can be told from no other blank,
//   nor at the end of a name from nothing;
// - a character that would join the one before it into another a name may hold itself (the
//   accent of "e" U+0301 after "e", against "é"), and one that is never in a name in its
//   composed form (the angstrom sign U+212B, against "Å"): both read as another name;
// - 【 and 】 themselves, so that every 【 on screen begins a written-out character.
// A byte that is no part of a valid UTF-8 sequence shows as 【0xNN】. The backslash is no part
// of any of this: the window's Japanese font draws it as the yen sign, and a name may hold it.
std::string shownText(std::string_view bytes);
