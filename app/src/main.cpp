/*
 * Hands the arguments to run_program and returns its exit status.
 */
#include "app/src/app.hpp"

int main(int argc, char** argv) { return tapewatch::tui::run_program(argc, argv); }
