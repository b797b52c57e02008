// Win32-specific code only. The console runs the handler on a thread of its
// own, for every event: Ctrl-C, Ctrl-Break, the console closing, the user
// logging off and the system shutting down. Returning FALSE afterwards lets
// the default handler end the program.
#include "interrupt_internal.hpp"

#include <race/support/interrupt.hpp>

#include <windows.h>

#include <functional>

namespace race {
namespace {

BOOL WINAPI on_console_event(DWORD /*event*/) {
  detail::run_interrupt_cleanups();
  return FALSE;
}

std::function<void()> &notice_action() {
  static std::function<void()> action;
  return action;
}

// TRUE: the event was handled, and the program carries on. After the
// console closed, the user logged off or the system shuts down, the system
// ends the program as soon as the handler returns (or once its time is up):
// the handler keeps its thread so that the program's own ending comes
// first.
BOOL WINAPI notify_of_console_event(DWORD event) {
  notice_action()();
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    Sleep(INFINITE);
  }
  return TRUE;
}

} // namespace

void install_interrupt_cleanup() {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
}

void install_interrupt_notice(std::function<void()> action) {
  static const bool installed = [&action] {
    notice_action() = std::move(action);
    return SetConsoleCtrlHandler(notify_of_console_event, TRUE) != 0;
  }();
  (void)installed;
}

} // namespace race
