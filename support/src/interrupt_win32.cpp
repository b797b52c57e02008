// Win32-specific code only. The console runs the handler on a thread of its
// own; returning FALSE afterwards lets the default handler end the program.
#include <race/interrupt.hpp>

#include <windows.h>

namespace race {
namespace {

BOOL WINAPI on_console_event(DWORD /*event*/) {
  detail::run_interrupt_cleanups();
  return FALSE;
}

} // namespace

void install_interrupt_cleanup() {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
}

} // namespace race
