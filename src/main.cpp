/*
 * Prepares the process for GTK, then exits with lib::run's result.
 */
#include "lib.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  shell::GtkShell::prepare_process();
  return lib::run(argc, argv);
}
