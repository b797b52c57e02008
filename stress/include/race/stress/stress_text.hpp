// Text that came from outside (a tool's output, a summary's kinds and file
// names, a command line) on its way to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace race::stress {

// The text with every control character shown instead of obeyed: C0
// controls and DEL as \xNN, C1 controls as \u{NN}, and bytes that are not
// part of valid UTF-8 as \xNN; everything else unchanged. A terminal then
// shows what the text holds, and no escape sequence in it can retitle the
// window, clear the screen or move the cursor.
std::string escape_controls(std::string_view text);

} // namespace race::stress
