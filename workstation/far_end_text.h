// Text that came from the far end (listing lines, directory texts, names in a
// tree, messages that quote them) is shown through one function, so that no
// byte the PC side sends can act on the user's terminal, and is judged before
// it names a local file.
#pragma once

#include <string>

// |text| (UTF-8, as shown) with every control character replaced by '?':
// C0 (CR, LF, ESC, TAB and the rest), DEL and C1 (U+0080 to U+009F, such as
// the CSI U+009B), and every byte that is not part of valid UTF-8. '?' is a
// DOS wildcard, so a name shown with it can still be reached by a pattern.
std::string TerminalSafe(const std::string& text);
// Whether |text| (UTF-8) holds a character TerminalSafe would replace: such a
// name never becomes the name of a local file.
bool HasControlCharacters(const std::string& text);
