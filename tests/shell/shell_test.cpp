// The shell's own decisions that need no toolkit (src/shell/shell.cpp).

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

using shell::CloseAction;

TEST(CloseAction, AWindowThatHidesOnCloseQuitsWhereNoTrayHostCouldBringItBack) {
  struct Case {
    bool hides_on_close;
    bool tray_host;
    CloseAction action;
  };
  const Case cases[] = {
      {false, false, CloseAction::close},  // other windows close as ever
      {false, true, CloseAction::close},
      {true, true, CloseAction::hide},  // the main window goes to the tray
      {true, false, CloseAction::quit},  // no tray: closing it is the way to quit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hides_on_close=" << c.hides_on_close << " tray_host=" << c.tray_host);
    EXPECT_EQ(shell::close_action(c.hides_on_close, c.tray_host), c.action);
  }
}

}  // namespace
